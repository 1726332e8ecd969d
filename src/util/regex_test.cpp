#include "util/regex.h"

#include <gtest/gtest.h>

#include <chrono>

#include "util/error.h"

namespace qlm {
namespace {

TEST(Regex, OffsetsInBytesAndCodePoints) {
  Regex re("[\\p{L}\\p{N}]+");
  auto ms = Regex("[\\p{L}]+").find_all("\xc3\xa9t\xc3\xa9 _ \xe4\xb8\xad");  // "été _ 中"
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].start, 0u);
  EXPECT_EQ(ms[0].end, 5u);
  EXPECT_EQ(ms[0].cp_end, 3u);
  EXPECT_EQ(ms[1].start, 8u);
  EXPECT_EQ(ms[1].cp_start, 6u);
  EXPECT_EQ(ms[1].cp_end, 7u);
}

TEST(Regex, CaselessUnicodeAndUnicodeClasses) {
  EXPECT_EQ(Regex("\xc3\xa9t\xc3\xa9", true).find_all("\xc3\x89T\xc3\x89").size(), 1u);
  EXPECT_TRUE(Regex("\xc3\xa9t\xc3\xa9").find_all("\xc3\x89T\xc3\x89").empty());
  EXPECT_EQ(Regex("\\s").find_all("\xe2\x80\x83").size(), 1u);  // em space under UCP
}

TEST(Regex, EmptyMatchesAreSkippedAndScanningResumesAfterEachMatch) {
  auto ms = Regex("a*").find_all("baab a");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].start, 1u);
  EXPECT_EQ(ms[0].end, 3u);
  EXPECT_EQ(ms[1].start, 5u);
  EXPECT_EQ(Regex("aa").find_all("aaaaa").size(), 2u);
  int seen = 0;
  Regex("a").for_each("aaaa", [&](const RegexMatch&) { return ++seen < 2; });
  EXPECT_EQ(seen, 2);
}

TEST(Regex, InvalidUtf8SubjectsDoNotFail) {
  auto ms = Regex("b[\\p{L}]+").find_all(std::string("\xff" "boat\xc3 bo\xe2\x82", 11));
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[0].start, 1u);
  EXPECT_EQ(ms[0].end, 5u);
}

TEST(Regex, BadPatternsThrowAValueError) {
  try {
    Regex("(unclosed");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "ValueError");
  }
}

TEST(Regex, RunawayPatternsStopAtTheLimit) {
  // Exponential backtracking: without a limit this would not end in any reasonable time.
  Regex re("(a|a)+$");
  std::string subject(60, 'a');
  subject += 'b';
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(re.find_all(subject).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qlm
