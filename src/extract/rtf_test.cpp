/*
 * Checks the conversion of RTF to plain text at two levels. The RtfToText tests pass literal
 * strings straight to rtf_to_text and compare the whole result, from single control words up to
 * groups nested 100000 deep. The ExtRtf tests go through files, written to a temporary directory
 * or taken from the source tree, and look at the blocks that ext_rtf or extract builds from the
 * text. Errors are told apart by the kind of the Error thrown, not by its message.
 */
#include "extract/rtf.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/readers.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

struct Case {
  std::string_view name, rtf, text;
};

TEST(RtfToText, Conversion) {
  const Case cases[] = {
      {"paragraphs", R"({\rtf1\ansi Hello\par World})", "Hello\nWorld"},
      {"blank after word eaten", R"({\rtf1 a\b0 bold\par  two})", "abold\n two"},
      {"font table dropped", R"({\rtf1{\fonttbl{\f0 Arial;}{\f1 Times;}}Body})", "Body"},
      {"star group dropped with nested groups", R"({\rtf1{\*\unknownword x{y}{\b z}}Body})",
       "Body"},
      {"field dropped with its result",
       R"({\rtf1 see {\field{\*\fldinst HYPERLINK "http://x"}{\fldrslt link}} here})", "see  here"},
      {"destinations compared with case", R"({\maccPr gone}{\maccpr kept})", "kept"},
      {"words compared with case", R"(a\PAR b\Tab c)", "abc"},
      {"specials", R"(\emdash\endash\bullet\lquote\rquote\ldblquote\rdblquote)",
       "\u2014\u2013\u2022\u2018\u2019\u201C\u201D"},
      {"spaces", R"(\emspace\enspace\qmspace\~)", "\u2003\u2002\u2005\u00A0"},
      {"table row", R"(a\cell b\cell\row c)", "a\tb\t\nc"},
      {"sect and page give an empty line", R"(a\sect b\page c\line d\tab e)", "a\n\nb\n\nc\nd\te"},
      {"escaped characters", R"(\{x\}\\)", "{x}\\"},
      {"other symbols do nothing", "a\\-b\\_c\\:d\\'zz", "abcdzz"},
      {"unicode with default skip", R"(\u8364?x)", "\u20ACx"},
      {"uc 2 drops two", R"(\uc2\u8364??x)", "\u20ACx"},
      {"uc 0 drops none", R"(\uc0\u8364?x)", "\u20AC?x"},
      {"uc without parameter is 1", R"(\uc3\uc\u8364?x)", "\u20ACx"},
      {"negative unicode", R"(\u-223?)", "\uFF21"},
      {"hex through windows-1252", R"(\'e9\'80\'81\'41)", "\u00E9\u20AC\uFFFDA"},
      {"hex after unicode is its fallback", R"(\u8364\'80x)", "\u20ACx"},
      {"line break keeps the pending skip", "\\u8364\r\n?x", "\u20ACx"},
      {"brace ends the pending skip", R"(\u8364{?})", "\u20AC?"},
      {"skip counts characters not bytes", "\\u8364\u00E9x", "\u20ACx"},
      {"uc restored at group end", R"({\uc0 \u65 ?}\u66 ?)", "A?B"},
      {"surrogate pair joined", R"(\u-10179?\u-8704?)", "\U0001F600"},
      {"high half alone", R"(\u55357?x)", "\uFFFDx"},
      {"low half alone", R"(\u-8704?x)", "\uFFFDx"},
      {"high half at end", R"(x\u55357?)", "x\uFFFD"},
      {"two high halves", R"(\u55357?\u55357?\u-8704?)", "\uFFFD\U0001F600"},
      {"stray closing brace ignored", R"(a}}b{\b c})", "abc"},
      {"non-ascii control symbol", "a\\\u00E9b", "ab"},
      {"literal non-ascii kept", "caf\u00E9 \u0093", "caf\u00E9 \u0093"},
      {"trailing backslash is literal", "a\\", "a\\"},
      {"word longer than 32 letters", "\\abcdefghijklmnopqrstuvwxyzabcdefghij", "ghij"},
      {"parameter longer than 10 digits", R"(\u00000000651z)", "Az"},
      {"u in a dropped group needs no parameter", R"({\*\x \u}ok)", "ok"},
      {"huge uc drops all that follows in the group", R"({\uc9999999999\u65 abc}d)", "Ad"},
      {"invalid utf-8 read as replacement",
       "a\xFF"
       "b",
       "a\uFFFDb"},
  };
  // EXPECT rather than ASSERT lets the remaining rows run after a failure, and the printed name
  // tells which row it was.
  for (const auto& c : cases) EXPECT_EQ(rtf_to_text(c.rtf), c.text) << c.name;
}

TEST(RtfToText, BadUnicodeParameterIsAnError) {
  // One missing parameter, then the nearest values outside the range on both sides: 1114112 is
  // 0x110000, one past the last code point, and -65537 + 65536 is still -1.
  const std::string_view bad[] = {R"(a\u b)", R"(\u1114112?)", R"(\u-65537?)"};
  for (auto rtf : bad) {
    try {
      rtf_to_text(rtf);
      // Reached only when nothing was thrown; without it a source that converts quietly would
      // pass.
      ADD_FAILURE() << rtf;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError") << rtf;
    }
  }
  // 1114111 is 0x10FFFF, the last code point, so the upper limit itself must still be accepted.
  EXPECT_EQ(rtf_to_text(R"(\u1114111?)"), "\U0010FFFF");
}

TEST(RtfToText, DeepAndUnterminatedNesting) {
  // Deep enough that a converter calling itself once per group would be likely to exhaust the
  // stack.
  const int depth = 100000;
  std::string deep = std::string(depth, '{') + "x" + std::string(depth, '}') + "y";
  EXPECT_EQ(rtf_to_text(deep), "xy");

  // Changing state at every level still unwinds level by level.
  std::string alternating;
  for (int i = 0; i < depth; ++i) alternating += i % 2 ? "{\\uc0 " : "{\\uc1 ";
  alternating += "\\u65 ?";
  for (int i = 0; i < depth; ++i) alternating += "}";
  // With all groups closed the default skip of 1 is back, so this "?" is dropped as the fallback
  // of "B".
  alternating += "\\u66 ?";
  EXPECT_EQ(rtf_to_text(alternating), "A?B");

  EXPECT_EQ(rtf_to_text(std::string(depth, '{') + "open"), "open");
  // A dropped group that never ends hides everything up to the end of the input, however deep the
  // text lies.
  EXPECT_EQ(rtf_to_text("{\\*\\x " + std::string(depth, '{') + "hidden"), "");
}

TEST(ExtRtf, RawBytesAreLatin1) {
  TempDir dir;
  // The same byte values appear raw and as hex escapes. Raw 0x93 is read as ISO-8859-1 and stays
  // the control character U+0093, while \'93 goes through windows-1252 and becomes a curly quote.
  write_file(dir / "a.rtf", "{\\rtf1 caf\xE9 \x93q\x94\\par\r\n\\'93q\\'94\\sect next}");
  Doc doc = ext_rtf(dir / "a.rtf");
  EXPECT_EQ(doc.kind, "flow");
  // The empty line that \sect leaves between the last two paragraphs makes no block of its own.
  // ASSERT stops here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(doc.blocks.size(), 3u);
  EXPECT_EQ(doc.blocks[0].text, "caf\u00E9 \u0093q\u0094");
  EXPECT_EQ(doc.blocks[1].text, "\u201Cq\u201D");
  EXPECT_EQ(doc.blocks[2].text, "next");
  EXPECT_EQ(*doc.blocks[2].html, "<p>next</p>");
  EXPECT_FALSE(doc.notice);
}

// Written by LibreOffice from tests/fixtures/odf/report.fodt (see tests/fixtures/rtf/make.sh).
TEST(ExtRtf, OfficeSuiteFile) {
  Doc doc = extract(test::source_dir() / "tests/fixtures/rtf/report.rtf");
  std::vector<std::string> texts;
  for (const auto& b : doc.blocks) texts.push_back(b.text);
  // A table row arrives as one text with a tab after each cell, the last included, because \cell
  // gives a tab and \row ends the line.
  const std::vector<std::string> want = {
      "Harbour report",
      "Caf\u00E9 prices rose by 5\u20AC in Ky\u014Dto \u65E5\u672C and \U0001F600 too.",
      "Gap   here\ttab",
      "second line",
      "Tide tables follow.",  // the footnote is left out
      "Visit  today.",        // a field loses its result along with its instruction
      "First item",
      "Second item",
      "Nested item",
      "Boat\tCrew\t",
      "Heron\t4\t",
      "Inside a section",
      "Closing",
      "The end.",
  };
  EXPECT_EQ(texts, want);
}

TEST(ExtRtf, Errors) {
  TempDir dir;
  try {
    ext_rtf(dir / "missing.rtf");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
  write_file(dir / "bad.rtf", "{\\rtf1 \\u?}");
  EXPECT_THROW(extract(dir / "bad.rtf"), Error);
}

}  // namespace
}  // namespace qlm
