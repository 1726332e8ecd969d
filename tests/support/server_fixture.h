// An in-process server for tests: a real Index on a temporary file, the real HTTP server on a
// port the system picks, and application hooks that count their calls. Header-only.
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "core/index.h"
#include "http_client.h"
#include "server/api.h"
#include "server/server.h"
#include "server/token.h"
#include "test_support.h"

namespace qlm::test {

struct HookCounts {
  std::atomic<int> touch{0}, bye{0}, quit{0}, show{0}, pick{0};
  std::optional<std::string> picked;  // what the folder picker gives
  bool app = false;
};

// Objects the server's detached threads use are never freed: the test process ends first.
struct InProcessServer {
  TempDir dir;
  HookCounts* counts = new HookCounts();
  Index* index = new Index(dir / "index.db");
  Api* api = nullptr;
  Server* server = nullptr;
  int port = 0;

  // `more` fills or replaces hooks before the server starts, so connection threads only read them.
  explicit InProcessServer(Connections::Limits limits = {},
                           const std::function<void(AppHooks&)>& more = {}) {
    AppHooks h;
    HookCounts* c = counts;
    h.touch = [c] { ++c->touch; };
    h.bye = [c] { ++c->bye; };
    h.quit = [c] { ++c->quit; };
    h.bring_to_front = [c] { ++c->show; };
    h.pick_folder = [c] {
      ++c->pick;
      return c->picked;
    };
    h.has_app = [c] { return c->app; };
    if (more) more(h);
    api = new Api{*index, h};
    server = new Server(*api, 0, limits);
    port = server->port();
    PORT = port;  // as start-up does: view URLs name it
    server->start();
  }

  // A run started through the API must not outlive the test: it would go on working in the
  // removed temporary folder and, at the end of the process, use statics already destroyed.
  ~InProcessServer() {
    index->cancel();
    while (index->status().running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  std::vector<std::pair<std::string, std::string>> auth() const { return {{"X-Token", TOKEN()}}; }

  HttpResponse get(const std::string& target) const {
    auto r = http(port, "GET", target, auth());
    if (!r) throw std::runtime_error("no answer for GET " + target);
    return *r;
  }
  HttpResponse post(const std::string& target, const std::string& body = "{}") const {
    auto r = http(port, "POST", target, auth(), body);
    if (!r) throw std::runtime_error("no answer for POST " + target);
    return *r;
  }
};

}  // namespace qlm::test
