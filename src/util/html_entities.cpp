#include "util/html_entities.h"

#include <algorithm>
#include <cstdint>

#include "util/utf8.h"

namespace qlm {
namespace {

struct Entity {
  const char* name;
  const char* value;
};

#include "util/html_entities_table.inc"

// The longest name in the table, ";" included.
constexpr size_t MAX_NAME = 33;

const char* _lookup(std::string_view name) {
  auto it = std::lower_bound(ENTITIES, ENTITIES + N_ENTITIES, name,
                             [](const Entity& e, std::string_view n) { return std::string_view(e.name) < n; });
  if (it != ENTITIES + N_ENTITIES && std::string_view(it->name) == name) return it->value;
  return nullptr;
}

bool _alnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int _digit(char c, int base) {
  if (c >= '0' && c <= '9') return c - '0';
  if (base == 16 && c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (base == 16 && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A numeric reference at s[i] == '&', s[i+1] == '#'. Appends its character and returns the
// length consumed, or 0 when there is no digit.
size_t _numeric(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 2;
  int base = 10;
  if (j < s.size() && (s[j] == 'x' || s[j] == 'X')) base = 16, ++j;
  size_t first = j;
  uint64_t v = 0;
  for (; j < s.size(); ++j) {
    int d = _digit(s[j], base);
    if (d < 0) break;
    if (v <= 0x10FFFF) v = v * base + d;  // saturates above the Unicode range
  }
  if (j == first) return 0;
  if (j < s.size() && s[j] == ';') ++j;
  char32_t c = static_cast<char32_t>(v);
  if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) {
    c = 0xFFFD;
  } else if (v >= 0x80 && v <= 0x9F) {
    // The Windows-1252 meaning; the five bytes without one keep the code point.
    const char32_t w = cp1252_char(static_cast<unsigned char>(v));
    if (w != 0xFFFD) c = w;
  }
  utf8_append(out, c);
  return j - i;
}

// A named reference at s[i] == '&': appends its value and returns the length consumed, or 0.
size_t _named(std::string_view s, size_t i, std::string& out) {
  size_t j = i + 1;
  while (j < s.size() && j - i - 1 < MAX_NAME && _alnum(s[j])) ++j;
  size_t run = j - i - 1;
  if (run == 0) return 0;
  if (j < s.size() && s[j] == ';') {
    if (const char* v = _lookup(s.substr(i + 1, run + 1))) {
      out += v;
      return run + 2;
    }
  }
  // Legacy names without ";": the longest one that the text starts with.
  for (size_t n = run; n >= 2; --n) {
    if (const char* v = _lookup(s.substr(i + 1, n))) {
      out += v;
      return n + 1;
    }
  }
  return 0;
}

}  // namespace

size_t html_reference(std::string_view s, size_t i, std::string& out) {
  if (i >= s.size() || s[i] != '&') return 0;
  return (i + 1 < s.size() && s[i + 1] == '#') ? _numeric(s, i, out) : _named(s, i, out);
}

std::string html_unescape(std::string_view s) {
  size_t amp = s.find('&');
  if (amp == std::string_view::npos) return std::string(s);
  std::string out(s.substr(0, amp));
  out.reserve(s.size());
  for (size_t i = amp; i < s.size();) {
    if (s[i] != '&') {
      size_t next = s.find('&', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      i = next;
      continue;
    }
    size_t used = html_reference(s, i, out);
    if (used == 0) {
      out += '&';
      used = 1;
    }
    i += used;
  }
  return out;
}

std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace qlm
