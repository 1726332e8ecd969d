/*
 * Pins down the column conversions and the exact text and HTML of the sheet builder. Sheets are
 * written as literals and go through blocks_of, which gives each call a fresh budget, so no test
 * depends on what another has used up. The later tests cover the limits: rows per block, columns
 * shown, sheets without cells and a budget that runs out at chosen characters.
 */
#include "extract/sheet_blocks.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

std::vector<Block> blocks_of(const std::vector<Sheet>& sheets, long long budget = MAX_TEXT) {
  TextBudget b(budget);
  return _sheet_blocks(sheets, b);
}

TEST(SheetBlocks, ColumnLetters) {
  struct Case {
    int index;
    const char* letters;
  };
  // The pairs sit on both sides of each change in length, Z to AA and ZZ to AAA; 199 is the last
  // column the grid shows.
  constexpr Case CASES[] = {{0, "A"},   {25, "Z"},   {26, "AA"},  {51, "AZ"},
                            {52, "BA"}, {199, "GR"}, {701, "ZZ"}, {702, "AAA"}};
  for (const auto& c : CASES) {
    EXPECT_EQ(_col_letters(c.index), c.letters) << c.index;
    // The appended row number must not affect the index, so this also checks the way back from
    // letters.
    EXPECT_EQ(_col_index(std::string(c.letters) + "12"), c.index) << c.letters;
  }
}

TEST(SheetBlocks, ColumnIndexOfReferences) {
  struct Case {
    const char* ref;
    int index;
  };
  // XFD is 24 * 676 + 6 * 26 + 4 = 16384, so index 16383. "$A$1" gives -1 because the dollar sign
  // stops the reading before any letter.
  constexpr Case CASES[] = {{"A1", 0}, {"AA10", 26}, {"z9", 25},   {"aB3", 27},
                            {"", -1},  {"7", -1},    {"$A$1", -1}, {"XFD1048576", 16383}};
  for (const auto& c : CASES) EXPECT_EQ(_col_index(c.ref), c.index) << c.ref;
  // Absurdly long letter runs saturate instead of overflowing.
  EXPECT_GT(_col_index(std::string(40, 'Z') + "1"), 1000000);
}

TEST(SheetBlocks, ExactHtmlAndText) {
  // Row 2 has no cells and must vanish while row 5 keeps its number. The cell in column 2 makes
  // the grid three wide for both rows.
  Sheet s{"Q1 <draft>", {{1, {{0, "Name"}, {2, "a<b"}}}, {2, {}}, {5, {{1, "x\ny"}}}}};
  auto blocks = blocks_of({s});
  ASSERT_EQ(blocks.size(), 1u);
  // Each row has two tabs whether or not its cells are filled, and the line feed inside a value is
  // kept as it is.
  EXPECT_EQ(blocks[0].text, "Name\t\ta<b\n\tx\ny\t");
  EXPECT_EQ(*blocks[0].html,
            "<h3 class=\"sect\">Sheet: Q1 &lt;draft&gt;</h3><table class=\"grid sheet\">"
            "<tr><th></th><th>A</th><th>B</th><th>C</th></tr>"
            "<tr><th>1</th><td>Name</td><td></td><td>a&lt;b</td></tr>"
            "<tr><th>5</th><td></td><td>x\ny</td><td></td></tr></table>");
}

TEST(SheetBlocks, SixtyRowsPerBlockWithTitleOnlyOnTheFirst) {
  Sheet s{"S", {}};
  // Row numbers are twice the position, so a builder that counted rows itself would show 61
  // instead of 122 in the second block.
  for (int i = 1; i <= 61; ++i) s.rows.push_back({i * 2, {{0, "v" + std::to_string(i)}}});
  auto blocks = blocks_of({s});
  ASSERT_EQ(blocks.size(), 2u);
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // check.
  EXPECT_EQ(blocks[0].html->rfind("<h3 class=\"sect\">Sheet: S</h3><table class=\"grid sheet\">"
                                  "<tr><th></th><th>A</th></tr><tr><th>2</th>",
                                  0),
            0u);
  EXPECT_EQ(*blocks[1].html,
            "<table class=\"grid sheet\"><tr><th>122</th><td>v61</td></tr></table>");
  EXPECT_EQ(blocks[1].text, "v61");
  // Sixty rows are joined by 59 line feeds; none follows the last row of a block.
  EXPECT_EQ(std::count(blocks[0].text.begin(), blocks[0].text.end(), '\n'), 59);
}

