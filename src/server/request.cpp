/*
 * Turns raw request text into typed values. A target is split first; parse_query then decodes its
 * query into a Params map, which the parameter readers consult through param. For a POST,
 * parse_body yields the JSON, and body_int and body_flag fetch their fields through body_field.
 * Errors are thrown as Error with a kind that tells a missing value from a malformed one.
 */
#include "server/request.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "util/error.h"

namespace qlm {
namespace {

// Gives 0 to 15, or -1 for a character that is no hex digit; url_decode tests for the negative
// value before combining two digits.
int _hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Target split_target(std::string_view target) {
  // The fragment goes first, so a "?" inside it starts no query: "/x#frag?a=1" gives the path "/x"
  // and an empty query.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  auto q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), ""};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::string url_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && _hex(text[i + 1]) >= 0 &&
               _hex(text[i + 2]) >= 0) {
      // For "%C3" this is 12 * 16 + 3 = 195, the byte 0xC3. Decoded bytes are not scanned again,
      // so "%2541" ends as "%41".
      out += static_cast<char>(_hex(text[i + 1]) * 16 + _hex(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

Params parse_query(std::string_view query) {
  Params out;
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    // Without the npos case, npos + 1 would wrap to 0 and the same piece would be read forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    auto eq = piece.find('=');
    // Skipping before the insert lets a later value count: "t=&t=x" stores "x". Splitting also
    // precedes decoding, so "%26" and "%3D" stay part of a name or value.
    if (eq == std::string_view::npos || eq + 1 == piece.size()) continue;
    std::string value = url_decode(piece.substr(eq + 1));
    out.emplace(url_decode(piece.substr(0, eq)), std::move(value));  // keeps the first
  }
  return out;
}

std::optional<std::string> param(const Params& p, const std::string& name) {
  auto it = p.find(name);
  if (it == p.end()) return std::nullopt;
  return it->second;
}

long long parse_int(std::string_view text, const std::string& name) {
  return parse_whole(text, name);
}

long long int_param(const Params& p, const std::string& name, std::optional<long long> fallback) {
  auto v = param(p, name);
  if (v) return parse_int(*v, name);
  if (fallback) return *fallback;
  throw Error("KeyError", "missing parameter: " + name);
}

std::optional<long long> opt_int_param(const Params& p, const std::string& name) {
  auto v = param(p, name);
  if (!v) return std::nullopt;
  return parse_int(*v, name);
}

bool flag_param(const Params& p, const std::string& name) {
  auto v = param(p, name);
  return !v || *v == "1";
}

std::vector<std::string> list_param(const Params& p, const std::string& name) {
  std::vector<std::string> out;
  auto v = param(p, name);
  if (!v) return out;
  // A view into `v`, which therefore has to outlive the loop. The value is already decoded, so a
  // "%2C" in the query separates items just like a plain comma.
  std::string_view s = *v;
  while (true) {
    auto comma = s.find(',');
    std::string_view piece = s.substr(0, comma);
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    s = s.substr(comma + 1);
  }
  return out;
}

Json parse_body(const std::string& bytes) {
  if (bytes.empty()) return Json::object();
  try {
    return parse_json(bytes);
  } catch (const std::exception&) {
    return Json::object();
  }
}

const Json* body_field(const Json& body, const std::string& name) {
  if (!body.is_object()) throw Error("TypeError", "request body is not a map");
  auto it = body.find(name);
  // The pointer refers into `body` and is usable only while that object lives unchanged. A field
  // holding null is present, so it does not give nullptr.
  return it == body.end() ? nullptr : &*it;
}

long long body_int(const Json& body, const std::string& name, std::optional<long long> fallback) {
  const Json* v = body_field(body, name);
  if (!v) {
    if (fallback) return *fallback;
    throw Error("KeyError", "missing field: " + name);
  }
  // The fallback covers absence only: a field that is present as null or as a list ends in the
  // TypeError below even when a fallback was given.
  if (v->is_number() || v->is_string()) return whole_number(*v, name);
  throw Error("TypeError", "field " + name + " must be an integer");
}

bool body_flag(const Json& body, const std::string& name) {
  const Json* v = body_field(body, name);
  return v && truthy(*v);
}

}  // namespace qlm
