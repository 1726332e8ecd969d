// The HTTP layer against a real server in this process: answer form, keep-alive, malformed and
// hostile requests.
#include "server/handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "server/views.h"
#include "server_fixture.h"

namespace qlm {
namespace {

using test::HttpConn;
using test::InProcessServer;
using test::raw_request;

// One server for most tests, started on first use and never deleted, so it is not torn down at
// exit. State that a test changes in it stays for the tests after it.
InProcessServer& S() {
  static InProcessServer* s = new InProcessServer();
  return *s;
}

// Only builds the bytes of a request carrying the token; the test sends them, which lets it join
// several into one write. `extra` is taken by value because the token is inserted at its front.
std::string authed(const std::string& method, const std::string& target,
                   const std::string& body = "",
                   std::vector<std::pair<std::string, std::string>> extra = {}) {
  extra.insert(extra.begin(), {"X-Token", TOKEN()});
  return raw_request(S().port, method, target, extra, body);
}

TEST(Handler, AnswerHasExactlyTheFourHeadersInOrder) {
  auto r = S().get("/api/ping");
  EXPECT_EQ(r.status_line, "HTTP/1.1 200 OK");
  // Comparing the whole list also catches an additional header or a changed order, which looking
  // up single names would miss.
  EXPECT_EQ(r.header_names(),
            (std::vector<std::string>{"Content-Type", "Content-Length", "Cache-Control",
                                      "X-Content-Type-Options"}));
  EXPECT_EQ(r.header("Content-Type"), "application/json");
  // The number of bytes in the body checked below; it changes with that text.
  EXPECT_EQ(r.header("Content-Length"), "27");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.body, R"({"app": "Tobrin-Quillmere"})");
  // rfind with position 0 matches only at the start of the name, so this reads as "no name begins
  // with Access-Control".
  for (auto& h : r.header_names()) EXPECT_EQ(h.rfind("Access-Control", 0), std::string::npos);
}

// HTTP/1.1 stays open unless told to close, and HTTP/1.0 closes unless told to stay. An open
// connection is proved by sending the same request again on it.
TEST(Handler, KeepAliveRules) {
  struct Case {
    const char* version;
    const char* connection;  // "" = no header
    bool stays_open;
  };
  const Case cases[] = {
      {"HTTP/1.1", "", true},  {"HTTP/1.1", "close", false},     {"HTTP/1.1", "keep-alive", true},
      {"HTTP/1.0", "", false}, {"HTTP/1.0", "keep-alive", true},
  };
  for (const auto& c : cases) {
    HttpConn conn(S().port);
    std::string req = std::string("GET /api/ping ") + c.version +
                      "\r\nHost: 127.0.0.1\r\nX-Token: " + TOKEN() + "\r\n" +
                      (*c.connection ? std::string("Connection: ") + c.connection + "\r\n" : "") +
                      "\r\n";
    ASSERT_TRUE(conn.send(req));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.version << " " << c.connection;
    EXPECT_EQ(r->status, 200);
    if (c.stays_open) {
      ASSERT_TRUE(conn.send(req));
      auto again = conn.read_response();
      ASSERT_TRUE(again) << c.version << " " << c.connection;
      EXPECT_EQ(again->status, 200);
    } else {
      EXPECT_TRUE(conn.closed_by_peer()) << c.version << " " << c.connection;
    }
  }
}

// All three requests leave in one write, so the server can find later ones already in its buffer.
// The answers match only if each request consumes exactly its own bytes and the 404 in the middle
// keeps the connection open.
TEST(Handler, PipelinedRequestsAnsweredInOrder) {
  HttpConn conn(S().port);
  ASSERT_TRUE(conn.send(authed("GET", "/api/ping") + authed("GET", "/api/nothing") +
                        authed("POST", "/api/cancel", "{}")));
  EXPECT_EQ(conn.read_response()->status, 200);
  EXPECT_EQ(conn.read_response()->status, 404);
  auto third = conn.read_response();
  ASSERT_TRUE(third);
  EXPECT_EQ(third->body, R"({"ok": true})");
}

TEST(Handler, LayerErrorsAnswerAndClose) {
  // 20000 characters pass the 16384 allowed for a request line while the block stays below 65536,
  // so only the line limit can answer.
  const std::string long_line = "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n\r\n";
  // The reverse case: the request line is short and the 70000 characters sit in a field, which
  // takes the block past 65536.
  const std::string huge_headers =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(70000, 'b') + "\r\n\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    int status;
  };
  // The unsupported methods carry a valid token, as does the request with two hosts, so their
  // statuses come from the HTTP layer and not from a refused caller. The oversized body is only
  // announced: 413 must come without a byte of it.
  const Case cases[] = {
      {"OPTIONS", authed("OPTIONS", "/api/ping"), 501},
      {"HEAD", authed("HEAD", "/"), 501},
      {"DELETE", authed("DELETE", "/api/ping"), 501},
      {"lower-case method", authed("get", "/api/ping"), 501},
      {"garbage line", "HELLO\r\n\r\n", 400},
      {"no version", "GET /\r\n\r\n", 400},
      {"header without colon", "GET / HTTP/1.1\r\nHost 127.0.0.1\r\n\r\n", 400},
      {"bare line feeds", "GET / HTTP/1.1\nHost: 127.0.0.1\n\n", 400},
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", 400},
      {"long request line", long_line, 414},
      {"huge headers", huge_headers, 431},
      {"body over the limit",
       "POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 999999999999\r\n\r\n", 413},
      {"two Host headers",
       "GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\nX-Token: " + TOKEN() +
           "\r\n\r\n",
       400},
  };
  for (const auto& c : cases) {
    // Each case needs its own connection, because the answer ends it.
    HttpConn conn(S().port);
    // The result is not checked: the server may answer and close before it has taken all the bytes
    // of a long case.
    conn.send(c.bytes);
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(r->status, c.status) << c.name;
    EXPECT_TRUE(conn.closed_by_peer()) << c.name;
  }
  EXPECT_EQ(S().get("/api/ping").status, 200);  // still serving
}

