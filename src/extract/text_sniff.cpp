/*
 * Judges from a sample of bytes, or from a file extension, whether content is text or binary. A
 * sample is decoded as UTF-16 if it has that byte order mark, else as UTF-8, else as cp1252, and
 * the share of control characters then decides.
 */
#include "extract/text_sniff.h"

#include <string>
#include <unordered_set>

#include "util/utf8.h"

namespace qlm {
namespace {

bool _control(char32_t c) {
  if (c == '\t' || c == '\n' || c == 0x0B || c == 0x0C || c == '\r' || c == 0x1B) return false;
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0xFFFD;
}

// Allows one control character in twenty: 20 characters may hold one, 19 none. An empty sample
// passes.
bool _few_controls(std::u32string_view chars) {
  size_t controls = 0;
  for (char32_t c : chars) controls += _control(c);
  return controls * 20 <= chars.size();
}

// Length of the incomplete UTF-8 sequence at the end of `s` (a sample cut inside a character),
// or 0.
size_t _cut_tail(std::string_view s) {
  // For a sample ending in E2 82, the second step back finds a lead byte that needs three bytes,
  // so 2 is returned.
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char c = s[s.size() - back];
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    size_t need = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

bool is_text_sample(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts("\xFF\xFE") || starts("\xFE\xFF")) {
    std::string_view body = b.substr(2);
    // Drops an odd last byte, which is half a UTF-16 unit.
    body = body.substr(0, body.size() & ~size_t(1));
    std::u32string chars = utf8_decode(utf16_to_utf8(body, starts("\xFE\xFF")));
    for (char32_t c : chars)
      if (c == 0) return false;
    return _few_controls(chars);
  }
  if (starts("\xEF\xBB\xBF")) b.remove_prefix(3);
  if (b.find('\0') != std::string_view::npos) return false;
  std::string_view whole = b.substr(0, b.size() - _cut_tail(b));
  if (utf8_valid(whole)) return _few_controls(utf8_decode(whole));
  std::u32string chars;
  chars.reserve(b.size());
  // Bytes that are not valid UTF-8 are read one by one, including any cut tail.
  for (unsigned char c : b) chars.push_back(cp1252_char(c));
  return _few_controls(chars);
}

bool is_binary_ext(std::string_view ext) {
  static const std::unordered_set<std::string_view> binary = {
      "gz",  "bz2",  "xz",   "zst", "lz",     "lzma", "z",    "zip", "7z",    "rar",  "tar",
      "tgz", "tbz2", "txz",  "jar", "war",    "apk",  "deb",  "rpm", "iso",   "img",  "dmg",
      "exe", "dll",  "so",   "o",   "a",      "obj",  "lib",  "bin", "class", "pyc",  "pyo",
      "mo",  "gmo",  "mp3",  "mp4", "m4a",    "ogg",  "oga",  "ogv", "flac",  "wav",  "avi",
      "mkv", "mov",  "webm", "wma", "wmv",    "ico",  "icns", "ttf", "otf",   "woff", "woff2",
      "eot", "psd",  "xcf",  "db",  "sqlite", "pak",  "swf",  "dvi"};
  // The match is exact: lower case, without the dot.
  return binary.count(ext) > 0;
}

}  // namespace qlm
