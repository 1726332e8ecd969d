/*
 * Checks the request readers, largely through tables of inputs and expected values, with the input
 * attached to the failure message. Parameters come from parse_query and bodies from parse_body, so
 * the typed readers are exercised on values that went through real decoding. Where the kind of an
 * Error matters it is caught and compared; elsewhere EXPECT_THROW checks the type alone.
 */
#include "server/request.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace qlm {
namespace {

TEST(Request, SplitTargetKeepsPathAsReceived) {
  struct Case {
    const char* target;
    const char* path;
    const char* query;
  };
  // The "%20" row pins that the path is not decoded, and "/x#frag?a=1" that the fragment is cut
  // before the query is looked for.
  const Case cases[] = {
      {"/api/search?q=a", "/api/search", "q=a"},
      {"/my%20page.html", "/my%20page.html", ""},
      {"/x?a=1#frag", "/x", "a=1"},
      {"/x#frag?a=1", "/x", ""},
      {"/", "/", ""},
  };
  for (const auto& c : cases) {
    Target t = split_target(c.target);
    EXPECT_EQ(t.path, c.path) << c.target;
    EXPECT_EQ(t.query, c.query) << c.target;
  }
}

TEST(Request, QueryStringDecoding) {
  // Each piece is a case of its own: a two-byte UTF-8 letter with a "+", an empty value, a missing
  // "=", a repeated name, broken escapes, and an encoded name. "%74" is 7 * 16 + 4 = 116, the
  // letter "t".
  Params p = parse_query("q=caf%C3%A9+bar&empty=&noeq&t=&x=1&x=2&bad=%zz%4&%74=tok");
  EXPECT_EQ(p.at("q"), "caf\xC3\xA9 bar");
  EXPECT_EQ(p.count("empty"), 0u);
  EXPECT_EQ(p.count("noeq"), 0u);
  EXPECT_EQ(p.count("t"), 1u);  // only the encoded name carried a value
  EXPECT_EQ(p.at("t"), "tok");
  EXPECT_EQ(p.at("x"), "1");
  EXPECT_EQ(p.at("bad"), "%zz%4");
}

TEST(Request, IntegerParameters) {
  struct Case {
    const char* text;
    std::optional<long long> value;  // nothing: ValueError
  };
  // An empty `{}` marks text that must be refused. The row of twenty nines is well formed but
  // exceeds the range of long long.
  const Case cases[] = {{"12", 12},  {"-3", -3},    {" 7 ", 7},
                        {"+5", 5},   {"abc", {}},   {"1.5", {}},
                        {"", {}},    {"12abc", {}}, {"99999999999999999999", {}},
                        {"0x10", {}}};
  for (const auto& c : cases) {
    if (c.value) {
      EXPECT_EQ(parse_int(c.text, "n"), *c.value) << c.text;
    } else {
      try {
        parse_int(c.text, "n");
        // Reached only when nothing was thrown; it records the failure and lets the remaining rows
        // run.
        ADD_FAILURE() << "accepted " << c.text;
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), "ValueError") << c.text;
      }
    }
  }
  Params p = parse_query("limit=20&root=x");
  EXPECT_EQ(int_param(p, "limit", 300), 20);
  EXPECT_EQ(int_param(p, "words", 300), 300);
  EXPECT_FALSE(opt_int_param(p, "nothing"));
  // A parameter that is present but malformed must throw and not pass for an absent one.
  EXPECT_THROW(opt_int_param(p, "root"), Error);
  try {
    int_param(p, "id");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "KeyError");
  }
}

TEST(Request, PrefixFlagAndTypeLists) {
  struct FlagCase {
    const char* query;
    bool value;
  };
  // "prefix=" counts as true because parse_query drops the empty value, which leaves the flag
  // absent.
  const FlagCase flags[] = {{"", true},          {"prefix=1", true},     {"prefix=", true},
                            {"prefix=0", false}, {"prefix=true", false}, {"prefix=01", false}};
  for (const auto& c : flags)
    EXPECT_EQ(flag_param(parse_query(c.query), "prefix"), c.value) << c.query;

  using V = std::vector<std::string>;
  EXPECT_EQ(list_param(parse_query("types=pdf,,word"), "types"), (V{"pdf", "word"}));
  EXPECT_EQ(list_param(parse_query("types=,"), "types"), V{});
  EXPECT_EQ(list_param(parse_query(""), "types"), V{});
  // The encoded comma is decoded before the list is split, so it separates too.
  EXPECT_EQ(list_param(parse_query("types=pdf%2Cweb"), "types"), (V{"pdf", "web"}));
}

TEST(Request, BodyParsing) {
  EXPECT_EQ(parse_body(""), Json::object());
  EXPECT_EQ(parse_body("not json"), Json::object());
  EXPECT_EQ(parse_body("{\"a\": \"\xff\"}"), Json::object());  // not UTF-8
  EXPECT_EQ(parse_body("{\"a\": 1}")["a"], 1);
  // Valid JSON that is no map survives parsing; the error appears only when a field is read.
  Json list = parse_body("[1, 2]");
  EXPECT_TRUE(list.is_array());
  EXPECT_THROW(body_field(list, "id"), Error);
}

TEST(Request, BodyIntegers) {
  // -7.9 must give -7, which tells cutting toward zero from rounding down to -8. The text "1.5" is
  // refused although a fractional number is accepted.
  Json body = parse_body(R"({"a": 7, "b": 7.9, "c": -7.9, "d": "12", "e": "x1", "f": null,
                            "g": true, "h": "1.5", "i": " 3 "})");
  EXPECT_EQ(body_int(body, "a"), 7);
  EXPECT_EQ(body_int(body, "b"), 7);
  EXPECT_EQ(body_int(body, "c"), -7);
  EXPECT_EQ(body_int(body, "d"), 12);
  EXPECT_EQ(body_int(body, "i"), 3);
  EXPECT_EQ(body_int(body, "missing", 0), 0);
  for (const char* bad : {"e", "f", "g", "h", "missing"})
    EXPECT_THROW(body_int(body, bad), Error) << bad;
}

TEST(Request, BodyFlags) {
  // Truth depends on emptiness, not on meaning: the text "no" and the list [0] are both non-empty
  // and therefore true.
  Json body = parse_body(R"({"t1": true, "t2": 1, "t3": "no", "t4": [0], "t5": {"a": 1},
                            "f1": false, "f2": 0, "f3": "", "f4": [], "f5": {}, "f6": null,
                            "f7": 0.0})");
  for (const char* k : {"t1", "t2", "t3", "t4", "t5"}) EXPECT_TRUE(body_flag(body, k)) << k;
  for (const char* k : {"f1", "f2", "f3", "f4", "f5", "f6", "f7", "absent"})
    EXPECT_FALSE(body_flag(body, k)) << k;
}

}  // namespace
}  // namespace qlm