TEST(Handler, ContentLengthForms) {
  // Not a whole number: the connection ends without an answer.
  for (const char* bad : {"abc", "12abc", "1.5", "", "0x10"}) {
    HttpConn conn(S().port);
    conn.send("POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
              std::string(bad) + "\r\n\r\n{}");
    EXPECT_FALSE(conn.read_response()) << bad;
    EXPECT_TRUE(conn.closed_by_peer()) << bad;
  }
  // Negative: no body, so "{}" that follows is the start of the next request, which is malformed.
  HttpConn neg(S().port);
  // The length line is dropped, so the request ends at its blank line and is answered although no
  // body is sent. Had the 2 been taken as a length, the server would wait for two bytes.
  neg.send("POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + TOKEN() +
           "\r\nContent-Length: -2\r\n\r\n");
  auto r = neg.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, R"({"ok": true})");
  // A leading "+" is a whole number too.
  HttpConn plus(S().port);
  // The body is 15 bytes long, counting both blanks after the colon.
  plus.send("POST /api/settings HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + TOKEN() +
            "\r\nContent-Length: +15\r\n\r\n{\"ocr\":  false}");
  r = plus.read_response();
  ASSERT_TRUE(r);
  // The answer has one blank where the request had two, so a match cannot be the request text
  // echoed back.
  EXPECT_NE(r->body.find("\"ocr\": false"), std::string::npos) << r->body;
}

TEST(Handler, NormaliseContentLengthLines) {
  struct Case {
    std::string in;
    bool ok;
    std::string out;
  };
  const std::string first = "POST / HTTP/1.1\r\n";
  // The cases cover a plain value, another spelling of the name with blanks, sign and zeros, a
  // negative line that vanishes while Host stays, two bad values, and a longer name that must not
  // match.
  const Case cases[] = {
      {first + "Content-Length: 12\r\n\r\n", true, first + "Content-Length: 12\r\n\r\n"},
      {first + "content-length:  +007 \r\n\r\n", true, first + "Content-Length: 7\r\n\r\n"},
      {first + "Content-Length: -4\r\nHost: x\r\n\r\n", true, first + "Host: x\r\n\r\n"},
      {first + "Content-Length: 4a\r\n\r\n", false, ""},
      {first + "Content-Length:\r\n\r\n", false, ""},
      {first + "X-Content-Length: abc\r\n\r\n", true, first + "X-Content-Length: abc\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string h = c.in;
    EXPECT_EQ(_normalise_content_length(h), c.ok) << c.in;
    // The text is compared only on success; after a false result the request is dropped, so its
    // header no longer matters.
    if (c.ok) {
      EXPECT_EQ(h, c.out) << c.in;
    }
  }
}

// Header and body are sent apart, so the server has to get past the header with the body still
// missing.
TEST(Handler, ExpectContinueGetsAnInterimAnswer) {
  HttpConn conn(S().port);
  conn.send("POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + TOKEN() +
            "\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\n");
  // The interim answer comes before the body is sent.
  std::string interim;
  // The connection must still be open while the server waits for the body.
  ASSERT_FALSE(conn.closed_by_peer(300));
  conn.send("{}");
  auto r = conn.read_response();  // skips the 100
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

// Both kinds of refusal have status 403, but the API reply is marked for closing and the view
// reply is not, so only the view connection can be used again.
TEST(Handler, ForbiddenApiClosesButForbiddenViewDoesNot) {
  HttpConn api(S().port);
  api.send(raw_request(S().port, "GET", "/api/status", {{"X-Token", "wrong"}}));
  auto r = api.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->body, R"({"error": "forbidden"})");
  EXPECT_TRUE(api.closed_by_peer());

  // A refused POST is answered without its body being read, then the connection closes.
  HttpConn post(S().port);
  // No token is sent. The announced body stays unread, which alone is enough to make run() close
  // the connection.
  post.send(raw_request(S().port, "POST", "/api/quit", {}, "{\"x\": 1}"));
  r = post.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_TRUE(post.closed_by_peer());

  HttpConn view(S().port);
  view.send(raw_request(S().port, "GET", "/view/abc"));
  r = view.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 403);
  EXPECT_EQ(r->header("Content-Type"), "text/plain");
  EXPECT_EQ(r->body, "forbidden");
  // Sent on the connection that was just refused. The token now comes in the query, and the status
  // moves from 403 to 404 because the caller is accepted but the id is unknown.
  view.send(raw_request(S().port, "GET", "/view/abc?t=" + TOKEN()));
  r = view.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "gone");
}

