// The real binary against hostile local clients: large unauthorised bodies and a flood of
// connections that never finish their request.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <thread>
#include <vector>

#include "app_process.h"
#include "http_client.h"
#include "peak_memory.h"

namespace qlm::test {
namespace {

TEST(Hostile, UnauthorisedBodiesAreNeverRead) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  const PeakMemory peak(app.pid());
  ASSERT_TRUE(peak.known());
  // 40 clients each announce 64 MB for a POST route without the token and try to send it all.
  constexpr size_t BODY = 64u << 20;
  const std::string chunk(1 << 20, 'x');
  std::vector<std::thread> clients;
  std::atomic<int> refused{0};
  for (int i = 0; i < 40; ++i) {
    clients.emplace_back([&] {
      HttpConn c(app.port());
      c.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
             std::to_string(BODY) + "\r\n\r\n");
      // A server that read bodies first would answer only after all of it.
      auto r = c.read_response();
      if (r && r->status == 403) ++refused;
      for (size_t sent = 0; sent < BODY && c.send(chunk); sent += chunk.size()) {
      }
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(refused, 40);
  // Reading the bodies would have taken 2.5 GB; the server grew by far less than one of them.
  EXPECT_TRUE(peak.rose_less_than(64 * 1024));
  EXPECT_EQ(http(app.port(), "GET", "/api/ping", {{"X-Token", app.token()}})->status, 200);
}

TEST(Hostile, AFloodOfHalfRequestsDoesNotKeepThePageOut) {
  // More connections than the common limit of 1,024 descriptors would allow a server to hold.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  const rlim_t want = 1300;
  if (rl.rlim_cur < want) {
    if (rl.rlim_max < want) GTEST_SKIP() << "cannot open enough descriptors here";
    rl.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  std::vector<std::unique_ptr<HttpConn>> flood;
  for (int i = 0; i < 1100; ++i) {
    flood.push_back(std::make_unique<HttpConn>(app.port()));
    flood.back()->send("GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // never finished
  }
  // The page still gets its answers while every one of those connections stays open.
  for (int i = 0; i < 5; ++i) {
    auto r = http(app.port(), "GET", "/api/status", {{"X-Token", app.token()}});
    ASSERT_TRUE(r) << "status " << i;
    EXPECT_EQ(r->status, 200);
  }
}

}  // namespace
}  // namespace qlm::test
