/*
 * Lets a request through when its Host value names the loopback host and the token matches in the
 * X-Token header or the first t query value; a foreign host is refused before any token is
 * compared.
 */
#include "server/auth.h"

#include "server/token.h"

namespace qlm {

bool _local_host(std::string_view host) {
  auto colon = host.find(':');
  std::string_view name = host.substr(0, colon);
  if (name != "127.0.0.1" && name != "localhost") return false;
  if (colon == std::string_view::npos) return true;
  std::string_view port = host.substr(colon + 1);
  // Five digits at most keep std::stoi in range; 000080 has six and is refused.
  if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != port.npos)
    return false;
  return std::stoi(std::string(port)) <= 65535;
}

bool _authorized(std::string_view host, std::optional<std::string_view> x_token,
                 const Params& query, std::string_view token) {
  if (!_local_host(host)) return false;
  // Both are compared so the time taken says nothing about which one matched.
  bool header_ok = x_token && same_secret(*x_token, token);
  auto t = query.find("t");
  bool query_ok = t != query.end() && same_secret(t->second, token);
  return header_ok || query_ok;
}

}  // namespace qlm