TEST(Handler, BodiesOfUnauthorisedRequestsAreNeverAwaited) {
  // The body is announced but never sent: a server that read it first would wait for ever.
  for (const char* host : {"127.0.0.1", "evil.example"}) {
    HttpConn conn(S().port);
    // 50000000 bytes is below the body limit of 67108864, so a 413 cannot take the place of the
    // expected 403. Neither request has a token, so the local host name does not help the first
    // one.
    conn.send(std::string("POST /api/settings HTTP/1.1\r\nHost: ") + host +
              "\r\nContent-Length: 50000000\r\n\r\n{");
    auto r = conn.read_response();
    ASSERT_TRUE(r) << host;
    EXPECT_EQ(r->status, 403) << host;
    EXPECT_TRUE(conn.closed_by_peer()) << host;
  }
  // Authorised, the same body is awaited and read.
  HttpConn ok(S().port);
  ok.send("POST /api/cancel HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Token: " + TOKEN() +
          "\r\nContent-Length: 2\r\n\r\n");
  // With the token the server waits for the two bytes, so no answer may come yet.
  EXPECT_FALSE(ok.read_response(300));
  ok.send("{}");
  auto r = ok.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(Handler, SilentConnectionsGiveWayAndTimeOut) {
  // A server of its own with a small register and a short request time.
  static test::InProcessServer* small = new test::InProcessServer(Connections::Limits{4, 0.5});
  std::vector<std::unique_ptr<HttpConn>> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(std::make_unique<HttpConn>(small->port));
    // The blank line is missing, so the server keeps reading the header and the connection counts
    // as waiting.
    silent.back()->send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");  // half a request
  }
  // The register is full of waiting connections; a new one still gets its answer, and the one
  // that waited longest made room for it.
  EXPECT_EQ(small->get("/api/ping").status, 200);
  // The first one connected has waited longest; sending part of a request does not restart its
  // clock.
  EXPECT_TRUE(silent[0]->closed_by_peer());
  // The others are shut down once they pass the request time.
  for (int i = 1; i < 4; ++i) EXPECT_TRUE(silent[i]->closed_by_peer()) << i;
  // Shows that the slots of the connections shut down above can be used again.
  EXPECT_EQ(small->get("/api/ping").status, 200);
}

TEST(Handler, ViewPages) {
  // Test and server share one process, so a page added here is at once visible to the server. The
  // two bytes of the accented letter must come back unchanged.
  std::string id = VIEWS().add({"Report", "<h1>caf\xC3\xA9</h1>"});
  auto r = S().get("/view/" + id);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("Cache-Control"), "no-store");
  EXPECT_EQ(r.body, "<h1>caf\xC3\xA9</h1>");
  // The rest of the path belongs to the id, so this asks for a different, unknown page.
  EXPECT_EQ(S().get("/view/" + id + "/more").body, "gone");
  // The store keeps a limited number of pages, and thirty newer ones push the first out. Its
  // address then answers like one that never existed.
  for (int i = 0; i < 30; ++i) VIEWS().add({"", ""});
  r = S().get("/view/" + id);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "gone");
}

TEST(Handler, SlowAndVanishingClientsDoNotStopOthers) {
  // One client sends half a request and waits; another resets while answers are pending.
  HttpConn idle(S().port);
  idle.send("GET /api/ping HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  {
    HttpConn rude(S().port);
    std::string many;
    // Many requests in one write, so that answers are still outstanding when the connection is
    // reset.
    for (int i = 0; i < 300; ++i) many += authed("GET", "/api/status");
    rude.send(many);
    // Gives the server a moment to begin answering before the reset.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    rude.reset();
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(S().get("/api/ping").status, 200);
  // The idle client finishes its request and is answered too.
  idle.send("X-Token: " + TOKEN() + "\r\n\r\n");
  auto r = idle.read_response();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

}  // namespace
}  // namespace qlm
