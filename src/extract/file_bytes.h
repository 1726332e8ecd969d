// Reading the first bytes of a file, for readers that decode them their own way.
#pragma once
#include <filesystem>
#include <string>

namespace qlm {

// At most `limit` bytes from the start of the file. Throws Error("OSError", ...) when the file
// cannot be opened or read.
std::string read_file_prefix(const std::filesystem::path& path, long long limit);

}  // namespace qlm
