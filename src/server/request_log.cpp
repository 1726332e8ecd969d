/*
 * Builds the log lines and writes them to standard output when the log is enabled. log_response
 * masks in two passes: mask_token follows the structure of the query and so recognises an encoded
 * parameter name, then a plain search replaces literal copies of the token left in the line.
 */
#include "server/request_log.h"

#include <cstdio>
#include <cstdlib>

#include "server/request.h"
#include "server/token.h"

namespace qlm {

bool request_log_enabled() {
  // Initialised on the first call, so later changes to the environment have no effect.
  static const bool on = [] {
    const char* v = std::getenv("QLM_DEBUG");
    return v && *v;
  }();
  return on;
}

std::string mask_token(std::string_view line) {
  auto q = line.find('?');
  if (q == std::string_view::npos) return std::string(line);
  // The query runs to the blank before the protocol (or to the end of a line without one).
  auto end = line.find(' ', q);
  if (end == std::string_view::npos) end = line.size();
  std::string out(line.substr(0, q + 1));
  // In "GET /a?t=1 HTTP/1.1" the "?" is at 6 and the blank at 10, which leaves the 3 characters
  // "t=1".
  std::string_view query = line.substr(q + 1, end - q - 1);
  bool first = true;
  while (true) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    if (!first) out += '&';
    first = false;
    auto eq = piece.find('=');
    // Only the comparison uses the decoded name; the output keeps its spelling, so "%74=x" becomes
    // "%74=***".
    if (eq != std::string_view::npos && url_decode(piece.substr(0, eq)) == "t")
      out.append(piece.substr(0, eq + 1)).append("***");
    else
      out.append(piece);
    if (amp == std::string_view::npos) break;
    query = query.substr(amp + 1);
  }
  out.append(line.substr(end));
  return out;
}

void log_response(std::string_view request_line, int status) {
  if (!request_log_enabled()) return;
  std::string masked = mask_token(request_line);
  // A malformed line may carry the token where no query parameter is recognised.
  const std::string& token = TOKEN();
  // The emptiness test is needed because an empty token matches at every position and the loop
  // would insert stars without end.
  for (auto at = masked.find(token); !token.empty() && at != std::string::npos;
       at = masked.find(token, at))
    masked.replace(at, token.size(), "***");
  std::string line = "\"" + masked + "\" " + std::to_string(status) + " -\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void log_error(int status, std::string_view message) {
  if (!request_log_enabled()) return;
  std::string line = "code " + std::to_string(status) + ", message " + std::string(message) + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace qlm
