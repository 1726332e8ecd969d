#include "util/json.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include "util/error.h"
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
      char32_t v = c - 0x10000;
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(0xD800 + (v >> 10)));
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
  std::string s(buf, r.ptr);
  // Fixed notation up to 1e16 (so whole times stay readable), shortest digits either way.
  if (s.find('e') != std::string::npos && std::fabs(d) >= 1e-4 && std::fabs(d) < 1e16) {
    r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
    s.assign(buf, r.ptr);
  }
  if (s.find_first_of(".en") == std::string::npos) s += ".0";
  out += s;
}

void _write(std::string& out, const Json& v, const char* comma, const char* colon) {
  switch (v.type()) {
    case Json::value_t::null: out += "null"; break;
    case Json::value_t::boolean: out += v.get<bool>() ? "true" : "false"; break;
    case Json::value_t::number_integer: out += std::to_string(v.get<long long>()); break;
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

Json parse_json(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    throw Error("ValueError", std::string("invalid JSON: ") + e.what());
  }
}

}  // namespace qlm
