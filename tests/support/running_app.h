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
  // Asks the constructor not to start the application: the test prepares the data folder first
  // and calls start().
  struct Later {};

  TempDir data;
  std::map<std::string, std::string> env;
  std::unique_ptr<AppProcess> app;

  // Throws when the application does not come to serve (its log in the message).
  explicit RunningApp(std::map<std::string, std::string> env_ = {}) : env(std::move(env_)) {
    start();
  }
  explicit RunningApp(Later, std::map<std::string, std::string> env_ = {}) : env(std::move(env_)) {}

  // Starts the application on `data` (a running one is killed first, its data kept), on a free
  // port. Throws when it does not come to serve (its log in the message).
  void start() {
    app.reset();
    app = std::make_unique<AppProcess>(
        data.path(),
        std::vector<std::string>{"--no-browser", "--port", std::to_string(some_free_port())}, env);
    if (!app->wait_serving()) throw std::runtime_error("not serving: " + app->log());
  }
  int port() const { return app->port(); }
  Headers auth() const { return {{"X-Token", app->token()}}; }
  // Throw when no answer comes.
  HttpResponse call(const std::string& method, const std::string& target,
                    const std::string& body = "") const {
    auto r = http(port(), method, target, auth(), body);
    if (!r) throw std::runtime_error("no answer for " + method + " " + target);
    return *r;
  }
  HttpResponse post(const std::string& path, const std::string& body) const {
    return call("POST", path, body);
  }
  HttpResponse get(const std::string& target) const { return call("GET", target); }
  // The body of a GET answer as JSON.
  Json json(const std::string& target) const { return parse_json(get(target).body); }
  bool wait_indexed() const { return test::wait_indexed(port(), app->token()); }
};

}  // namespace qlm::test
