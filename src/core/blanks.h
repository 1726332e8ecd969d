// White space in UTF-8 text without decoding it: the characters of is_space (util/utf8.h).
#pragma once
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace qlm {

// Byte length of the white-space character at s[i], or 0 when s[i] starts anything else.
inline size_t _blank_len(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  unsigned char b = at(0);
  if (b < 0x80) return ((b >= 0x09 && b <= 0x0D) || (b >= 0x1C && b <= 0x20)) ? 1 : 0;
  if (b == 0xC2) return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
  if (b == 0xE1) return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
  if (b == 0xE2) {
    unsigned char c = at(1), d = at(2);
    if (c == 0x80) return ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF) ? 3 : 0;
    return (c == 0x81 && d == 0x9F) ? 3 : 0;
  }
  if (b == 0xE3) return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
  return 0;
}

// Bytes that can begin a white-space character: ASCII blanks and controls of is_space, and the
// lead bytes C2, E1, E2 and E3. Any other byte begins none.
inline bool _may_begin_blank(unsigned char b) {
  return b <= 0x20 || (b >= 0xC2 && (b == 0xC2 || (b >= 0xE1 && b <= 0xE3)));
}

// Every run of white space as one blank, none at either end; in place (the text only ever gets
// shorter).
inline void _collapse_blanks_in_place(std::string& text) {
  const std::string_view s(text);
  size_t o = 0;  // bytes kept so far, never past the byte read
  bool pending = false;
  for (size_t i = 0; i < s.size();) {
    if (size_t n = _blank_len(s, i)) {
      pending = o > 0;
      i += n;
      continue;
    }
    if (pending) text[o++] = ' ';
    pending = false;
    // The bytes up to the next white space, at once.
    size_t j = i + 1;
    while (j < s.size() &&
           (!_may_begin_blank(static_cast<unsigned char>(s[j])) || !_blank_len(s, j)))
      ++j;
    if (o != i) std::memmove(text.data() + o, text.data() + i, j - i);
    o += j - i;
    i = j;
  }
  text.resize(o);
}

// The same, into a new string.
inline std::string _collapse_blanks(std::string_view s) {
  std::string out(s);
  _collapse_blanks_in_place(out);
  return out;
}

}  // namespace qlm
