#include "util/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

#include "util/error.h"

namespace qlm {
namespace {

std::string _read(const std::filesystem::path& path, size_t cap) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("OSError", "Cannot open file: " + path.string());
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
  if (in.bad()) throw Error("OSError", "Cannot read file: " + path.string());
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

void write_private_file(const std::filesystem::path& path, const std::string& bytes) {
  auto fail = [&](int err) {
    return Error("OSError", "Cannot write " + path.string() + ": " + std::strerror(err));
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

}  // namespace qlm
