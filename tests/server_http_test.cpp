// The real binary's HTTP surface: static files and their confinement, access rules, request log.
#include <gtest/gtest.h>

#include "app_process.h"
#include "http_client.h"
#include "running_app.h"

namespace qlm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using Running = RunningApp;

TEST(Http, StaticFilesAndTheirConfinement) {
  Running r;
  auto index = http(r.port(), "GET", "/");
  ASSERT_TRUE(index);
  EXPECT_EQ(index->status, 200);
  EXPECT_EQ(index->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index->header("Cache-Control"), "no-store");
  // Compared byte for byte with the page in the source tree, so the server must neither rewrite
  // the page nor add to it.
  EXPECT_EQ(index->body, read_file(source_dir() / "static" / "index.html"));
  // A dot-dot that stays inside the static folder is resolved and served; only a path that leaves
  // the folder is refused below.
  EXPECT_EQ(http(r.port(), "GET", "/a/../index.html")->body, index->body);
  auto js = http(r.port(), "GET", "/app.js");
  EXPECT_EQ(js->header("Content-Type"), "text/javascript; charset=utf-8");

  // Files beside the static folder exist, so a traversal that escaped would find them.
  fs::path outside = binary_path().parent_path() / "CMakeCache.txt";
  ASSERT_TRUE(fs::exists(outside));
  for (const char* path :
       {"/../CMakeCache.txt", "/static/../../CMakeCache.txt", "/..%2fCMakeCache.txt",
        "/%2e%2e/CMakeCache.txt", "//etc/passwd", "/./../CMakeCache.txt", "/nothing.html",
        "/app.js/", "/index.html?x=/../CMakeCache.txt"}) {
    auto a = http(r.port(), "GET", path);
    ASSERT_TRUE(a) << path;
    if (std::string(path).find('?') != std::string::npos) {
      EXPECT_EQ(a->body, index->body) << path;  // the query is not part of the path
      continue;
    }
    // A path that leaves the folder gets exactly the answer of /nothing.html, so the reply does
    // not tell a client whether something exists outside.
    EXPECT_EQ(a->status, 404) << path;
    EXPECT_EQ(a->body, "not found") << path;
    EXPECT_EQ(a->header("Content-Type"), "text/plain") << path;
  }
}

TEST(Http, AccessRules) {
  Running r;
  const std::string tok = r.app->token();
  struct Case {
    const char* name;
    Headers headers;
    std::string target;
    int status;
  };
  // The header or the t parameter is enough by itself, so a wrong header beside a right query
  // still gives 200. The prefix case drops the last of the token's 22 characters. A host is
  // matched as written: localhost passes with a port that need not be the server's, while
  // LOCALHOST and [::1] get 403 even with the right token.
  const Case cases[] = {
      {"no token", {}, "/api/status", 403},
      {"header token", {{"X-Token", tok}}, "/api/status", 200},
      {"header name in other case", {{"x-token", tok}}, "/api/status", 200},
      {"query token", {}, "/api/status?t=" + tok, 200},
      {"wrong header, right query", {{"X-Token", "nope"}}, "/api/status?t=" + tok, 200},
      {"empty t", {}, "/api/status?t=", 403},
      {"token prefix", {{"X-Token", tok.substr(0, 21)}}, "/api/status", 403},
      {"localhost", {{"Host", "localhost:8765"}, {"X-Token", tok}}, "/api/status", 200},
      {"LOCALHOST", {{"Host", "LOCALHOST"}, {"X-Token", tok}}, "/api/status", 403},
      {"ipv6 host",
       {{"Host", "[::1]:" + std::to_string(r.port())}, {"X-Token", tok}},
       "/api/status",
       403},
      {"foreign host", {{"Host", "attacker.example"}, {"X-Token", tok}}, "/api/status", 403},
      {"static needs nothing", {{"Host", "attacker.example"}}, "/", 200},
  };
  for (const auto& c : cases) {
    auto a = http(r.port(), "GET", c.target, c.headers);
    ASSERT_TRUE(a) << c.name;
    EXPECT_EQ(a->status, c.status) << c.name;
    // The body is the same whether the host or the token was at fault.
    if (c.status == 403) {
      EXPECT_EQ(a->body, R"({"error": "forbidden"})") << c.name;
    }
  }
  // No Host header at all (allowed in HTTP/1.0) fails the host test.
  HttpConn conn(r.port());
  // Written by hand on a raw connection. The token is right, so the 403 can only come from the
  // missing host.
  conn.send("GET /api/status HTTP/1.0\r\nX-Token: " + tok + "\r\n\r\n");
  EXPECT_EQ(conn.read_response()->status, 403);
}

TEST(Http, RequestLogMasksTheToken) {
  Running quiet;
  http(quiet.port(), "GET", "/api/status?t=" + quiet.app->token());
  EXPECT_EQ(quiet.app->log().find("/api/status"), std::string::npos);

  Running r(std::map<std::string, std::string>{{"QLM_DEBUG", "1"}});
  const std::string tok = r.app->token();
  http(r.port(), "GET", "/api/status?q=1&t=" + tok);
  http(r.port(), "GET", "/api/status", {{"X-Token", "wrong"}});
  // This request goes last because its 501 line is the one waited for below: once it shows, the
  // lines of the two requests before it are expected in the same text.
  http(r.port(), "OPTIONS", "/");
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = r.app->log();
    return log.find("\"OPTIONS / HTTP/1.1\" 501 -") != std::string::npos;
  })) << log;
  // Only the value of t is replaced; the rest of the query, here q=1, stays readable in the log.
  EXPECT_NE(log.find("\"GET /api/status?q=1&t=*** HTTP/1.1\" 200 -\n"), std::string::npos) << log;
  EXPECT_NE(log.find("\"GET /api/status HTTP/1.1\" 403 -\n"), std::string::npos) << log;
  // The token shows only in the start-up line that carries the front-end URL.
  auto first = log.find(tok);
  // The search goes on one character after the first hit, so a second copy of the token in any
  // later line fails the test.
  EXPECT_EQ(log.find(tok, first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace qlm::test
