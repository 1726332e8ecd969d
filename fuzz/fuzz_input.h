// What the fuzz targets share: the input as text, split in two, or written to a file for the
// readers that take a path. Single-threaded, like libFuzzer's calls into a target.
#pragma once
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <utility>

namespace qlm::fuzz {

inline std::string_view text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The input before its first line feed and the rest; without a line feed, all of it and "".
inline std::pair<std::string_view, std::string_view> first_line(std::string_view in) {
  auto nl = in.find('\n');
  if (nl == std::string_view::npos) return {in, {}};
  return {in.substr(0, nl), in.substr(nl + 1)};
}

// Writes the input to this process's scratch file with the extension `ext` ("" or ".docx", ...)
// and returns its path; every call overwrites the same file. The folder goes away with the
// process only if the caller removes it, so it lives in the system's temporary folder.
inline std::filesystem::path as_file(std::string_view bytes, const std::string& ext) {
  static const std::filesystem::path dir = [] {
    auto d = std::filesystem::temp_directory_path() /
             ("qlm-fuzz-" + std::to_string(static_cast<long>(getpid())));
    std::filesystem::create_directories(d);
    return d;
  }();
  std::filesystem::path path = dir / ("input" + ext);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

}  // namespace qlm::fuzz
