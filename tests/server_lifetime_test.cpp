// The process ends after a bye that no request follows, and requests the server refuses or
// static files do not keep it. How long it waits and which requests count as signs of life are
// checked where they are decided, with a driven clock (app/lifetime_test) and counted hooks
// (server/api_test); here the real binary shows the pieces are joined.
#include <gtest/gtest.h>

#include "app_process.h"
#include "http_client.h"

namespace qlm::test {
namespace {

// Far more than the grace after a bye: only a guard against a process that never ends.
constexpr double EXIT_GUARD_S = 120;

TEST(Lifetime, ByeThenSilenceEndsTheProcess) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  EXPECT_EQ(http(app.port(), "POST", "/api/bye", {{"X-Token", app.token()}}, "{}")->body,
            R"({"ok": true})");
  EXPECT_EQ(app.wait_exit(EXIT_GUARD_S), 0);
  EXPECT_FALSE(fs::exists(app.instance_file()));
}

TEST(Lifetime, RefusedRequestsAndStaticFilesAreNoSignOfLife) {
  TempDir data;
  AppProcess app(data.path(), {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  std::vector<std::pair<std::string, std::string>> auth{{"X-Token", app.token()}};
  // An authorised request before the bye does not hold it either.
  EXPECT_EQ(http(app.port(), "GET", "/api/nothing", auth)->status, 404);
  http(app.port(), "POST", "/api/bye", auth, "{}");
  http(app.port(), "GET", "/api/status", {{"X-Token", "wrong"}});
  http(app.port(), "GET", "/", {});
  EXPECT_EQ(app.wait_exit(EXIT_GUARD_S), 0);
}

}  // namespace
}  // namespace qlm::test
