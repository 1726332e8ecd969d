/*
 * Checks the access token from its making to its use. The first tests cover the length, alphabet
 * and freshness of generated tokens and the encoding beneath them. A table then runs host, header
 * and query combinations through parse_query and _authorized, and a last table checks that request
 * lines lose the token value before they are logged.
 */
#include "server/auth.h"

#include <gtest/gtest.h>

#include <set>

#include "server/request_log.h"
#include "server/token.h"

namespace qlm {
namespace {

TEST(Token, FormAndFreshness) {
  const std::string& t = TOKEN();
  EXPECT_EQ(t.size(), 22u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The same address on a second call shows that the token is made once and then kept for the
  // process.
  EXPECT_EQ(&TOKEN(), &t);
  // Unpadded base64 carries 6 bits per character: 8 bytes are 64 bits and need 11 characters.
  EXPECT_EQ(random_token(8).size(), 11u);
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) seen.insert(random_token(16));
  EXPECT_EQ(seen.size(), 100u);
}

TEST(Token, Base64UrlAlphabetAndPadding) {
  EXPECT_EQ(base64_url(""), "");
  EXPECT_EQ(base64_url("f"), "Zg");
  EXPECT_EQ(base64_url("fo"), "Zm8");
  EXPECT_EQ(base64_url("foo"), "Zm9v");
  // These 24 bits split into the values 62, 63, 62, 63, the two places where the URL alphabet
  // differs from plain base64.
  EXPECT_EQ(base64_url("\xfb\xff\xbf"), "-_-_");
}

TEST(Authorization, HostAndTokenRules) {
  const std::string tok = "abcdefghijklmnopqrstuv";
  struct Case {
    const char* host;
    const char* header;  // nullptr: no X-Token header
    const char* query;
    bool ok;
  };
  const Case cases[] = {
      {"127.0.0.1:8765", "abcdefghijklmnopqrstuv", "", true},
      {"localhost:8765", "abcdefghijklmnopqrstuv", "", true},
      {"localhost", nullptr, "t=abcdefghijklmnopqrstuv", true},
      {"127.0.0.1", "wrong", "t=abcdefghijklmnopqrstuv", true},
      {"127.0.0.1", "abcdefghijklmnopqrstuv", "t=wrong", true},
      {"127.0.0.1", nullptr, "t=abcdefghijklmnopqrstuv&t=wrong", true},
      {"127.0.0.1", nullptr, "t=wrong&t=abcdefghijklmnopqrstuv", false},
      {"127.0.0.1", nullptr, "t=", false},
      {"127.0.0.1", "", "", false},
      {"127.0.0.1", "abcdefghijklmnopqrstu", "", false},
      {"127.0.0.1", "abcdefghijklmnopqrstuvw", "", false},
      {"LOCALHOST", "abcdefghijklmnopqrstuv", "", false},
      {"[::1]:8765", "abcdefghijklmnopqrstuv", "", false},
      {"", "abcdefghijklmnopqrstuv", "", false},
      {"evil.example", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1.evil", "abcdefghijklmnopqrstuv", "", false},
      {"localhost.", "abcdefghijklmnopqrstuv", "", false},
      {"localhost:80@evil.example", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1:8765:1", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1:", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1:+80", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1:65536", "abcdefghijklmnopqrstuv", "", false},
      {"127.0.0.1:000080", "abcdefghijklmnopqrstuv", "", false},
      {"localhost:65535", "abcdefghijklmnopqrstuv", "", true},
  };
  for (const auto& c : cases) {
    // Stays empty for nullptr, so a missing header and an empty one are separate cases.
    std::optional<std::string_view> header;
    if (c.header) header = c.header;
    EXPECT_EQ(_authorized(c.host, header, parse_query(c.query), tok), c.ok)
        << c.host << " | " << (c.header ? c.header : "(none)") << " | " << c.query;
  }
}

TEST(RequestLog, TokenIsMasked) {
  struct Case {
    const char* line;
    const char* masked;
  };
  // The parameter name is matched after decoding, so %74 counts as t, yet the line keeps its
  // original spelling. The name tt is left alone, and an empty value is masked too.
  const Case cases[] = {
      {"GET /api/status?t=SECRET HTTP/1.1", "GET /api/status?t=*** HTTP/1.1"},
      {"GET /v?a=1&t=SECRET&b=2 HTTP/1.1", "GET /v?a=1&t=***&b=2 HTTP/1.1"},
      {"GET /x?%74=SECRET HTTP/1.1", "GET /x?%74=*** HTTP/1.1"},
      {"GET /x?tt=1&t= HTTP/1.1", "GET /x?tt=1&t=*** HTTP/1.1"},
      {"GET / HTTP/1.1", "GET / HTTP/1.1"},
      {"GET /x?t=SECRET", "GET /x?t=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(mask_token(c.line), c.masked) << c.line;
}

}  // namespace
}  // namespace qlm
