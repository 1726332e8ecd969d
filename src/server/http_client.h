// A small HTTP/1.1 client for talking to another instance on 127.0.0.1, with a time limit.
#pragma once
#include <optional>
#include <string>

namespace qlm {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// Sends one request to 127.0.0.1:`port` with the header "X-Token" (and for POST the body as
// JSON) and waits at most `timeout_s` seconds for the whole answer. Nothing on any failure:
// refused connection, time-out, malformed answer.
std::optional<HttpAnswer> http_request(const std::string& method, int port,
                                       const std::string& target, const std::string& token,
                                       const std::string& body, double timeout_s);

}  // namespace qlm
