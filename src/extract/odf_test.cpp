/*
 * Packs hand-written XML into small OpenDocument containers, reads them back with ext_odf and
 * compares the resulting blocks, text and HTML, with exact strings. Most tests supply only the
 * body content; a fixture class wraps it in the document element and writes the container into its
 * own temporary directory. The body kind passed along decides which path of the reader runs: text
 * walk, sheet builder or slide pages. Limit tests compute their expectations from MAX_TEXT,
 * MAX_ROWS and ROWS_PER_BLOCK, while their inputs are sized by hand to pass those limits. The last
 * tests read stored office files through extract() instead.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/limits.h"
#include "extract/readers.h"
#include "extract/sheet_blocks.h"
#include "test_support.h"
#include "util/error.h"
#include "zip_fixture.h"

namespace qlm {
namespace {

using test::TempDir;

// Each piece starts with a blank, so the whole can directly follow an element name. The reader
// matches elements by namespace URI, so without these bindings the prefixed elements of the test
// XML would not be recognised.
const char* const NAMESPACES =
    R"( xmlns:office="urn:oasis:names:tc:opendocument:xmlns:office:1.0")"
    R"( xmlns:text="urn:oasis:names:tc:opendocument:xmlns:text:1.0")"
    R"( xmlns:table="urn:oasis:names:tc:opendocument:xmlns:table:1.0")"
    R"( xmlns:draw="urn:oasis:names:tc:opendocument:xmlns:drawing:1.0")"
    R"( xmlns:presentation="urn:oasis:names:tc:opendocument:xmlns:presentation:1.0")"
    R"( xmlns:dc="http://purl.org/dc/elements/1.1/")";

// Writes an OpenDocument container whose content.xml holds `inner` inside office:{kind} and
// reads it back.
class Odf {
 public:
  // `kind` becomes the child of office:body whose local name ext_odf compares: "spreadsheet" goes
  // to the sheet builder, "presentation" and "drawing" to the page reader, any other name to the
  // text walk. `inner` is pasted in unescaped, so it must already be well-formed XML.
  Doc read(const std::string& inner, const std::string& kind = "text") {
    return read_content(std::string("<office:document-content") + NAMESPACES +
                        "><office:body><office:" + kind + ">" + inner + "</office:" + kind +
                        "></office:body></office:document-content>");
  }
  // Takes the entire content.xml, for tests that need a malformed document or a missing body. One
  // object can read several documents in turn; each call writes to the same path.
  Doc read_content(const std::string& content) {
    // The mimetype entry says "text" for spreadsheets and slides as well. That does no harm here,
    // because ext_odf opens only content.xml and takes the kind from the body's child.
    test::make_zip(path(), {{"mimetype", "application/vnd.oasis.opendocument.text"},
                            {"content.xml", content}});
    return ext_odf(path());
  }
  // The .odt extension serves every kind too, as ext_odf is called directly and does not look at
  // the file name.
  fs::path path() const { return dir_ / "doc.odt"; }

 private:
  TempDir dir_;
};

// Comparing the whole list checks the number and order of the blocks along with their text.
std::vector<std::string> texts(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) out.push_back(b.text);
  return out;
}

// The HTML of a block is optional. The placeholder makes an absent one show up as an ordinary
// mismatch, where dereferencing it would be undefined behaviour.
std::vector<std::string> htmls(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) out.push_back(b.html.value_or("(none)"));
  return out;
}

// The members are views that own nothing, so a case must be built from strings that outlive it;
// the tables below use string literals.
struct Case {
  std::string_view name, xml, text, html;
};

// The text document made of the case's body gives exactly one block with this text and HTML.
void check_one_block(const Case& c) {
  Odf odf;
  Doc doc = odf.read(std::string(c.xml));
  // A fatal assertion leaves only this helper. It keeps the next lines from indexing an empty
  // vector, and the caller's loop still goes on to the remaining cases.
  ASSERT_EQ(doc.blocks.size(), 1u) << c.name;
  EXPECT_EQ(doc.blocks[0].text, c.text) << c.name;
  // The left side is an optional string, so a block without HTML compares unequal and fails here.
  EXPECT_EQ(doc.blocks[0].html, std::string(c.html)) << c.name;
}

TEST(OdfText, ParagraphContent) {
  // A count of 0 or -2 adds nothing because the reader appends blanks only for a positive count.
  // Text after a note is a sibling of the note element, so skipping the note leaves it in place.
  // An annotation has no rule of its own and is entered like a span, which brings in the creator's
  // name. In the HTML, line feeds become <br> after escaping, so the tag itself stays intact, and
  // a line feed typed in the source is converted just like a line-break element.
  const Case cases[] = {
      {"counted blanks", R"(<text:p>a<text:s text:c="3"/>b</text:p>)", "a   b", "<p>a   b</p>"},
      {"one blank by default", R"(<text:p>a<text:s/>b</text:p>)", "a b", "<p>a b</p>"},
      {"zero and negative counts",
       R"(<text:p>a<text:s text:c="0"/>b<text:s text:c="-2"/>c</text:p>)", "abc", "<p>abc</p>"},
      {"tab and line break", R"(<text:p>a<text:tab/>b<text:line-break/>c</text:p>)", "a\tb\nc",
       "<p>a\tb<br>c</p>"},
      {"note left out, tail kept",
       R"(<text:p>Tide<text:note><text:note-citation>1</text:note-citation><text:note-body>)"
       R"(<text:p>secret</text:p></text:note-body></text:note> tables</text:p>)",
       "Tide tables", "<p>Tide tables</p>"},
      {"spans and tails", R"(<text:p>a <text:span>b<text:s/>c</text:span> d</text:p>)", "a b c d",
       "<p>a b c d</p>"},
      {"white space kept as written", "<text:p>  a \n  b </text:p>", "  a \n  b ",
       "<p>  a <br>  b </p>"},
      {"escaped", "<text:p>&lt;x&gt; &amp; \"q\"</text:p>", "<x> & \"q\"",
       "<p>&lt;x&gt; &amp; \"q\"</p>"},
      {"annotation text included",
       R"(<text:p>a<office:annotation><dc:creator>Ann</dc:creator><text:p>hm</text:p>)"
       R"(</office:annotation>b</text:p>)",
       "aAnnhmb", "<p>aAnnhmb</p>"},
      {"cdata", "<text:p>a<![CDATA[<b>]]></text:p>", "a<b>", "<p>a&lt;b&gt;</p>"},
  };
  for (const auto& c : cases) check_one_block(c);
}

TEST(OdfText, HeadingLevels) {
  // The HTML level is the outline level plus one, clamped to 1..6: a missing level counts as 1 and
  // gives h2, 7 gives 8 and so h6, -4 gives -3 and so h1. Unlike paragraphs, headings keep a raw
  // line feed in their HTML.
  const Case cases[] = {
      {"no level", "<text:h>T</text:h>", "T", "<h2>T</h2>"},
      {"level 2", R"(<text:h text:outline-level="2">T</text:h>)", "T", "<h3>T</h3>"},
      {"level 7", R"(<text:h text:outline-level="7">T</text:h>)", "T", "<h6>T</h6>"},
      {"level 0", R"(<text:h text:outline-level="0">T</text:h>)", "T", "<h1>T</h1>"},
      {"negative level", R"(<text:h text:outline-level="-4">T</text:h>)", "T", "<h1>T</h1>"},
      {"line break unconverted", "<text:h>a<text:line-break/>b</text:h>", "a\nb", "<h2>a\nb</h2>"},
  };
  for (const auto& c : cases) check_one_block(c);
}

TEST(OdfText, ListsTablesSectionsAndIndexes) {
  Odf odf;
  // Several parts must vanish: declarations and unknown elements have no branch in the walk, blank
  // paragraphs and the blank first table are dropped, and a list yields only its paragraphs, not
  // its heading. The table of contents is entered but its title is not, while the alphabetical
  // index is never entered, so its index body is not reached.
  Doc doc = odf.read(
      "<text:sequence-decls><text:sequence-decl text:name=\"Table\"/></text:sequence-decls>"
      "<text:p></text:p><text:p> </text:p>"
      "<text:list><text:list-item><text:p>one<text:line-break/>more</text:p>"
      "<text:list><text:list-item><text:h>list heading</text:h><text:p>nested</text:p>"
      "</text:list-item></text:list></text:list-item></text:list>"
      "<table:table><table:table-row><table:table-cell><text:p/></table:table-cell>"
      "</table:table-row></table:table>"
      "<table:table><table:table-header-rows><table:table-row>"
      "<table:table-cell><text:p>A</text:p><text:p>&amp;</text:p></table:table-cell>"
      "<table:covered-table-cell><text:p>hidden</text:p></table:covered-table-cell>"
      "<table:table-cell><table:table><table:table-row><table:table-cell><text:p>inner</text:p>"
      "</table:table-cell></table:table-row></table:table></table:table-cell>"
      "</table:table-row></table:table-header-rows>"
      "<table:table-row table:number-rows-repeated=\"5\"><table:table-cell "
      "table:number-columns-repeated=\"3\"><text:p>r</text:p></table:table-cell></table:table-row>"
      "</table:table>"
      "<text:section><text:section><text:p>deep</text:p></text:section></text:section>"
      "<text:table-of-content><text:index-title><text:p>Contents</text:p></text:index-title>"
      "<text:index-body><text:p>Chapter 1</text:p></text:index-body></text:table-of-content>"
      "<text:alphabetical-index><text:index-body><text:p>Entry</text:p></text:index-body>"
      "</text:alphabetical-index>"
      "<text:unknown><text:p>skipped</text:p></text:unknown>");
  // "inner" appears twice because rows are searched at any depth: once as text of the outer cell,
  // then again as the nested table's own row. The covered cell is left out, and repeat counts are
  // ignored in text tables, so "r" appears once.
  EXPECT_EQ(texts(doc), (std::vector<std::string>{"one\nmore", "nested", "A\n&\ninner\ninner\nr",
                                                  "deep", "Chapter 1"}));
  // The table's text joins all cells with line feeds, so the division into rows can be checked
  // only in the HTML.
  EXPECT_EQ(htmls(doc),
            (std::vector<std::string>{
                "<p class=\"li\">\u2022 one\nmore</p>", "<p class=\"li\">\u2022 nested</p>",
                "<table class=\"grid\"><tr><td>A\n&amp;</td><td>inner</td></tr>"
                "<tr><td>inner</td></tr><tr><td>r</td></tr></table>",
                "<p>deep</p>", "<p>Chapter 1</p>"}));
  EXPECT_EQ(doc.kind, "flow");
}

// The sheet's blocks as (text, html) after the title and header row.
std::string sheet_text(const std::string& rows) {
  // Returns only the block texts, joined with "|". None of the values used with it contains a bar,
  // so an expected string without one also states that there is a single block.
  Odf odf;
  Doc doc = odf.read("<table:table table:name=\"S\">" + rows + "</table:table>", "spreadsheet");
  std::string all;
  for (const auto& b : doc.blocks) all += (all.empty() ? "" : "|") + b.text;
  return all;
}

// A std::string, so that it can be joined with string literals on either side by +.
const std::string X = "<table:table-cell><text:p>x</text:p></table:table-cell>";

TEST(OdfSheet, RepeatedRowsAndColumns) {
  Odf odf;
  // The row numbers follow from the repeats: row 1 is the header, row 2 stands for 1000 rows and
  // moves the counter to 1001, the four empty rows move it to 1005, and the last row is 1006. Its
  // covered cell has no value but still takes column A, which puts the two copies of "<" in B and
  // C. The second table has no values and gives no block.
  Doc doc = odf.read(
      "<table:table table:name=\"Fish &amp; Co\"><table:table-header-rows>"
      "<table:table-row><table:table-cell><text:p>a</text:p><text:p>b</text:p></table:table-cell>"
      "</table:table-row></table:table-header-rows>"
      "<table:table-row table:number-rows-repeated=\"1000\">" +
          X +
          "</table:table-row>"
          "<table:table-row table:number-rows-repeated=\"4\"><table:table-cell/></table:table-row>"
          "<table:table-row><table:covered-table-cell/>"
          "<table:table-cell table:number-columns-repeated=\"2\"><text:p>&lt;</text:p>"
          "</table:table-cell></table:table-row>"
          "</table:table>"
          "<table:table><table:table-row><table:table-cell/></table:table-row></table:table>"
          "<table:table><table:table-row><table:table-cell><text:p>z</text:p></table:table-cell>"
          "<table:table-cell><text:p/><text:p/></table:table-cell></table:table-row></table:table>",
      "spreadsheet");
  ASSERT_EQ(doc.blocks.size(), 2u);
  // Every line is padded with tabs to the width of the sheet, here three columns, so the first two
  // rows end in two tabs.
  EXPECT_EQ(doc.blocks[0].text, "a\nb\t\t\nx\t\t\n\t<\t<");
  EXPECT_EQ(*doc.blocks[0].html,
            "<h3 class=\"sect\">Sheet: Fish &amp; Co</h3><table class=\"grid sheet\">"
            "<tr><th></th><th>A</th><th>B</th><th>C</th></tr>"
            "<tr><th>1</th><td>a\nb</td><td></td><td></td></tr>"
            "<tr><th>2</th><td>x</td><td></td><td></td></tr>"
            "<tr><th>1006</th><td></td><td>&lt;</td><td>&lt;</td></tr></table>");
  // A cell of two empty paragraphs holds a line feed: a value, though a blank one.
  EXPECT_EQ(doc.blocks[1].text, "z\t\n");
  // A table without a name attribute is titled "Sheet".
  EXPECT_NE(doc.blocks[1].html->find("Sheet: Sheet</h3>"), std::string::npos);
}

TEST(OdfSheet, ColumnCopiesAndCounters) {
  // 100 copies fill 50 columns; the next cell starts 100 columns on.
  std::string row =
      "<table:table-row><table:table-cell table:number-columns-repeated=\"100\">"
      "<text:p>v</text:p></table:table-cell>"
      "<table:table-cell><text:p>w</text:p></table:table-cell></table:table-row>";
  // The empty columns still contribute their tabs: "v" fills indexes 0 to 49, indexes 50 to 99 are
  // blank, and "w" stands at index 100.
  std::string want;
  for (int i = 0; i < 100; ++i) want += i < 50 ? "v\t" : "\t";
  EXPECT_EQ(sheet_text(row), want + "w");

  // A million copies of a row and of a cell: shown once, counters moved by the full count.
  std::string huge =
      "<table:table-row table:number-rows-repeated=\"1000000\">"
      "<table:table-cell table:number-columns-repeated=\"1000000\"><text:p>m</text:p>"
      "</table:table-cell><table:table-cell><text:p>far</text:p></table:table-cell>"
      "</table:table-row>";
  // The cell "far" has column index 1000000, beyond the columns shown. Its text is not kept, but
  // its presence widens each line to the full 200 columns; the copies of "m" alone would fill only
  // 50.
  Odf odf;
  Doc doc = odf.read("<table:table>" + huge + huge + huge + "</table:table>", "spreadsheet");
  ASSERT_EQ(doc.blocks.size(), 1u);
  std::string line;
  for (int i = 0; i < 200; ++i) line += std::string(i ? "\t" : "") + (i < 50 ? "m" : "");
  EXPECT_EQ(doc.blocks[0].text, line + "\n" + line + "\n" + line);
  const std::string& html = *doc.blocks[0].html;
  // Each row stands for a million: the first is number 1 and leaves the counter at 1000000, so the
  // next is 1000001 and the third 2000001.
  EXPECT_NE(html.find("<tr><th>1000001</th>"), std::string::npos);
  EXPECT_NE(html.find("<tr><th>2000001</th>"), std::string::npos);

  // Counts beyond any integer saturate instead of wrapping.
  EXPECT_EQ(sheet_text("<table:table-row table:number-rows-repeated=\"99999999999999999999\">" + X +
                       "</table:table-row><table:table-row>" + X + "</table:table-row>"),
            "x\nx");
}

TEST(OdfSheet, RowLimitPerTable) {
  std::string rows;
  // Five more rows with a value than the limit allows, each followed by an empty row. The k-th
  // value therefore sits in row 2k - 1.
  for (int i = 0; i < MAX_ROWS + 5; ++i)
    rows += "<table:table-row>" + X + "</table:table-row><table:table-row/>";
  Odf odf;
  Doc doc = odf.read("<table:table>" + rows + "</table:table><table:table>" + "<table:table-row>" +
                         X + "</table:table-row></table:table>",
                     "spreadsheet");
  // The last 1 is the block of the second table, which is read in full because the row limit
  // applies to each table separately. The other blocks belong to the first table.
  ASSERT_EQ(doc.blocks.size(), static_cast<size_t>(MAX_ROWS / ROWS_PER_BLOCK + 1 + 1));
  const Block& last_of_first = doc.blocks[doc.blocks.size() - 2];
  // Row counter 2 * MAX_ROWS - 1 is the 20000th row with a value; the empty rows count too.
  EXPECT_NE(last_of_first.html->find("<th>" + std::to_string(2 * MAX_ROWS - 1) + "</th>"),
            std::string::npos);
  // This would be the number of the next row with a value, the first one past the limit.
  EXPECT_EQ(last_of_first.html->find("<th>" + std::to_string(2 * MAX_ROWS + 1) + "</th>"),
            std::string::npos);
  EXPECT_NE(doc.blocks.back().html->find("Sheet: Sheet"), std::string::npos);
}

TEST(OdfPages, SlideForm) {
  // Paragraphs are collected at any depth of a page, so list items and speaker notes follow the
  // title in document order. Blank paragraphs are dropped first, which makes the first paragraph
  // with text the title. The second page yields no block but is still counted, hence "Slide 3" for
  // the last one.
  const std::string pages =
      "<draw:page><draw:frame><draw:text-box><text:p>Plan</text:p><text:p> </text:p>"
      "<text:list><text:list-item><text:p>a &lt; b</text:p></text:list-item></text:list>"
      "</draw:text-box></draw:frame><presentation:notes><draw:frame><draw:text-box>"
      "<text:p>say it</text:p></draw:text-box></draw:frame></presentation:notes></draw:page>"
      "<draw:page><draw:frame><draw:text-box><text:p/></draw:text-box></draw:frame></draw:page>"
      "<draw:page><draw:rect><text:p>only<text:line-break/>one</text:p></draw:rect></draw:page>";
  // Both kinds share one branch of the reader and must give identical output.
  for (const std::string kind : {"presentation", "drawing"}) {
    Odf odf;
    Doc doc = odf.read(pages, kind);
    EXPECT_EQ(texts(doc), (std::vector<std::string>{"Plan\na < b\nsay it", "only\none"})) << kind;
    EXPECT_EQ(htmls(doc),
              (std::vector<std::string>{
                  "<div class=\"slide\"><div class=\"slide-no\">Slide 1</div><h3>Plan</h3>"
                  "<p>a &lt; b</p><p>say it</p></div>",
                  "<div class=\"slide\"><div class=\"slide-no\">Slide 3</div><h3>only\none</h3>"
                  "</div>"}))
        << kind;
  }
}

TEST(OdfSpaces, DamagedCountIsBounded) {
  Odf odf;
  Doc doc = odf.read(
      "<text:p>a<text:s text:c=\"2000000000\"/>b</text:p>"
      "<text:p>c<text:s text:c=\"5\"/>d</text:p>");
  // MAX_TEXT spaces at most, and the paragraph is cut at the document's limit: nothing follows.
  ASSERT_EQ(doc.blocks.size(), 1u);
  // The first paragraph is built as "a", MAX_TEXT blanks and "b", two characters over the limit,
  // so the cut removes the last blank and the "b".
  EXPECT_EQ(doc.blocks[0].text.size(), static_cast<size_t>(MAX_TEXT));
  // The search starts at 1 to pass over the "a"; finding nothing but blanks shows that the "b" was
  // cut off.
  EXPECT_EQ(doc.blocks[0].text.find_first_not_of(' ', 1), std::string::npos);
}

// MAX_TEXT counts characters while size() counts bytes, so the sum can be compared with the limit
// only for ASCII text.
size_t chars_of(const Doc& doc) {
  size_t n = 0;
  for (const auto& b : doc.blocks) n += b.text.size();  // ASCII here
  return n;
}

TEST(OdfSheet, RepeatedCellsCannotMultiplyTheText) {
  // Each row enters a 10,000-character value in 50 columns: 500,000 characters a row, so 63 rows
  // reach MAX_TEXT. The 70th row carries a repeat count that fails the file once it is read:
  // reading stops within the rows that fill the document.
  std::string value;
  // 2000 times the five characters of "wave " make the 10,000-character value.
  for (int i = 0; i < 2000; ++i) value += "wave ";
  std::string rows;
  for (int i = 0; i < 69; ++i)
    rows += "<table:table-row><table:table-cell table:number-columns-repeated=\"50\"><text:p>" +
            value + "</text:p></table:table-cell></table:table-row>";
  const std::string bad =
      "<table:table-row><table:table-cell table:number-columns-repeated=\"x\"/></table:table-row>";
  Odf odf;
  // The second table consists of nothing but the failing row. It is not entered at all, since the
  // values held have reached MAX_TEXT by then; reading it would throw.
  Doc doc = odf.read(
      "<table:table>" + rows + bad + "</table:table><table:table>" + bad + "</table:table>",
      "spreadsheet");
  EXPECT_EQ(chars_of(doc), static_cast<size_t>(MAX_TEXT));
  EXPECT_NE(doc.blocks.back().html->find("<tr><th>63</th>"), std::string::npos);
  EXPECT_EQ(doc.blocks.back().html->find("<tr><th>64</th>"), std::string::npos);
  // The 69 rows are equally long, so this substring is exactly the first one. A single row stays
  // far below the limit, the failing row is reached, and the error shows that the row above really
  // would have failed the file.
  EXPECT_THROW(odf.read("<table:table>" + rows.substr(0, rows.size() / 69) + bad + "</table:table>",
                        "spreadsheet"),
               Error);

  // Text documents and pages stop at the same limit: here 32 paragraphs of a million characters.
  std::string paras;
  // The blanks also draw on their own budget of MAX_TEXT. The letter "p" in each paragraph takes
  // the total past the text limit even when that budget runs out, so the sum below still reaches
  // MAX_TEXT exactly.
  for (int i = 0; i < 32; ++i) paras += "<text:p>p<text:s text:c=\"999999\"/></text:p>";
  doc = odf.read(paras);
  EXPECT_EQ(chars_of(doc), static_cast<size_t>(MAX_TEXT));
  // All 32 paragraphs are needed, the last one cut short: the first 31 hold 31 million characters
  // and do not fill the document.
  EXPECT_EQ(doc.blocks.size(), 32u);
}

TEST(OdfText, DeepNesting) {
  // Puts a dot into every 50th span, so that text is gathered on the way down, then "x" in the
  // innermost span and "y" after all of them have closed. The "y" is found only if the walk climbs
  // back through every level.
  auto nested = [](int depth) {
    std::string open, close;
    for (int i = 0; i < depth; ++i) {
      open += "<text:span>" + std::string(i % 50 == 0 ? "." : "");
      close += "</text:span>";
    }
    return "<text:p>" + open + "x" + close + "y</text:p>";
  };
  Odf odf;
  // Dots come at depths 0, 50, 100 and 150, hence four. With the paragraph and its three ancestors
  // the document is 204 elements deep, below the parser's limit of 256.
  EXPECT_EQ(texts(odf.read(nested(200))), std::vector<std::string>{"....xy"});
  // The XML parser refuses documents nested this deep: read as a document without content.
  EXPECT_TRUE(odf.read(nested(100000)).blocks.empty());
}

TEST(OdfErrors, DamagedContainers) {
  TempDir dir;
  test::write_file(dir / "plain.odt", "not a zip");
  // Caught by hand because the kind of the error matters as well as its type; ADD_FAILURE covers
  // the case where nothing is thrown.
  try {
    ext_odf(dir / "plain.odt");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "BadZipFile");
  }

  // A valid container without content.xml is not an error: it reads as a document with no blocks.
  test::make_zip(dir / "empty.ods", {{"mimetype", "application/vnd.oasis.opendocument.text"}});
  EXPECT_TRUE(ext_odf(dir / "empty.ods").blocks.empty());

  // In order: XML that does not parse, a root without a body, and a body one level too deep. The
  // last gives nothing because the body is looked for only among the root's own children.
  const std::string no_blocks[] = {
      "<office:document-content",  // malformed
      std::string("<office:document-content") + NAMESPACES + "/>",
      std::string("<office:document-content") + NAMESPACES +
          "><office:x><office:body><office:text><text:p>deep</text:p></office:text></office:body>"
          "</office:x></office:document-content>",
  };
  for (const auto& content : no_blocks) {
    Odf odf;
    EXPECT_TRUE(odf.read_content(content).blocks.empty()) << content;
  }
}

TEST(OdfErrors, NumbersThatAreNotWhole) {
  // An empty attribute is not the same as an absent one: absent means 1, while an empty value has
  // no digits and throws. The cell with "3x" has no text, yet it fails too, because the repeat
  // count is read before the cell's value.
  const std::pair<std::string, std::string> cases[] = {
      {R"(<text:p>a<text:s text:c="two"/></text:p>)", "text"},
      {R"(<text:h text:outline-level="1.5">T</text:h>)", "text"},
      {R"(<table:table><table:table-row table:number-rows-repeated="">)" + X +
           "</table:table-row></table:table>",
       "spreadsheet"},
      {R"(<table:table><table:table-row><table:table-cell table:number-columns-repeated="3x"/>)"
       "</table:table-row></table:table>",
       "spreadsheet"},
  };
  for (const auto& [xml, kind] : cases) {
    Odf odf;
    try {
      odf.read(xml, kind);
      ADD_FAILURE() << xml;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError") << xml;
    }
  }
  // Blanks around a number, a sign and digit separators are accepted.
  Odf odf;
  // The outer blanks are trimmed, the sign is skipped and the underscore is passed over because
  // digits stand on both sides, which leaves 10.
  EXPECT_EQ(texts(odf.read(R"(<text:p>a<text:s text:c=" +1_0 "/>b</text:p>)")),
            std::vector<std::string>{"a" + std::string(10, ' ') + "b"});
}

// Files written by LibreOffice from the flat sources in tests/fixtures/odf (see make.sh there).
fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests/fixtures/odf" / name;
}

TEST(OdfFixtures, TextDocument) {
  Doc doc = extract(fixture("report.odt"));
  EXPECT_EQ(texts(doc), (std::vector<std::string>{
                            "Harbour report",
                            "Caf\u00E9 prices rose by 5\u20AC in Ky\u014Dto \u65E5\u672C and "
                            "\U0001F600 too.",
                            "Gap   here\ttab\nsecond line",
                            "Tide tables follow.",
                            "Visit the port site today.",
                            "First item",
                            "Second item",
                            "Nested item",
                            "Boat\nCrew\nHeron\n4",
                            "Inside a section",
                            "Closing",
                            "The end.",
                        }));
  // The indexes here and below are positions in the list above: 2 is the paragraph with the tab, 8
  // the table and 10 the second heading, whose h3 means outline level 2.
  EXPECT_EQ(doc.blocks[0].html, "<h2>Harbour report</h2>");
  EXPECT_EQ(doc.blocks[2].html, "<p>Gap   here\ttab<br>second line</p>");
  EXPECT_EQ(doc.blocks[8].html,
            "<table class=\"grid\"><tr><td>Boat</td><td>Crew</td></tr>"
            "<tr><td>Heron</td><td>4</td></tr></table>");
  EXPECT_EQ(doc.blocks[10].html, "<h3>Closing</h3>");
}

TEST(OdfFixtures, Spreadsheet) {
  Doc doc = extract(fixture("sheet.ods"));
  // The third cell of the second row holds two lines, so its line feed looks like a row break in
  // the text; only the HTML tells them apart.
  EXPECT_EQ(texts(doc),
            (std::vector<std::string>{
                "Item\tPrice\tNote\nRope <10m>\t12.5\ttwo\nlines\nsame\tsame\tend", "Heron"}));
  // The third row shown is numbered 6, so rows that are not shown still count.
  EXPECT_NE(doc.blocks[0].html->find("<tr><th>6</th><td>same</td>"), std::string::npos);
  EXPECT_NE(doc.blocks[1].html->find("Sheet: Crew</h3>"), std::string::npos);
}

TEST(OdfFixtures, PresentationAndDrawing) {
  Doc slides = extract(fixture("slides.odp"));
  EXPECT_EQ(texts(slides),
            (std::vector<std::string>{"Plan & budget\nBuy rope\nPaint hull\nRemember the budget",
                                      "Questions"}));
  // The second block is slide 3: the page between them has no text and gives no block, but keeps
  // its number.
  EXPECT_NE(slides.blocks[1].html->find("Slide 3</div>"), std::string::npos);
  Doc drawing = extract(fixture("drawing.odg"));
  EXPECT_EQ(texts(drawing), std::vector<std::string>{"Dock layout\nBerth 7"});
}

}  // namespace
}  // namespace qlm
