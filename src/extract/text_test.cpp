/*
 * Checks how bytes become text and text becomes blocks. The decoding, block and dispatch tests
 * write exact bytes to a temporary file and read it back through read_text, ext_text or extract,
 * while split_lines and _paragraph_doc are called directly on strings.
 */
#include <gtest/gtest.h>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {

TEST(ReadText, Decodings) {
  struct Case {
    const char* label;
    std::string bytes;
    std::string text;
  };
  // A byte order mark settles the encoding: after a UTF-8 mark a stray FF becomes U+FFFD, not the
  // Windows-1252 letter. Without a mark, invalid UTF-8 is read as Windows-1252, so 80 gives the
  // euro sign. Literals are split where a following letter such as "a" would be taken into the hex
  // escape.
  const Case cases[] = {
      {"utf8 bom", "\xEF\xBB\xBFh\xC3\xA9", "h\xC3\xA9"},
      {"utf16le bom", std::string("\xFF\xFEh\0\xE9\0", 6), "h\xC3\xA9"},
      {"utf16be bom", std::string("\xFE\xFF\0h\0\xE9", 6), "h\xC3\xA9"},
      {"plain utf8", "caf\xC3\xA9", "caf\xC3\xA9"},
      {"cp1252", "caf\xE9 \x80", "caf\xC3\xA9 \xE2\x82\xAC"},
      {"cp1252 undefined", "a\x81\x8D\x8F\x90\x9D",
       "a\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"bom with bad tail",
       "\xEF\xBB\xBF"
       "a\xFF",
       "a\xEF\xBF\xBD"},
  };
  test::TempDir tmp;
  for (const auto& c : cases) {
    test::write_file(tmp / "f", c.bytes);
    EXPECT_EQ(read_text(tmp / "f"), c.text) << c.label;
  }
  // UTF-16LE without a mark, non-ASCII inside: more than half the odd bytes are zero.
  std::string u16;
  // All 61 odd bytes end up zero, and E9 followed by zero is not valid UTF-8, unlike the
  // ASCII-only UTF-16 that ext_text reports as binary.
  for (int i = 0; i < 60; ++i) u16 += std::string("a\0", 2);
  u16 += std::string("\xE9\0", 2);
  test::write_file(tmp / "g", u16);
  EXPECT_EQ(read_text(tmp / "g"), std::string(60, 'a') + "\xC3\xA9");
  test::write_file(tmp / "h", "abcdef");
  EXPECT_EQ(read_text(tmp / "h", 3), "abc");
  EXPECT_THROW(read_text(tmp / "missing"), Error);
}

TEST(ExtText, LinesAndBlocks) {
  test::TempDir tmp;
  auto blocks = [&](const std::string& bytes) {
    test::write_file(tmp / "t.txt", bytes);
    return ext_text(tmp / "t.txt");
  };
  EXPECT_TRUE(blocks("").blocks.empty());
  EXPECT_FALSE(blocks("").notice);

  std::string text;
  for (int i = 1; i <= 41; ++i) text += "line " + std::to_string(i) + "\n";
  Doc d = blocks(text);
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(d.kind, "flow");
  EXPECT_EQ(d.blocks[1].text, "line 41");
  EXPECT_EQ(*d.blocks[1].html,
            "<pre class=\"code\" style=\"counter-reset: ln 40\"><span class=\"l\">line "
            "41\n</span></pre>");
  EXPECT_EQ(d.blocks[0].html->rfind("<pre class=\"code\" style=\"counter-reset: ln 0\">", 0), 0u);

  EXPECT_EQ(blocks("a\nb\n").blocks[0].text, "a\nb");
  // The last newline ends a line and opens no new one, so this is "a" and an empty line, joined by
  // one newline.
  EXPECT_EQ(blocks("a\n\n").blocks[0].text, "a\n");
  EXPECT_EQ(*blocks("x<&y").blocks[0].html,
            "<pre class=\"code\" style=\"counter-reset: ln 0\"><span "
            "class=\"l\">x&lt;&amp;y\n</span></pre>");
  EXPECT_EQ(blocks("ab\fcd").blocks[0].text, "ab\ncd");
  Doc bin = blocks(std::string("abc\0def", 7));
  EXPECT_TRUE(bin.blocks.empty());
  EXPECT_EQ(bin.notice.value_or(""), "Binary file");
  // ASCII-only UTF-16 without a mark is valid UTF-8 holding zeros.
  EXPECT_EQ(blocks(std::string("a\0b\0", 4)).notice.value_or(""), "Binary file");
}

TEST(ExtText, LineBreakSet) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // The last case is an ellipsis, E2 80 A6, which shares two bytes with the separators E2 80 A8
  // and E2 80 A9: only the third byte tells them apart.
  const Case cases[] = {
      {"a\r\nb\rc\nd", {"a", "b", "c", "d"}},
      {"a\x0b"
       "b\x1c"
       "c\x1d"
       "d\x1e"
       "e",
       {"a", "b", "c", "d", "e"}},
      {"a\xC2\x85"
       "b\xE2\x80\xA8"
       "c\xE2\x80\xA9"
       "d",
       {"a", "b", "c", "d"}},
      {"a\r\n", {"a"}},
      {"\n", {""}},
      {"", {}},
      {"\xE2\x80\xA6", {"\xE2\x80\xA6"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_lines(c.text), c.lines) << c.text;
}

TEST(ParagraphDoc, BlankLinesDropped) {
  Doc d = _paragraph_doc("one\n\n  two  \n \n", std::string("N"));
  ASSERT_EQ(d.blocks.size(), 2u);
  EXPECT_EQ(d.blocks[0].text, "one");
  EXPECT_EQ(d.blocks[1].text, "  two  ");
  EXPECT_EQ(*d.blocks[1].html, "<p>  two  </p>");
  EXPECT_EQ(d.notice.value_or(""), "N");
  EXPECT_EQ(_paragraph_doc("a\xC2\xA0\nb<").blocks.size(), 2u);
  EXPECT_EQ(*_paragraph_doc("a&b<c>").blocks[0].html, "<p>a&amp;b&lt;c&gt;</p>");
  // E3 80 80 is the ideographic space, so blank means Unicode white space, not just ASCII.
  EXPECT_TRUE(_paragraph_doc("\xE3\x80\x80\n\t").blocks.empty());
}

TEST(Extract, DispatchFallsBackToText) {
  test::TempDir tmp;
  test::write_file(tmp / "Makefile", "all:\n\techo hi\n");
  Doc d = extract(tmp / "Makefile");
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks[0].text, "all:\n\techo hi");
}

}  // namespace qlm
