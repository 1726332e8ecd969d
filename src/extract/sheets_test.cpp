/*
 * Builds small spreadsheet files, reads them with ext_xlsx and ext_csv, and compares the resulting
 * blocks as tab-separated text and as HTML tables. Most workbook tests take the fixed members from
 * `workbook`, append their sheet members and zip the lot into a temporary directory; a few checks
 * read fixture files instead. Some tests edit the member list by position, so its order matters.
 * The tests of limits repeat a short piece of XML between a head and a tail to get a sheet large
 * enough to reach them.
 */
#include <gtest/gtest.h>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/limits.h"
#include "extract/readers.h"
#include "extract/sheet_blocks.h"
#include "test_support.h"
#include "util/error.h"
#include "util/utf8.h"
#include "zip_fixture.h"

namespace qlm {
namespace {

using test::make_zip;
using test::TempDir;
using test::write_file;
using test::ZipEntry;

const std::string S_NS = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
const std::string R_NS = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
// Built from S_NS during static initialization, which follows the order of definition within a
// source file, so S_NS must stay above it. With head and tail separate, a test can leave out the
// tail or repeat rows between the two.
const std::string SHEET_HEAD = "<worksheet xmlns='" + S_NS + "'><sheetData>";
const std::string SHEET_TAIL = "</sheetData></worksheet>";

std::string sheet(const std::string& rows) { return SHEET_HEAD + rows + SHEET_TAIL; }

// A workbook whose sheets are (name, member) pairs; members are given separately.
std::vector<ZipEntry> workbook(const std::vector<std::pair<std::string, std::string>>& sheets,
                               const std::vector<std::string>& shared = {}) {
  std::string wb = "<workbook xmlns='" + S_NS + "' xmlns:r='" + R_NS + "'><sheets>";
  std::string rels =
      "<Relationships xmlns='http://schemas.openxmlformats.org/package/2006/relationships'>";
  for (size_t i = 0; i < sheets.size(); ++i) {
    // The same id goes into the sheet element and its Relationship, which ties a sheet name to its
    // member: the first sheet gets rId1 in both.
    std::string id = "rId" + std::to_string(i + 1);
    wb += "<sheet name='" + sheets[i].first + "' r:id='" + id + "'/>";
    rels += "<Relationship Id='" + id + "' Target='" + sheets[i].second + "'/>";
  }
  wb += "</sheets></workbook>";
  rels += "</Relationships>";
  std::string sst = "<sst xmlns='" + S_NS + "'>";
  for (const auto& s : shared) sst += "<si>" + s + "</si>";
  sst += "</sst>";
  // Tests erase members by position, so this order matters: workbook at 0, relationships at 1,
  // shared strings at 2, then the sheets that a test appends.
  return {
      {"xl/workbook.xml", wb}, {"xl/_rels/workbook.xml.rels", rels}, {"xl/sharedStrings.xml", sst}};
}

std::vector<std::string> texts(const Doc& d) {
  std::vector<std::string> out;
  for (const auto& b : d.blocks) out.push_back(b.text);
  return out;
}

// Gives an empty string when the reader returns normally, so a failure that does not happen shows
// up as a mismatch. An exception that is not an Error passes through to the test framework.
std::string error_kind_of(const fs::path& p, Doc (*reader)(const fs::path&)) {
  try {
    reader(p);
  } catch (const Error& e) {
    return e.kind();
  }
  return "";
}

TEST(Xlsx, LibreOfficeWorkbook) {
  Doc d = ext_xlsx(test::source_dir() / "tests/fixtures/ooxml/book.xlsx");
  EXPECT_EQ(d.kind, "flow");
  ASSERT_EQ(d.blocks.size(), 2u);  // the third sheet is empty
  // Rows are padded to the widest one: Sum reaches column G, so the rows above it, which end at
  // column D, get three more tabs.
  EXPECT_EQ(d.blocks[0].text,
            "Item\tPrice\tQty\tTotal\t\t\t\nPen\t1.5\t4\t6\t\t\t\nInk <blue>\t2.25\t2\t4.5\t\t\t\n"
            "Sum\t\t\t10.5\t0.333333\t1\tab");
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(
      d.blocks[0].html->rfind(
          "<h3 class=\"sect\">Sheet: Prices</h3><table class=\"grid sheet\"><tr><th></th><th>A</th>"
          "<th>B</th><th>C</th><th>D</th><th>E</th><th>F</th><th>G</th></tr>",
          0),
      0u);
  EXPECT_NE(d.blocks[0].html->find("<td>Ink &lt;blue&gt;</td>"), std::string::npos);
  // Sum is the fourth line of the text but is headed 5: a row left out of the output still uses up
  // its number.
  EXPECT_NE(d.blocks[0].html->find("<tr><th>5</th><td>Sum</td>"), std::string::npos);
  // Padding would put tabs before a break between rows, so this newline lies inside a single cell.
  EXPECT_EQ(d.blocks[1].text, "first line\nsecond line\t\t\t\t\t\t\tfar right");
  EXPECT_EQ(d.blocks[1].html->find("<h3 class=\"sect\">Sheet: Notes &amp; more</h3>"), 0u);
}

TEST(Xlsx, CellKinds) {
  struct Case {
    const char* cell;
    const char* value;
  };
  // Each cell comes first in its row without a reference, so it lands in column A. Shared strings
  // count from 0: index 1 is "second", and an index that is out of range, negative or not a number
  // gives an empty cell. Decimals with more than six significant digits are shortened, as
  // 0.1234567 to 0.123457, while 12345678, 1.0E-3 and .1234567 stay as written.
  const Case CASES[] = {
      {"<c t='s'><v>1</v></c>", "second"},
      {"<c t='s'><v>7</v></c>", ""},
      {"<c t='s'><v>-1</v></c>", ""},
      {"<c t='s'><v>x</v></c>", ""},
      {"<c t='s'><v/></c>", ""},
      {"<c t='s'/>", ""},
      {"<c t='s'><v> 1 </v></c>", "second"},
      {"<c t='inlineStr'><is><r><t>rich</t></r><r><t> text</t></r></is></c>", "rich text"},
      {"<c t='inlineStr'><is><t>a</t><rPh><t>b</t></rPh></is><v>ignored</v></c>", "ab"},
      {"<c><f>1+1</f><v>2</v><v>3</v></c>", "2"},
      {"<c><v/></c>", ""},
      {"<c t='b'><v>1</v></c>", "TRUE"},
      {"<c t='b'><v>0</v></c>", "FALSE"},
      {"<c t='b'><v>true</v></c>", "FALSE"},
      {"<c t='b'/>", ""},
      {"<c t='str'><f>A1</f><v>calc</v></c>", "calc"},
      {"<c t='e'><v>#DIV/0!</v></c>", "#DIV/0!"},
      {"<c><v>3.14159265</v></c>", "3.14159"},
      {"<c><v>2.500000</v></c>", "2.5"},
      {"<c><v>1234567.1234567</v></c>", "1.23457e+06"},
      {"<c><v>-0.00001234567</v></c>", "-1.23457e-05"},
      {"<c><v>0.1234567</v></c>", "0.123457"},
      {"<c><v>2.5</v></c>", "2.5"},
      {"<c><v>12345678</v></c>", "12345678"},
      {"<c><v>1.0E-3</v></c>", "1.0E-3"},
      {"<c><v>.1234567</v></c>", ".1234567"},
      {"<c><v>1 &lt; 2</v></c>", "1 < 2"},
  };
  TempDir d;
  for (const auto& c : CASES) {
    auto entries = workbook({{"S", "worksheets/sheet1.xml"}}, {"<t>first</t>", "<t>second</t>"});
    // The x in B1 keeps the row from being blank. A blank row is dropped, which would leave no
    // block to compare when the expected value is empty.
    entries.push_back({"xl/worksheets/sheet1.xml", sheet(std::string("<row r='1'>") + c.cell +
                                                         "<c r='B1'><v>x</v></c></row>")});
    make_zip(d / "c.xlsx", entries);
    Doc doc = ext_xlsx(d / "c.xlsx");
    ASSERT_EQ(doc.blocks.size(), 1u) << c.cell;
    EXPECT_EQ(doc.blocks[0].text, std::string(c.value) + "\tx") << c.cell;
  }
}

TEST(Xlsx, RowsColumnsAndSheets) {
  TempDir d;
  // Four sheets give two blocks: one target has no member in the archive, and one sheet has no
  // values. The target with a leading slash is a path from the archive root.
  auto entries = workbook({{"First", "worksheets/sheet1.xml"},
                           {"Missing", "worksheets/nothere.xml"},
                           {"Empty", "/xl/worksheets/sheet3.xml"},
                           {"Far", "worksheets/sheet4.xml"}},
                          {"<r><t>a</t></r><rPh><t>b</t></rPh>"});
  entries.push_back(
      {"xl/worksheets/sheet1.xml",
       sheet("<row r='1'><c r='A1' t='s'><v>0</v></c><c r='C1'><v>1</v></c><c r='C1'><v>2</v></c>"
             "</row><row r='2'><c><v>no ref</v></c></row><row r='3'/><row r='4'><c r='B4'/></row>"
             "<row r='5'><c r='b5'><v>five</v></c></row><row><c r='A9'><v>counted</v></c></row>")});
  entries.push_back({"xl/worksheets/sheet3.xml", sheet("<row r='1'/>")});
  entries.push_back({"xl/worksheets/sheet4.xml",
                     sheet("<row r='1'><c r='IP1'><v>far</v></c><c r='9'><v>nocol</v></c></row>")});
  make_zip(d / "b.xlsx", entries);
  Doc doc = ext_xlsx(d / "b.xlsx");
  ASSERT_EQ(doc.blocks.size(), 2u);
  // C1 occurs twice and the later value wins. A cell without a reference starts at column A, b5
  // counts as column B, and rows 3 and 4 are left out because they hold no value.
  EXPECT_EQ(doc.blocks[0].text, "ab\t\t2\nno ref\t\t\n\tfive\t\ncounted\t\t");
  // The row without `r` is the sixth row appended, blank rows included.
  EXPECT_NE(doc.blocks[0].html->find("<tr><th>5</th><td></td><td>five</td>"), std::string::npos);
  EXPECT_NE(doc.blocks[0].html->find("<tr><th>6</th><td>counted</td>"), std::string::npos);
  // IP is column 9 * 26 + 16 = 250, beyond the 200 columns shown. The row still counts as filled,
  // so it appears as 200 empty cells joined by 199 tabs.
  EXPECT_EQ(doc.blocks[1].text, std::string(199, '\t'));
  EXPECT_EQ(doc.blocks[1].html->find("far"), std::string::npos);
}

TEST(Xlsx, DamagedWorkbooks) {
  TempDir d;
  write_file(d / "text.xlsx", "not a zip");
  EXPECT_EQ(error_kind_of(d / "text.xlsx", ext_xlsx), "BadZipFile");

  auto entries = workbook({{"S", "worksheets/sheet1.xml"}});
  // Without SHEET_TAIL the XML ends while its elements are still open.
  entries.push_back({"xl/worksheets/sheet1.xml", SHEET_HEAD + "<row r='1'><c><v>1</v></c>"});
  make_zip(d / "cut.xlsx", entries);
  EXPECT_EQ(error_kind_of(d / "cut.xlsx", ext_xlsx), "ParseError");

  entries.back().data = sheet("<row r='1x'><c><v>1</v></c></row>");
  make_zip(d / "badrow.xlsx", entries);
  EXPECT_EQ(error_kind_of(d / "badrow.xlsx", ext_xlsx), "ValueError");

  // Without shared strings their cells are empty; without a workbook there are no blocks.
  entries.back().data = sheet("<row r='1'><c t='s'><v>0</v></c><c r='B1'><v>n</v></c></row>");
  // Position 2 is the shared strings member; the erase further down takes the workbook at position
  // 0. The sheet stays last throughout.
  entries.erase(entries.begin() + 2);
  make_zip(d / "nosst.xlsx", entries);
  EXPECT_EQ(texts(ext_xlsx(d / "nosst.xlsx")), std::vector<std::string>{"\tn"});
  entries.erase(entries.begin());
  make_zip(d / "nowb.xlsx", entries);
  EXPECT_TRUE(ext_xlsx(d / "nowb.xlsx").blocks.empty());
  // Broken XML in the workbook member gives an empty document, unlike the broken sheet above,
  // which is a ParseError.
  make_zip(d / "badwb.xlsx", {{"xl/workbook.xml", "<workbook"}});
  EXPECT_TRUE(ext_xlsx(d / "badwb.xlsx").blocks.empty());
}

TEST(Xlsx, HugeSheetsStopEarly) {
  TempDir d;
  // A million rows: reading stops after MAX_ROWS of them.
  auto entries = workbook({{"Big", "worksheets/sheet1.xml"}});
  entries.push_back({"xl/worksheets/sheet1.xml", "<row><c><v>7</v></c></row>", 1000000, false,
                     SHEET_HEAD, SHEET_TAIL});
  make_zip(d / "rows.xlsx", entries);
  Doc doc = ext_xlsx(d / "rows.xlsx");
  // Rounds up to whole blocks of 60 rows: 20000 rows make 334 blocks, the last with 20 rows.
  ASSERT_EQ(doc.blocks.size(), (20000u + 59) / 60);
  EXPECT_NE(doc.blocks.back().html->find("<tr><th>20000</th>"), std::string::npos);
  EXPECT_EQ(doc.blocks.back().html->find("<tr><th>20001</th>"), std::string::npos);

  // One row of a million cells far to the right holds no more than the shown columns.
  entries.back() = {"xl/worksheets/sheet1.xml",
                    "<c r='XFD1'><v>far</v></c>",
                    1000000,
                    false,
                    SHEET_HEAD + "<row r='1'><c r='A1'><v>near</v></c>",
                    "</row>" + SHEET_TAIL};
  make_zip(d / "wide.xlsx", entries);
  doc = ext_xlsx(d / "wide.xlsx");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(doc.blocks[0].text, "near" + std::string(199, '\t'));
}

// Counts as the text budget does: code points within the blocks, with nothing added for the step
// from one block to the next.
long long chars_of(const Doc& d) {
  long long n = 0;
  for (const auto& b : d.blocks) n += static_cast<long long>(utf8_length(b.text));
  return n;
}

TEST(Xlsx, SharedStringsCannotMultiplyTheText) {
  // LibreOffice's workbook: 80 rows of 50 cells naming one shared string of 9999 characters,
  // 40 million characters in all. Rows are 499,999 characters, 60 to a block; the text stops at
  // MAX_TEXT inside the 46th value of row 63, after its 7281st character.
  Doc d = extract(test::source_dir() / "tests/fixtures/ooxml/hostile/amplify.xlsx");
  // The figures add up to a limit of 31,457,280: 62 rows and 61 line breaks make 30,999,999
  // characters, 45 values with their tabs add 450,000, and 7281 are left for the 46th value.
  EXPECT_EQ(chars_of(d), MAX_TEXT);
  ASSERT_EQ(d.blocks.size(), 2u);
  const Block& last = d.blocks[1];
  EXPECT_EQ(last.text.size() - last.text.rfind('\t') - 1, 7281u);
  EXPECT_NE(last.html->find("<tr><th>63</th>"), std::string::npos);
  EXPECT_EQ(last.html->find("<tr><th>64</th>"), std::string::npos);
  // The cut falls inside a cell, yet the cell, row and table are closed, because the sheet builder
  // cuts its HTML in step with the text.
  const std::string tail = "tide t</td></tr></table>";
  EXPECT_EQ(last.html->substr(last.html->size() - tail.size()), tail);

  // The reported file: 80,000 cells naming one string of 10,000 characters. Rows after the 80th
  // carry row numbers that fail the file once such a row is read, so reading must stop within
  // the first 3200 cells (32 million characters): at the value with which the kept values
  // reach MAX_TEXT, in row 79.
  std::string big;
  for (int i = 0; i < 2000; ++i) big += "word ";
  std::string cells;
  // Every cell reference names row 1, even when the row is repeated. That does no harm, since rows
  // without `r` are numbered by counting.
  for (int i = 0; i < 40; ++i) cells += "<c r='" + _col_letters(i) + "1' t='s'><v>0</v></c>";
  std::string bad_rows;
  for (int i = 80; i < 2000; ++i) bad_rows += "<row r='bad'>" + cells + "</row>";
  TempDir dir;
  auto entries = workbook({{"Big", "worksheets/sheet1.xml"}}, {"<t>" + big + "</t>"});
  entries.push_back({"xl/worksheets/sheet1.xml", "<row>" + cells + "</row>", 80, false, SHEET_HEAD,
                     bad_rows + SHEET_TAIL});
  make_zip(dir / "many.xlsx", entries);
  // Calls the reader directly rather than `extract`, so the stop must come from the reader's own
  // counting and not from bound_text.
  d = ext_xlsx(dir / "many.xlsx");
  EXPECT_EQ(chars_of(d), MAX_TEXT);
  // The values of 78 rows come to 31,200,000 characters and those of 79 rows to 31,600,000; the
  // limit lies between.
  EXPECT_NE(d.blocks.back().html->find("<tr><th>79</th>"), std::string::npos);
  EXPECT_EQ(d.blocks.back().html->find("<tr><th>80</th>"), std::string::npos);
  // Read whole, the same sheet fails: the rows after the 80th are not skipped for another reason.
  entries.back().filler = 1;
  // With a single good row of about 400,000 characters the budget is far from spent, so reading
  // goes on to the first bad row number.
  make_zip(dir / "few.xlsx", entries);
  EXPECT_EQ(error_kind_of(dir / "few.xlsx", ext_xlsx), "ValueError");
}

// Collects the heading cell of each table row. The column header row has an empty corner cell, so
// the result starts with an empty string. The block must have HTML.
std::vector<std::string> row_heads(const Block& b) {
  std::vector<std::string> out;
  const std::string& h = *b.html;
  for (size_t p = 0; (p = h.find("<tr><th>", p)) != std::string::npos; p += 8)
    out.push_back(h.substr(p + 8, h.find('<', p + 8) - p - 8));
  return out;
}

TEST(CsvFile, Dialects) {
  TempDir d;
  write_file(d / "prices.csv", "item;note\n\"pen\";\"a;b \"\"c\"\"\"\n\nink; x\n");
  Doc doc = ext_csv(d / "prices.csv");
  ASSERT_EQ(doc.blocks.size(), 1u);
  EXPECT_EQ(doc.blocks[0].text, "item\tnote\npen\ta;b \"c\"\nink\t x");
  EXPECT_EQ(doc.blocks[0].html->find("<h3 class=\"sect\">Sheet: prices.csv</h3>"), 0u);
  // The blank third record is dropped but counted, so the heads go from 2 to 4.
  EXPECT_EQ(row_heads(doc.blocks[0]), (std::vector<std::string>{"", "1", "2", "4"}));

  // One column, nothing to guess: tab-separated for .tsv (any case), else comma-separated.
  write_file(d / "words.TSV", "one, two\nthree\n");
  EXPECT_EQ(texts(ext_csv(d / "words.TSV")), std::vector<std::string>{"one, two\nthree"});
  write_file(d / "words.csv", "one\ttwo\nthree\n");
  // Had the tab split the first record, "three" would be padded with a trailing tab; its absence
  // shows that there is one column.
  EXPECT_EQ(texts(ext_csv(d / "words.csv")), std::vector<std::string>{"one\ttwo\nthree"});

  write_file(d / "empty.csv", "");
  EXPECT_TRUE(ext_csv(d / "empty.csv").blocks.empty());
  // The lambda supplies the exact one-argument function type that error_kind_of takes.
  EXPECT_EQ(error_kind_of(d / "missing.csv", [](const fs::path& p) { return ext_csv(p); }),
            "OSError");
}

TEST(CsvFile, LimitsOnColumnsAndRecords) {
  TempDir d;
  std::string wide, shown;
  for (int i = 0; i < 250; ++i) wide += (i ? "," : "") + std::to_string(i);
  for (int i = 0; i < 200; ++i) shown += (i ? "\t" : "") + std::to_string(i);
  write_file(d / "wide.csv", wide + "\n" + wide + "\n");
  // Of the 250 columns 0 to 249, the first 200 are kept, so each row ends at 199.
  EXPECT_EQ(texts(ext_csv(d / "wide.csv")), std::vector<std::string>{shown + "\n" + shown});

  std::string many;
  for (int i = 1; i <= 20005; ++i) many += "r" + std::to_string(i) + ",x\n";
  write_file(d / "many.csv", many);
  Doc doc = ext_csv(d / "many.csv");
  ASSERT_EQ(doc.blocks.size(), (20000u + 59) / 60);
  // Takes the last line of the last block: records 20001 to 20005 are not read into the output.
  EXPECT_EQ(doc.blocks.back().text.substr(doc.blocks.back().text.rfind('\n') + 1), "r20000\tx");
}

}  // namespace
}  // namespace qlm
