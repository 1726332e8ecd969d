#include "server/auth.h"

#include "server/token.h"

namespace qlm {

bool _authorized(std::string_view host, std::optional<std::string_view> x_token,
                 const Params& query, std::string_view token) {
  std::string_view name = host.substr(0, host.find(':'));
  if (name != "127.0.0.1" && name != "localhost") return false;
  // Both are compared so the time taken says nothing about which one matched.
  bool header_ok = x_token && same_secret(*x_token, token);
  auto t = query.find("t");
  bool query_ok = t != query.end() && same_secret(t->second, token);
  return header_ok || query_ok;
}

}  // namespace qlm
