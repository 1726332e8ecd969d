/*
 * Turns bytes from the system's random source into URL-safe text and compares such texts.
 * random_token fills a raw buffer through the platform's _secure_bytes and hands it to base64_url;
 * TOKEN keeps one such result for the life of the process. Where getrandom fails, the rest of the
 * buffer is read from /dev/urandom, and a failure there is thrown, so a partly filled buffer is
 * not encoded.
 */
#include "server/token.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>
#else
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "util/error.h"

namespace qlm {
namespace {

#if defined(_WIN32)
void _secure_bytes(unsigned char* out, std::size_t n) {
  if (BCryptGenRandom(nullptr, out, static_cast<ULONG>(n), BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
    throw Error("OSError", "BCryptGenRandom failed");
}
#else
void _fill_from_urandom(unsigned char* out, std::size_t n) {
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw Error("OSError", std::string("cannot open /dev/urandom: ") + std::strerror(errno));
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::read(fd, out + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      throw Error("OSError", "cannot read /dev/urandom");
    }
    got += static_cast<std::size_t>(r);
  }
  ::close(fd);
}

void _secure_bytes(unsigned char* out, std::size_t n) {
  std::size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {  // ENOSYS on old kernels: the device file is the same source
      // Passes on just the unfilled tail, so bytes already drawn are kept.
      _fill_from_urandom(out + got, n - got);
      return;
    }
    got += static_cast<std::size_t>(r);
  }
}
#endif

}  // namespace

std::string base64_url(std::string_view bytes) {
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds the 4/3 growth up: 16 bytes give 66 / 3 = 22 characters, 8 give 34 / 3 = 11.
  out.reserve((bytes.size() * 4 + 2) / 3);
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return static_cast<unsigned char>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
    out += ALPHABET[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte over: its 8 bits need two characters, the second filled up with four zero bits.
    unsigned v = at(i) << 16;
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
  } else if (rest == 2) {
    unsigned v = (at(i) << 16) | (at(i + 1) << 8);
    out += ALPHABET[(v >> 18) & 63];
    out += ALPHABET[(v >> 12) & 63];
    out += ALPHABET[(v >> 6) & 63];
  }
  return out;
}

std::string random_token(std::size_t nbytes) {
  std::string raw(nbytes, '\0');
  _secure_bytes(reinterpret_cast<unsigned char*>(raw.data()), nbytes);
  return base64_url(raw);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Volatile forces every read and write, so the loop cannot stop at the first difference.
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

const std::string& TOKEN() {
  // Initialised once even when threads race here; if random_token throws, the next call tries
  // again.
  static const std::string token = random_token(16);
  return token;
}

}  // namespace qlm
