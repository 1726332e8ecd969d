/*
 * Converts between UTF-8, code points, UTF-16, Windows-1252 and ISO-8859-1. UTF-8 is read by one
 * strict decoder, _next, which reports bad input through a flag and moves forward by at least one
 * byte, so the loops over it end. Encoding goes through utf8_append, which replaces what UTF-8
 * cannot hold. utf8_length decodes nothing and looks only at the top bits of bytes, so for invalid
 * text it can differ from the size of utf8_decode's result: a lone 0x80 counts 0 but decodes to
 * one U+FFFD.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace qlm {
namespace {

// Decodes one sequence at s[i]; returns the code point and advances i. Invalid: U+FFFD, i+1.
char32_t _next(std::string_view s, size_t& i, bool& ok) {
  unsigned char c = s[i];
  ok = true;
  if (c < 0x80) {
    ++i;
    return c;
  }
  int n;
  char32_t cp, min;
  if ((c & 0xE0) == 0xC0) n = 1, cp = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 2, cp = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 3, cp = c & 0x07, min = 0x10000;
  else {
    ok = false;
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k <= n; ++k) {
    // The byte that breaks the sequence is not consumed, as it may start the next one: E2 82 'a'
    // fails at k = 2, gives one U+FFFD for two bytes, and 'a' is read afterwards.
    if (i + k >= s.size() || (static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) {
      ok = false;
      i += k;  // skip the lead and the continuation bytes seen so far
      return 0xFFFD;
    }
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  }
  // min catches overlong forms: C0 AF decodes to 0x2F, below 0x80. Only the lead is skipped here,
  // so the continuation bytes then fail one by one as leads, and C0 AF gives two U+FFFD.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    ok = false;
    i += 1;
    return 0xFFFD;
  }
  i += n + 1;
  return cp;
}

// Indexed by byte - 0x80: 0x85 takes entry 5, U+2026.
constexpr char16_t CP1252_HIGH[32] = {
    0x20AC, 0xFFFD, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0xFFFD, 0x017D, 0xFFFD, 0xFFFD, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0xFFFD, 0x017E, 0x0178};

}  // namespace

std::u32string utf8_decode(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  bool ok;
  for (size_t i = 0; i < s.size();) out += _next(s, i, ok);
  return out;
}

void utf8_append(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string utf8_encode(std::u32string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char32_t c : s) utf8_append(out, c);
  return out;
}

bool utf8_valid(std::string_view s) {
  bool ok;
  for (size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    _next(s, i, ok);
    if (!ok) return false;
  }
  return true;
}

std::string utf8_fix(std::string_view s) {
  if (utf8_valid(s)) return std::string(s);
  std::string out;
  // Only a first guess: a stray byte grows to the three bytes of U+FFFD.
  out.reserve(s.size() + 8);
  bool ok;
  for (size_t i = 0; i < s.size();) utf8_append(out, _next(s, i, ok));
  return out;
}

size_t utf8_length(std::string_view s) {
  // Every byte less the continuation bytes (10xxxxxx), counted eight at a time: the regex scan
  // and the highlighter count the text between all their matches.
  constexpr uint64_t HIGH = 0x8080808080808080ULL, LANES = 0x00FF00FF00FF00FFULL;
  size_t n = s.size();
  const char* p = s.data();
  const char* const end = p + s.size();
  while (end - p >= 8) {
    // One 0/1 count per byte lane; 255 rounds at most so that no lane overflows.
    uint64_t lanes = 0;
    for (int k = 0; k < 255 && end - p >= 8; ++k, p += 8) {
      uint64_t x;
      std::memcpy(&x, p, 8);
      // The shift brings bit 6 of each byte under its bit 7, so a lane gets 1 just for 10xxxxxx:
      // A9 gives 1, C3 gives 0. The bit that crosses in from the neighbouring byte lands in bit 0,
      // which HIGH masks off.
      lanes += (x & ~(x << 1) & HIGH) >> 7;
    }
    lanes = (lanes & LANES) + ((lanes >> 8) & LANES);  // four 16-bit sums
    // The product gathers all four sums in the top 16 bits; at most 8 * 255 = 2040, so nothing
    // overflows.
    n -= (lanes * 0x0001000100010001ULL) >> 48;        // their total
  }
  for (; p < end; ++p) n -= (static_cast<unsigned char>(*p) & 0xC0) == 0x80;
  return n;
}

std::string utf16_to_utf8(std::string_view b, bool be) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> char16_t {
    unsigned char x = b[i], y = b[i + 1];
    return be ? char16_t((x << 8) | y) : char16_t((y << 8) | x);
  };
  size_t i = 0;
  for (; i + 1 < b.size(); i += 2) {
    char16_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        char16_t l = unit(i + 2);
        if (l >= 0xDC00 && l <= 0xDFFF) {
          // For D83D DE00: 0x10000 + (0x3D << 10) + 0x200 = U+1F600. The extra step of 2 skips the
          // low surrogate, which would otherwise be read again as unpaired.
          utf8_append(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (l - 0xDC00));
          i += 2;
          continue;
        }
      }
      utf8_append(out, 0xFFFD);
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      utf8_append(out, 0xFFFD);
    } else {
      utf8_append(out, u);
    }
  }
  if (i < b.size()) utf8_append(out, 0xFFFD);
  return out;
}

char32_t cp1252_char(unsigned char byte) {
  return byte >= 0x80 && byte < 0xA0 ? CP1252_HIGH[byte - 0x80] : byte;
}

std::string cp1252_to_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  for (unsigned char c : b) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      utf8_append(out, cp1252_char(c));
    }
  }
  return out;
}

bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
         c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string latin1_to_utf8(std::string_view b) {
  std::string out;
  out.reserve(b.size());
  // The bytes are their own code points, so 80..9F stay control characters, unlike in
  // cp1252_to_utf8. The loop variable must be unsigned: a sign-extended E9 would be out of range
  // and become U+FFFD.
  for (unsigned char c : b) utf8_append(out, c);
  return out;
}

}  // namespace qlm
