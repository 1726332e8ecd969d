// The one JSON form every record leaves the process in: ", " and ": " separators, key order kept,
// every non-ASCII character as a \u escape (surrogate pairs beyond U+FFFF), no trailing newline.
#pragma once
#include <nlohmann/json.hpp>
#include <string>

namespace qlm {

using Json = nlohmann::ordered_json;

// Writes `value` in the form above. Doubles take the shortest text that reads back to the same
// value, always with a fraction or exponent ("1.0", "0.1", "1e-05"); NaN and infinities as null.
// Invalid UTF-8 inside strings is written as U+FFFD.
std::string to_json(const Json& value);

// Compact JSON without blanks (",", ":"), otherwise the same rules; used where a stored form is
// fixed as compact (OCR word lists).
std::string to_json_compact(const Json& value);

// Parses JSON text; throws Error("ValueError", ...) on malformed input.
Json parse_json(const std::string& text);

}  // namespace qlm
