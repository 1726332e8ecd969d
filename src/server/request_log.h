// The per-response log line, printed only when QLM_DEBUG is set; never shows the access token.
#pragma once
#include <string>
#include <string_view>

namespace qlm {

// True when QLM_DEBUG is set to a non-empty value (read once).
bool request_log_enabled();

// The request line with the value of every query parameter named "t" (after decoding the name)
// replaced by "***".
std::string mask_token(std::string_view request_line);

// Prints "\"{request line, masked}\" {status} -" to standard output when the log is enabled; any
// other occurrence of the access token in the line is masked too.
void log_response(std::string_view request_line, int status);

// Prints an HTTP-layer error report ("code {status}, message {text}") when the log is enabled.
void log_error(int status, std::string_view message);

}  // namespace qlm
