// Little-endian numbers read from untrusted bytes (the binary Office formats): every read is
// checked against the end of the bytes, and a read past it throws Error("FormatError", ...).
#pragma once
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace qlm {

inline void _need(std::string_view b, size_t at, size_t n) {
  if (at > b.size() || b.size() - at < n)
    throw Error("FormatError", "read past the end of a record or stream");
}

inline uint8_t le8(std::string_view b, size_t at) {
  _need(b, at, 1);
  return static_cast<uint8_t>(b[at]);
}

inline uint16_t le16(std::string_view b, size_t at) {
  _need(b, at, 2);
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) | static_cast<uint8_t>(b[at + 1]) << 8);
}

inline uint32_t le32(std::string_view b, size_t at) {
  _need(b, at, 4);
  return static_cast<uint32_t>(le16(b, at)) | static_cast<uint32_t>(le16(b, at + 2)) << 16;
}

inline uint64_t le64(std::string_view b, size_t at) {
  _need(b, at, 8);
  return static_cast<uint64_t>(le32(b, at)) | static_cast<uint64_t>(le32(b, at + 4)) << 32;
}

// The `n` bytes at `at`, or throws when they run past the end.
inline std::string_view span(std::string_view b, size_t at, size_t n) {
  _need(b, at, n);
  return b.substr(at, n);
}

}  // namespace qlm
