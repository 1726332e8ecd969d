// Who may call the API: the Host rule and the access token.
#pragma once
#include <optional>
#include <string_view>

#include "server/request.h"

namespace qlm {

// True when a Host value names this machine's loopback server: exactly "127.0.0.1" or
// "localhost", optionally followed by ":" and a port of decimal digits up to 65535. Anything
// after the port ("localhost:80@evil") refuses it.
bool _local_host(std::string_view host);

// Authorised when the Host header passes _local_host (a missing header counts as empty), and
// either the X-Token header or the first "t" query value equals `token` (compared in constant
// time). A request with more than one Host header is refused earlier, by the HTTP layer.
bool _authorized(std::string_view host, std::optional<std::string_view> x_token,
                 const Params& query, std::string_view token);

}  // namespace qlm
