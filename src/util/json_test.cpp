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
  const Case cases[] = {{1.0, "1.0"},   {0.1, "0.1"},         {0.12345, "0.12345"},
                        {1e-05, "1e-05"}, {1e16, "1e+16"},    {1765432100.25, "1765432100.25"},
                        {-2.5, "-2.5"}, {123456789.0, "123456789.0"}};
  for (const auto& c : cases) EXPECT_EQ(to_json(Json(c.v)), c.out) << c.v;
  for (const auto& c : cases) EXPECT_EQ(parse_json(c.out).get<double>(), c.v) << c.out;
}

TEST(Json, InvalidUtf8BecomesReplacement) {
  EXPECT_EQ(to_json(Json(std::string("a\xFF"))), R"("a\ufffd")");
  EXPECT_THROW(parse_json("{bad"), Error);
}

}  // namespace qlm
