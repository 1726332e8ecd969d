#include "app/console.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "util/error.h"
#include "util/files.h"
#include "util/wide.h"

namespace qlm {

#if defined(_WIN32)
// A program built for the window subsystem has no standard output unless its starter gave it one;
// a console is there when that output is a character device.
bool has_console() {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out && out != INVALID_HANDLE_VALUE && GetFileType(out) == FILE_TYPE_CHAR;
}

void redirect_output(const std::filesystem::path& log_file) {
  // Made (or emptied) owner-only first, then opened for appending as elsewhere.
  write_private_file(log_file, "");
  int fd = ::_wopen(log_file.c_str(), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  if (fd < 0)
    throw Error("OSError", "cannot open " + text_of(log_file) + ": " + std::strerror(errno));
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  ::_dup2(fd, 1);
  ::_dup2(fd, 2);
  ::_close(fd);
  // Children started with this process's streams get the file too.
  SetStdHandle(STD_OUTPUT_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(1)));
  SetStdHandle(STD_ERROR_HANDLE, reinterpret_cast<HANDLE>(::_get_osfhandle(2)));
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}
#else
bool has_console() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

void redirect_output(const std::filesystem::path& log_file) {
  // Appending keeps lines whole when a later start empties the file under a running instance.
  int fd = ::open(log_file.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw Error("OSError", "cannot open " + text_of(log_file) + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);  // a file left by an earlier start may have wider permissions
  std::fflush(stdout);
  std::fflush(stderr);
  std::cout.flush();
  ::dup2(fd, STDOUT_FILENO);
  ::dup2(fd, STDERR_FILENO);
  ::close(fd);
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
}
#endif

}  // namespace qlm
