#include "util/regex.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
  int seen = 0;
  EXPECT_EQ(re.for_each(subject, [&](const RegexMatch&) { return ++seen, true; }), ScanEnd::Limit);
  EXPECT_EQ(seen, 0);
  RegexGroups groups(re);
  EXPECT_FALSE(re.search(subject, 0, groups));
  EXPECT_TRUE(groups.limit_hit());
  // A scan that ends normally, or that its callback stops, says so.
  EXPECT_EQ(re.for_each("aa", [](const RegexMatch&) { return true; }), ScanEnd::Finished);
  EXPECT_EQ(re.for_each("aa", [](const RegexMatch&) { return false; }), ScanEnd::Stopped);
  EXPECT_TRUE(re.search("aa", 0, groups));
  EXPECT_FALSE(groups.limit_hit());
}

TEST(Regex, PatternsBoundedByTheirSubjectHaveNoStepLimit) {
  // A lazy scan across a long element costs more steps than the limit allows.
  std::string subject = "<s>" + std::string(5'000'000, 'x') + "</s>";
  const std::string pattern = "<(s)>.*?</\\1>";
  Regex stepped(pattern, RegexOptions{.dot_all = true});
  Regex bounded(pattern, RegexOptions{.dot_all = true, .bounded_by_subject = true});
  EXPECT_EQ(stepped.for_each(subject, [](const RegexMatch&) { return true; }), ScanEnd::Limit);
  auto ms = bounded.find_all(subject);
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].end, subject.size());
}

// One attempt of `pattern` on `subject`: by match_at at `offset` or by search from it.
struct AttemptCase {
  std::string_view pattern;
  RegexOptions options;
  std::string_view subject;
  size_t offset;
  bool anchored_call;
  std::optional<RegexSpan> whole;  // nullopt: no match
};

TEST(Regex, MatchAtAndSearch) {
  const AttemptCase cases[] = {
      {"ab", {.anchored = true}, "xxab", 2, true, RegexSpan{2, 4}},
      {"ab", {.anchored = true}, "xxab", 1, true, std::nullopt},
      {"ab", {.anchored = true}, "xxab", 1, false, std::nullopt},  // anchored even in a search
      {"b+", {}, "abb", 0, true, std::nullopt},  // match_at anchors an unanchored pattern
      {"b+", {}, "abb", 1, true, RegexSpan{1, 3}},
      {"b+", {}, "abb", 0, false, RegexSpan{1, 3}},
      {"b*", {}, "abb", 0, true, RegexSpan{0, 0}},  // single attempts may match empty text
      {"b", {}, "abb", 4, false, std::nullopt},     // past the end
      {"B", {.caseless = true, .anchored = true}, "ab", 1, true, RegexSpan{1, 2}},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.options);
    RegexGroups groups(re);
    bool found = c.anchored_call ? re.match_at(c.subject, c.offset, groups)
                                 : re.search(c.subject, c.offset, groups);
    std::string label = std::string(c.pattern) + " on " + std::string(c.subject) + " at " +
                        std::to_string(c.offset);
    ASSERT_EQ(found, c.whole.has_value()) << label;
    if (!found) {
      EXPECT_FALSE(groups.span(0)) << label;
      EXPECT_FALSE(groups.limit_hit()) << label;
      continue;
    }
    EXPECT_EQ(groups.span(0)->start, c.whole->start) << label;
    EXPECT_EQ(groups.span(0)->end, c.whole->end) << label;
  }
}

TEST(Regex, AnchoredScansGiveAdjacentMatchesUntilTheFirstGap) {
  Regex re("[a-z]+|[0-9]+", RegexOptions{.anchored = true});
  auto ms = re.find_all("ab12 cd");
  ASSERT_EQ(ms.size(), 2u);
  EXPECT_EQ(ms[1].start, 2u);
  EXPECT_EQ(ms[1].end, 4u);
  EXPECT_TRUE(re.find_all(" ab").empty());
}

TEST(Regex, GroupsTellUnsetFromEmpty) {
  Regex re("(a)|(b)(c)?(x*)");
  RegexGroups groups(re);
  ASSERT_TRUE(re.search("zbd", 0, groups));
  EXPECT_EQ(groups.group(0), "b");
  EXPECT_FALSE(groups.group(1));  // in the other alternative
  EXPECT_EQ(groups.span(2)->start, 1u);
  EXPECT_EQ(groups.span(2)->end, 2u);
  EXPECT_FALSE(groups.group(3));   // optional, not taken
  EXPECT_EQ(groups.group(4), "");  // taken, matching nothing
  EXPECT_FALSE(groups.group(5));   // no such group
  // A later attempt replaces the groups; a failed one leaves none.
  ASSERT_TRUE(re.search("zbd a", 2, groups));
  EXPECT_EQ(groups.group(1), "a");
  EXPECT_FALSE(groups.group(2));
  EXPECT_FALSE(re.search("zzz", 0, groups));
  EXPECT_FALSE(groups.group(0));
  EXPECT_THROW(Regex("b").search("b", 0, groups), Error);  // made for another pattern
}

TEST(Regex, ByteModeMatchesAnyBytes) {
  const std::string subject("a\xff\xff\xc3\x62\xc3\xa9");  // \x62 is "b"
  // UTF mode never matches inside invalid sequences; byte mode sees one character per byte.
  EXPECT_TRUE(Regex("a.").find_all(subject).empty());
  EXPECT_EQ(Regex("a.", RegexOptions{.bytes = true}).find_all(subject).size(), 1u);
  auto ms = Regex("\\xff+|\\xc3.", RegexOptions{.bytes = true}).find_all(subject);
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_EQ(ms[0].start, 1u);
  EXPECT_EQ(ms[0].end, 3u);
  EXPECT_EQ(ms[1].end, 5u);       // \xc3 and "b"
  EXPECT_EQ(ms[2].start, 5u);     // the two bytes of "é"
  EXPECT_EQ(ms[2].cp_start, 5u);  // positions count bytes
  EXPECT_EQ(ms[2].cp_end, 7u);
  // Without UTF, case folding and classes cover single bytes only.
  EXPECT_TRUE(Regex("\xc3\xa9", RegexOptions{.caseless = true, .bytes = true})
                  .find_all("\xc3\x89")
                  .empty());
  EXPECT_EQ(Regex("a.z", RegexOptions{.caseless = true, .bytes = true}).find_all("A\x80Z").size(),
            1u);
}

}  // namespace
}  // namespace qlm
