/*
 * Pins down the exact text the JSON writers produce and the rules by which values are read back.
 * Tables of cases drive most checks, with the input streamed into the failure message so that a
 * broken row can be told apart. Several expectations are complete error texts, so rewording a
 * message in the code under test breaks them.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace qlm {

TEST(Json, FormAndEscapes) {
  Json j;
  j["b"] = 1;
  j["a"] = Json::array({true, nullptr, "x"});
  j["caf\xC3\xA9"] = "\xF0\x9F\x98\x80 \"q\"\n";
  EXPECT_EQ(to_json(j),
            R"({"b": 1, "a": [true, null, "x"], "caf\u00e9": "\ud83d\ude00 \"q\"\n"})");
  EXPECT_EQ(to_json_compact(Json::array({1, "y"})), R"([1,"y"])");
  EXPECT_EQ(to_json(Json::object()), "{}");
}

TEST(Json, Doubles) {
  struct Case {
    double v;
    const char* out;
  };
  // The rows sit around the switch of notation: 1e16 is the first power of ten to keep its
  // exponent, and 1e-05 is below the lower bound of 1e-4.
  const Case cases[] = {{1.0, "1.0"},   {0.1, "0.1"},         {0.12345, "0.12345"},
                        {1e-05, "1e-05"}, {1e16, "1e+16"},    {1765432100.25, "1765432100.25"},
                        {-2.5, "-2.5"}, {123456789.0, "123456789.0"}};
  for (const auto& c : cases) EXPECT_EQ(to_json(Json(c.v)), c.out) << c.v;
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.out).get<double>(), c.v) << c.out;
}

TEST(Json, InvalidUtf8BecomesReplacement) {
  // The byte 0xFF can't occur in valid UTF-8.
  EXPECT_EQ(to_json(Json(std::string("a\xFF"))), R"("a\ufffd")");
  EXPECT_THROW(parse_json("{bad"), Error);
}

}  // namespace qlm

namespace qlm {

TEST(Json, NestingIsBoundedBeforeParsing) {
  // Gives n opening and n closing brackets, so the depth is exactly n; 64 passes and 65 is
  // refused.
  auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_NO_THROW(parse_json(nested(MAX_JSON_DEPTH)));
  EXPECT_THROW(parse_json(nested(MAX_JSON_DEPTH + 1)), Error);
  EXPECT_THROW(parse_json(nested(100000)), Error);  // would overflow the stack of a reader
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(parse_json("{\"a\": \"" + std::string(1000, '[') + "\\\"]\"}")["a"].get<std::string>().size(), 1002u);
}

TEST(Json, OneTruthTestAndOneWholeNumberRule) {
  for (const char* t : {"false", "0", "0.0", "\"\"", "[]", "{}", "null"})
    EXPECT_FALSE(truthy(parse_json(t))) << t;
  for (const char* t : {"true", "1", "-0.5", "\"0\"", "\"false\"", "[0]", "{\"a\": 0}"})
    EXPECT_TRUE(truthy(parse_json(t))) << t;
  struct Case {
    const char* json;
    long long value;  // when no error
    const char* error;
  };
  // A number with a fraction is cut, but the text '4.5' is refused.
  const Case cases[] = {
      {"10", 10, nullptr},
      {"-3.9", -3, nullptr},
      {"\" +42 \"", 42, nullptr},
      {"\"4.5\"", 0, "ValueError: invalid integer for n: '4.5'"},
      {"\"\"", 0, "ValueError: invalid integer for n: ''"},
      {"1e300", 0, "ValueError: integer out of range for n"},
      {"18446744073709551615", 0, "ValueError: integer out of range for n"},
      {"true", 0, "TypeError: n must be an integer"},
      {"[1]", 0, "TypeError: n must be an integer"},
  };
  for (const auto& c : cases) {
    try {
      EXPECT_EQ(whole_number(parse_json(c.json), "n"), c.value) << c.json;
      // Reached only when nothing was thrown, so a row that expects an error fails here.
      EXPECT_EQ(c.error, nullptr) << c.json;
    } catch (const Error& e) {
      // Ends the test on an unexpected error, before the null pointer could be compared as text
      // below.
      ASSERT_NE(c.error, nullptr) << c.json << ": " << e.what();
      EXPECT_EQ(error_text(e), c.error) << c.json;
    }
  }
}

}  // namespace qlm
