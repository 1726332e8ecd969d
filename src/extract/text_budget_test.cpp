#include "extract/text_budget.h"

#include <gtest/gtest.h>

#include "util/utf8.h"

namespace qlm {
namespace {

TEST(TextBudget, TakeCutsBetweenCharacters) {
  struct Case {
    long long budget;
    std::string_view text;
    size_t kept;     // bytes of the text that fit
    long long left;  // characters left afterwards
  };
  // "é" is two bytes, "€" three and "𝄞" four: a cut never splits one.
  constexpr Case CASES[] = {
      {5, "abc", 3, 2},  {3, "abc", 3, 0}, {2, "abc", 2, 0},
      {0, "abc", 0, 0},  {2, "é€𝄞", 5, 0}, {1, "é€𝄞", 2, 0},
      {3, "é€𝄞x", 9, 0}, {4, "", 0, 4},    {2, "a\xCC\x81z", 3, 0},
  };
  for (const auto& c : CASES) {
    TextBudget b(c.budget);
    EXPECT_EQ(b.take(c.text), c.kept) << c.budget << " " << c.text;
    EXPECT_EQ(b.left(), c.left) << c.budget << " " << c.text;
    EXPECT_EQ(b.spent(), c.left == 0) << c.budget << " " << c.text;
  }
}

std::vector<std::string> texts(const Doc& d) {
  std::vector<std::string> out;
  for (const auto& b : d.blocks) out.push_back(b.text);
  return out;
}

TEST(TextBudget, CutRuleOverADocument) {
  const Doc doc{.kind = "flow",
                .blocks = {{"one", "<h1>one</h1>"},
                           {"", "<img src=\"x\">"},
                           {"two <b>\nthree", "<p><i>two</i>...</p>"},
                           {"four", "<p>four</p>"},
                           {"", "<h3 class=\"sect\">Footnotes</h3>"}}};
  struct Case {
    long long budget;
    std::vector<std::string> texts;
    std::string last_html;
  };
  const Case CASES[] = {
      // Within the limit nothing changes; reaching it ends the document.
      {100, {"one", "", "two <b>\nthree", "four", ""}, "<h3 class=\"sect\">Footnotes</h3>"},
      {20, {"one", "", "two <b>\nthree", "four"}, "<p>four</p>"},
      // The block that crosses is cut and shows its text alone; nothing follows it.
      {9, {"one", "", "two <b"}, "<p>two &lt;b</p>"},
      {10, {"one", "", "two <b>"}, "<p>two &lt;b&gt;</p>"},
      {12, {"one", "", "two <b>\nt"}, "<p>two &lt;b&gt;<br>t</p>"},
      {19, {"one", "", "two <b>\nthree", "fou"}, "<p>fou</p>"},
      // A block that reaches the limit exactly is the last, even before empty ones.
      {16, {"one", "", "two <b>\nthree"}, "<p><i>two</i>...</p>"},
      {3, {"one"}, "<h1>one</h1>"},
      {0, {}, ""},
  };
  for (const auto& c : CASES) {
    Doc d = doc;
    bound_text(d, c.budget);
    EXPECT_EQ(texts(d), c.texts) << c.budget;
    if (!d.blocks.empty()) {
      EXPECT_EQ(d.blocks.back().html, c.last_html) << c.budget;
    }
  }

  // Blocks without HTML (pages) stay without it when cut.
  Doc paged{.kind = "paged", .blocks = {{"page one", std::nullopt}, {"page two", std::nullopt}}};
  bound_text(paged, 12);
  EXPECT_EQ(texts(paged), (std::vector<std::string>{"page one", "page"}));
  EXPECT_FALSE(paged.blocks[1].html);
}

TEST(TextBudget, AddStopsOnceSpent) {
  TextBudget b(5);
  std::vector<Block> blocks;
  EXPECT_TRUE(b.add(blocks, {"ab", "<p>ab</p>"}));
  EXPECT_FALSE(b.add(blocks, {"cdefg", "<p>cdefg</p>"}));
  EXPECT_FALSE(b.add(blocks, {"", "<p></p>"}));
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[1].text, "cde");
  EXPECT_EQ(utf8_length(blocks[0].text) + utf8_length(blocks[1].text), 5u);
}

}  // namespace
}  // namespace qlm
