#include "app/console.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "util/error.h"

namespace qlm {

bool has_console() {
  if (::fcntl(STDOUT_FILENO, F_GETFD) < 0) return false;
  return ::isatty(STDOUT_FILENO) == 1;
}

void redirect_output(const std::filesystem::path& log_file) {
  // Appending keeps lines whole when a later start empties the file under a running instance.
  int fd = ::open(log_file.c_str(),
                  O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0)
    throw Error("OSError", "cannot open " + log_file.string() + ": " + std::strerror(errno));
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

}  // namespace qlm
