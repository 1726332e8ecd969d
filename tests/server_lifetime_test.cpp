// The process ends after a bye that no request follows, and lives on when one does.
#include <gtest/gtest.h>

#include "app_process.h"
#include "http_client.h"

namespace qlm::test {
namespace {

using Clock = std::chrono::steady_clock;

TEST(Lifetime, ByeThenSilenceEndsTheProcess) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  auto t0 = Clock::now();
  EXPECT_EQ(http(app.port(), "POST", "/api/bye", {{"X-Token", app.token()}}, "{}")->body,
            R"({"ok": true})");
  auto status = app.wait_exit(20);
  double waited = std::chrono::duration<double>(Clock::now() - t0).count();
  EXPECT_EQ(status, 0);
  EXPECT_GT(waited, 7.0);
  EXPECT_FALSE(fs::exists(app.instance_file()));
}

TEST(Lifetime, ByeThenARequestKeepsTheProcess) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  std::vector<std::pair<std::string, std::string>> auth{{"X-Token", app.token()}};
  http(app.port(), "POST", "/api/bye", auth, "{}");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A reload: any authorised API request, even to an unknown path.
  EXPECT_EQ(http(app.port(), "GET", "/api/nothing", auth)->status, 404);
  EXPECT_FALSE(app.wait_exit(9));  // the watcher looks 8 s after the bye
  EXPECT_TRUE(fs::exists(app.instance_file()));
  // Refused requests and static files are no sign of life.
  http(app.port(), "POST", "/api/bye", auth, "{}");
  http(app.port(), "GET", "/api/status", {{"X-Token", "wrong"}});
  http(app.port(), "GET", "/", {});
  EXPECT_EQ(app.wait_exit(20), 0);
}

}  // namespace
}  // namespace qlm::test
