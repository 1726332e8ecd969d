#include "util/files.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <sddl.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

std::string _read(const std::filesystem::path& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("OSError", "Cannot open file: " + text_of(path));
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  std::string bytes(ec ? std::min<size_t>(cap, 1 << 16) : std::min<size_t>(cap, size), '\0');
  size_t got = 0;
  for (;;) {
    in.read(bytes.data() + got, static_cast<std::streamsize>(bytes.size() - got));
    got += static_cast<size_t>(in.gcount());
    // Stop at the end of the file or the limit; a file of unknown size (or one that grew) is
    // read on in larger steps.
    if (!in || got < bytes.size() || got >= cap || in.peek() == std::ifstream::traits_type::eof())
      break;
    bytes.resize(std::min<size_t>(cap, bytes.size() * 2 + 4096));
  }
  if (in.bad()) throw Error("OSError", "Cannot read file: " + text_of(path));
  bytes.resize(got);
  return bytes;
}

}  // namespace

std::string read_file(const std::filesystem::path& path) {
  return _read(path, std::numeric_limits<size_t>::max());
}

std::string read_file_prefix(const std::filesystem::path& path, long long limit) {
  return _read(path, static_cast<size_t>(std::max<long long>(limit, 0)));
}

#if defined(_WIN32)
double unix_seconds(unsigned long long file_time) {
  // 1601-01-01 to 1970-01-01 in 100 ns steps.
  constexpr unsigned long long EPOCH = 116444736000000000ULL;
  return (static_cast<double>(file_time) - static_cast<double>(EPOCH)) / 1e7;
}

double modified_time(const std::filesystem::path& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data))
    throw Error("OSError",
                "Windows error " + std::to_string(GetLastError()) + ": '" + text_of(path) + "'");
  return unix_seconds((static_cast<unsigned long long>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                      data.ftLastWriteTime.dwLowDateTime);
}

bool make_owner_only_folder(const std::filesystem::path& dir) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    return false;
  BOOL present = FALSE, defaulted = FALSE;
  PACL dacl = nullptr;
  bool ok = GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) &&
            SetNamedSecurityInfoW(const_cast<wchar_t*>(dir.c_str()), SE_FILE_OBJECT,
                                  DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
  LocalFree(sd);
  return ok;
}

// Owner-only on Windows: a protected access list that grants the file's owner everything and no
// one else anything, set on the file whether it was just made or was there before. A file
// system without access lists (a FAT stick) refuses it; there the file is written all the same.
void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  auto fail = [&](DWORD err) {
    return Error("OSError",
                 "Cannot write " + text_of(path) + ": Windows error " + std::to_string(err));
  };
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    throw fail(GetLastError());
  struct SdGuard {
    PSECURITY_DESCRIPTOR p;
    ~SdGuard() { LocalFree(p); }
  } sd_guard{sd};
  // A link in the file's place is refused, as O_NOFOLLOW does elsewhere.
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT))
    throw fail(ERROR_CANT_ACCESS_FILE);
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE | WRITE_DAC, 0, &sa, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) throw fail(GetLastError());
  struct HandleGuard {
    HANDLE h;
    ~HandleGuard() {
      if (h) CloseHandle(h);
    }
  } guard{h};
  // CREATE_ALWAYS keeps the access list of a file that was there; narrowed before any byte.
  SetKernelObjectSecurity(h, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, sd);
  size_t done = 0;
  while (done < bytes.size()) {
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(bytes.size() - done, 1 << 30));
    DWORD n = 0;
    if (!WriteFile(h, bytes.data() + done, chunk, &n, nullptr) || n == 0)
      throw fail(GetLastError());
    done += n;
  }
  guard.h = nullptr;
  if (!CloseHandle(h)) throw fail(GetLastError());
}
#else
double modified_time(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Error("OSError", std::string(std::strerror(errno)) + ": '" + path.string() + "'");
#if defined(__APPLE__)
  return static_cast<double>(st.st_mtimespec.tv_sec) + st.st_mtimespec.tv_nsec / 1e9;
#else
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
#endif
}

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  auto fail = [&](int err) {
    return Error("OSError", "Cannot write " + text_of(path) + ": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw fail(errno);
  // A file left with wider permissions keeps them through O_CREAT; narrowed before any byte.
  if (::fchmod(fd, 0600) != 0 && errno != EPERM) {
    const int err = errno;
    ::close(fd);
    throw fail(err);
  }
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const int err = n < 0 ? errno : EIO;
      ::close(fd);
      throw fail(err);
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw fail(errno);
}
#endif

}  // namespace qlm
