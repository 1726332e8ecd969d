// The one JSON form every record leaves the process in: ", " and ": " separators, key order kept,
// every non-ASCII character as a \u escape (surrogate pairs beyond U+FFFF), no trailing newline.
#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace qlm {

using Json = nlohmann::ordered_json;

// Writes `value` in the form above. Doubles take the shortest text that reads back to the same
// value, always with a fraction or exponent ("1.0", "0.1", "1e-05"); NaN and infinities as null.
// Invalid UTF-8 inside strings is written as U+FFFD.
std::string to_json(const Json& value);

// Compact JSON without blanks (",", ":"), otherwise the same rules; used where a stored form is
// fixed as compact (OCR word lists).
std::string to_json_compact(const Json& value);

// Deepest nesting of arrays and maps that parse_json accepts: values built from outside text stay
// small enough for the recursive writer and for every reader.
constexpr int MAX_JSON_DEPTH = 64;

// Parses JSON text; throws Error("ValueError", ...) on malformed input and on nesting deeper than
// MAX_JSON_DEPTH.
Json parse_json(const std::string& text);

// The one truth test for JSON values: false for false, 0, "", [], {} and null; true otherwise.
bool truthy(const Json& value);

// The one whole-number rule: a JSON number (a fraction cut toward zero) or a text of decimal
// digits, with blanks around it and one sign allowed. Throws Error("ValueError", "invalid integer
// for {what}: '{text}'") for a text that is not one, Error("ValueError", "integer out of range
// for {what}") beyond 64 bits, and Error("TypeError", "{what} must be an integer") for any other
// type.
long long whole_number(const Json& value, const std::string& what);

// The rule for text alone (a query parameter, a setting stored as text).
long long parse_whole(std::string_view text, const std::string& what);

}  // namespace qlm
