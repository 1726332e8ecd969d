#include "preview/opened_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"

namespace qlm {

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

}  // namespace qlm
