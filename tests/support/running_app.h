// The real binary serving on a free port with a data folder of its own, started for one test and
// stopped with it, authorised requests to it, and the wait for its indexing run. One thread.
#pragma once
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app_process.h"
#include "http_client.h"
#include "util/json.h"

namespace qlm::test {

// Waits until the application on `port` reports its indexing run over with phase "done". False
// when `guard_s` pass first: a guard against a hung run, far longer than any run a test starts.
inline bool wait_indexed(int port, const std::string& token, double guard_s = 300) {
  return eventually(
      [&] {
        auto r = http(port, "GET", "/api/status", {{"X-Token", token}});
        if (!r || r->status != 200) return false;
        Json s = parse_json(r->body)["status"];
        return s["running"] == false && s["phase"] == "done";
      },
      guard_s);
}

struct RunningApp {
  using Headers = std::vector<std::pair<std::string, std::string>>;
  TempDir data;
  std::unique_ptr<AppProcess> app;
  // Throws when the application does not come to serve (its log in the message).
  explicit RunningApp(std::map<std::string, std::string> env = {}) {
    app = std::make_unique<AppProcess>(
        data.path(),
        std::vector<std::string>{"--no-browser", "--port", std::to_string(some_free_port())}, env);
    if (!app->wait_serving()) throw std::runtime_error("not serving: " + app->log());
  }
  int port() const { return app->port(); }
  Headers auth() const { return {{"X-Token", app->token()}}; }
  // Throw when no answer comes.
  HttpResponse post(const std::string& path, const std::string& body) const {
    auto r = http(port(), "POST", path, auth(), body);
    if (!r) throw std::runtime_error("no answer for POST " + path);
    return *r;
  }
  HttpResponse get(const std::string& target) const {
    auto r = http(port(), "GET", target, auth());
    if (!r) throw std::runtime_error("no answer for GET " + target);
    return *r;
  }
  bool wait_indexed() const { return test::wait_indexed(port(), app->token()); }
};

}  // namespace qlm::test
