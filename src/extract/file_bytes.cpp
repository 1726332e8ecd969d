#include "extract/file_bytes.h"

#include <algorithm>
#include <fstream>

#include "util/error.h"

namespace qlm {

std::string read_file_prefix(const std::filesystem::path& path, long long limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("OSError", "Cannot open file: " + path.string());
  const size_t cap = static_cast<size_t>(std::max<long long>(limit, 0));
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

}  // namespace qlm
