// Who may call the API: the Host rule and the access token.
#pragma once
#include <optional>
#include <string_view>

#include "server/request.h"

namespace qlm {

// Authorised when the Host header cut at its first ":" is exactly "127.0.0.1" or "localhost"
// (a missing header counts as empty), and either the X-Token header or the first "t" query value
// equals `token` (compared in constant time).
bool _authorized(std::string_view host, std::optional<std::string_view> x_token,
                 const Params& query, std::string_view token);

}  // namespace qlm