TEST(SheetBlocks, ColumnsBeyondTwoHundredAreNotShown) {
  // Column 249 is not shown but widens the grid to its full 200 columns, which leaves a row of 199
  // tabs and no value.
  auto blocks = blocks_of({{"S", {{1, {{249, "far"}}}}}});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].text, std::string(199, '\t'));
  EXPECT_EQ(blocks[0].html->find("far"), std::string::npos);
  EXPECT_NE(blocks[0].html->find("<th>GR</th></tr>"), std::string::npos);
  EXPECT_EQ(blocks[0].html->find("<th>GS</th>"), std::string::npos);
}

TEST(SheetBlocks, EmptySheetsYieldNothing) {
  // The second sheet has rows but no cells in them, which must count as empty just like a sheet
  // without rows.
  auto blocks =
      blocks_of({{"empty", {}}, {"blank rows", {{1, {}}, {2, {}}}}, {"x", {{3, {{0, "v"}}}}}});
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].html->find("<h3 class=\"sect\">Sheet: x</h3>"), 0u);
}

TEST(SheetBlocks, TextBudgetEndsTheGridInStep) {
  const std::vector<Sheet> sheets = {{"S", {{1, {{0, "ab"}, {1, "c<d"}}}, {2, {{1, "ef"}}}}},
                                     {"T", {{1, {{0, "gh"}}}}}};
  struct Case {
    long long budget;
    std::string text, html_tail;
  };
  // Full text: "ab\tc<d\n\tef" (10 characters), then sheet T: "gh".
  const Case CASES[] = {
      {4, "ab\tc", "<tr><th>1</th><td>ab</td><td>c</td></tr></table>"},
      {6, "ab\tc<d", "<tr><th>1</th><td>ab</td><td>c&lt;d</td></tr></table>"},
      {7, "ab\tc<d\n", "<td>c&lt;d</td></tr></table>"},
      {8, "ab\tc<d\n\t", "<tr><th>2</th><td></td></tr></table>"},
      {9, "ab\tc<d\n\te", "<tr><th>2</th><td></td><td>e</td></tr></table>"},
      {10, "ab\tc<d\n\tef", "<tr><th>2</th><td></td><td>ef</td></tr></table>"},
  };
  // The budgets stop inside a value, at the end of one, on the line feed, on a tab, and at the
  // very end of the sheet.
  for (const auto& c : CASES) {
    auto blocks = blocks_of(sheets, c.budget);
    // Even at 10, where sheet S fits completely, nothing is left for T, so not even its heading
    // may appear.
    ASSERT_EQ(blocks.size(), 1u) << c.budget;  // sheet T never starts
    EXPECT_EQ(blocks[0].text, c.text) << c.budget;
    const std::string& html = *blocks[0].html;
    // The smaller length keeps the subtraction from wrapping when the HTML is shorter than the
    // expected tail; the comparison then fails normally.
    EXPECT_EQ(html.substr(html.size() - std::min(html.size(), c.html_tail.size())), c.html_tail)
        << c.budget;
  }
  // One character beyond sheet S starts T and cuts "gh" to "g".
  EXPECT_EQ(blocks_of(sheets, 11).back().text, "g");
  // A budget of zero is spent before the first sheet, so there is no block at all rather than an
  // empty one.
  EXPECT_TRUE(blocks_of(sheets, 0).empty());
}

}  // namespace
}  // namespace qlm
