#include "util/files.h"

#include <algorithm>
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

}  // namespace qlm
