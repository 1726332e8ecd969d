// Reading request values: the query string, the request target, integer, flag and list
// parameters, and the JSON body of a POST with its typed fields.
#pragma once
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qlm {

// Decoded query parameters: the first non-empty value of each name.
using Params = std::map<std::string, std::string>;

// Splits a request target into its path (exactly as received) and its query string; a "#..."
// fragment belongs to neither.
struct Target {
  std::string path, query;
};
Target split_target(std::string_view target);

// "+" becomes a blank and "%XX" escapes become bytes; malformed escapes stay as they are.
std::string url_decode(std::string_view text);

// Splits at "&"; pieces without "=" or with an empty value are ignored; the first value of a
// name counts.
Params parse_query(std::string_view query);

// A parameter, absent when missing (empty values were already dropped).
std::optional<std::string> param(const Params& p, const std::string& name);

// Decimal whole number (surrounding blanks and a sign allowed). Throws Error("ValueError", ...)
// for anything else or a value out of range.
long long parse_int(std::string_view text, const std::string& name);

// Integer parameter; `fallback` when absent. Absent without fallback: throws Error("KeyError").
long long int_param(const Params& p, const std::string& name,
                    std::optional<long long> fallback = std::nullopt);
// Optional integer parameter: nothing when absent, else parsed as above.
std::optional<long long> opt_int_param(const Params& p, const std::string& name);

// True when absent or exactly "1".
bool flag_param(const Params& p, const std::string& name);

// Split at ","; empty pieces dropped.
std::vector<std::string> list_param(const Params& p, const std::string& name);

// A POST body as JSON: empty bytes, invalid JSON and invalid UTF-8 all give an empty map. Valid
// JSON that is not a map is returned as it is (routes that read a field then fail).
Json parse_body(const std::string& bytes);

// A field of the body. Throws Error("TypeError") when the body is not a map.
const Json* body_field(const Json& body, const std::string& name);

// Integer field: a JSON number (fraction cut toward zero) or a text of decimal digits.
// Absent without fallback: Error("KeyError"); another type or text:
// Error("ValueError"/"TypeError").
long long body_int(const Json& body, const std::string& name,
                   std::optional<long long> fallback = std::nullopt);

// Flag field: present and truthy (util/json.h).
bool body_flag(const Json& body, const std::string& name);

}  // namespace qlm
