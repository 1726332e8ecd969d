#include "preview/opened_file.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "util/error.h"
#include "util/files.h"
#include "util/wide.h"

namespace qlm {

#if defined(_WIN32)
// Opened with others allowed to read and write but not to delete or rename it, so the path keeps
// naming this file while the object lives; anything but a file on a disk is refused.
OpenedFile::OpenedFile(const fs::path& path) : path_(path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error("OSError",
                "Windows error " + std::to_string(GetLastError()) + ": '" + text_of(path) + "'");
  BY_HANDLE_FILE_INFORMATION info{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    throw Error("OSError", "Not a regular file: '" + text_of(path) + "'");
  }
  handle_ = h;
  mtime_ =
      unix_seconds((static_cast<unsigned long long>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                   info.ftLastWriteTime.dwLowDateTime);
  size_ = static_cast<long long>((static_cast<unsigned long long>(info.nFileSizeHigh) << 32) |
                                 info.nFileSizeLow);
}

OpenedFile::~OpenedFile() {
  if (handle_) CloseHandle(handle_);
}

fs::path OpenedFile::reach() const { return path_; }
#else
OpenedFile::OpenedFile(const fs::path& path) : path_(path) {
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd_ < 0)
    throw Error("OSError", std::string(std::strerror(errno)) + ": '" + path.string() + "'");
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Error("OSError", "Not a regular file: '" + path.string() + "'");
  }
  mtime_ = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  size_ = static_cast<long long>(st.st_size);
}

OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

fs::path OpenedFile::reach() const {
#if defined(__linux__)
  return "/proc/self/fd/" + std::to_string(fd_);
#else
  return path_;
#endif
}

#endif

}  // namespace qlm
