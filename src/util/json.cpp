/*
 * Turns JSON values into text and text into values, and reads truth and whole numbers out of them.
 * Both writers run the same recursive walk and differ only in the separators they pass down;
 * strings and doubles have their own helpers. Parsing first measures nesting on the raw text, so
 * text that is too deep never becomes a value. Bad input leaves here as Error, with the JSON
 * library's own exceptions translated. A string given as a whole number follows the same path as
 * plain text.
 */
#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <algorithm>

#include "util/error.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace qlm {
namespace {

void _string(std::string& out, const std::string& s) {
  out += '"';
  char buf[8];
  for (char32_t c : utf8_decode(s)) {
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\b': out += "\\b"; continue;
      case '\f': out += "\\f"; continue;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else if (c < 0x10000) {
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(c));
      out += buf;
    } else {
      // For U+1F600, v is 0xF600: the upper ten bits give 0xD83D and the lower ten 0xDE00.
      char32_t v = c - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(0xD800 + ((v >> 10) & 0x3FF)));
      out += buf;
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(0xDC00 + (v & 0x3FF)));
      out += buf;
    }
  }
  out += '"';
}

void _double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d);
  // Plain to_chars picks the shorter of fixed and scientific, so 1e15 arrives as "1e+15" and
  // 0.0001 as "1e-04". Both are within the range below and are written again as fixed.
  std::string s(buf, r.ptr);
  // Fixed notation up to 1e16 (so whole times stay readable), shortest digits either way.
  if (s.find('e') != std::string::npos && std::fabs(d) >= 1e-4 && std::fabs(d) < 1e16) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, r.ptr);
  }
  // Without a fraction or exponent the text would read back as an integer: "1" becomes "1.0",
  // while "1e+16" stays as it is.
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  out += s;
}

void _write(std::string& out, const Json& v, const char* comma, const char* colon) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
    // Kept apart from the signed case so that values above the long long maximum are written
    // unchanged.
    case Json::value_t::number_unsigned: out += std::to_string(v.get<unsigned long long>()); break;
    case Json::value_t::number_float: _double(out, v.get<double>()); break;
    case Json::value_t::string: _string(out, v.get_ref<const std::string&>()); break;
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& x : v) {
        if (!first) out += comma;
        first = false;
        _write(out, x, comma, colon);
      }
      out += ']';
      break;
    }
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += comma;
        first = false;
        _string(out, it.key());
        out += colon;
        _write(out, it.value(), comma, colon);
      }
      out += '}';
      break;
    }
    default: out += "null"; break;
  }
}

}  // namespace

std::string to_json(const Json& value) {
  std::string out;
  _write(out, value, ", ", ": ");
  return out;
}

std::string to_json_compact(const Json& value) {
  std::string out;
  _write(out, value, ",", ":");
  return out;
}

namespace {

// Nesting depth of JSON text, counted without parsing it (brackets inside strings skipped); stops
// counting once `limit` is passed.
int _depth(std::string_view text, int limit) {
  int depth = 0, deepest = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      // Skips the escaped character, so \" does not end the string.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') in_string = true;
    else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      // A text of 100000 opening brackets with a limit of 64 is given up at the 65th.
      if (deepest > limit) return deepest;
    } else if (c == ']' || c == '}') --depth;
  }
  return deepest;
}

}  // namespace

Json parse_json(const std::string& text) {
  if (_depth(text, MAX_JSON_DEPTH) > MAX_JSON_DEPTH)
    throw Error("ValueError", "invalid JSON: nested deeper than " + std::to_string(MAX_JSON_DEPTH));
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error("ValueError", std::string("invalid JSON: ") + e.what());
  }
}

// Strings are judged by length alone, so "0" and "false" are true.
bool truthy(const Json& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

long long parse_whole(std::string_view text, const std::string& what) {
  std::string_view t = trim_ascii_space(text);
  const char* b = t.data();
  const char* e = b + t.size();
  bool negative = false;
  // The sign is consumed here because from_chars accepts none for an unsigned type; a second sign,
  // as in "+-5", therefore fails.
  if (b != e && (*b == '+' || *b == '-')) negative = *b++ == '-';
  unsigned long long v = 0;
  auto r = std::from_chars(b, e, v);
  // Requires at least one digit and nothing left over, so "+" and "4.5" are refused. Capping the
  // magnitude at the long long maximum keeps the negation below from overflowing.
  bool ok = b != e && r.ec == std::errc() && r.ptr == e &&
            v <= static_cast<unsigned long long>(std::numeric_limits<long long>::max());
  if (!ok)
    throw Error("ValueError", "invalid integer for " + what + ": '" + std::string(text) + "'");
  return negative ? -static_cast<long long>(v) : static_cast<long long>(v);
}

long long whole_number(const Json& v, const std::string& what) {
  if (v.is_number_integer()) {
    // is_number_integer() also holds for unsigned values, and one such as 18446744073709551615
    // would not fit the conversion below.
    if (v.is_number_unsigned() &&
        v.get<unsigned long long>() >
            static_cast<unsigned long long>(std::numeric_limits<long long>::max()))
      throw Error("ValueError", "integer out of range for " + what);
    return v.get<long long>();
  }
  if (v.is_number_float()) {
    // Cut before the range check, so -3.9 gives -3. The bounds lie just inside 2^63, about
    // 9.22e18, since casting a double beyond the range is undefined; NaN and infinities are
    // refused with them.
    double d = std::trunc(v.get<double>());
    if (!std::isfinite(d) || d >= 9.2e18 || d <= -9.2e18)
      throw Error("ValueError", "integer out of range for " + what);
    return static_cast<long long>(d);
  }
  if (v.is_string()) return parse_whole(v.get_ref<const std::string&>(), what);
  throw Error("TypeError", what + " must be an integer");
}

}  // namespace qlm
