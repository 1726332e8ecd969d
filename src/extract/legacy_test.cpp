#include "extract/legacy.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/legacy_office.h"
#include "test_support.h"
#include "util/error.h"
#include "util/html_entities.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

std::vector<std::string> texts(const Doc& doc) {
  std::vector<std::string> out;
  for (const auto& b : doc.blocks) out.push_back(b.text);
  return out;
}

using Lines = std::vector<std::string>;

// UTF-16 little-endian bytes of Latin-1 text.
std::string wide(std::string_view latin1) {
  std::string out;
  for (char c : latin1) out += std::string{c, '\0'};
  return out;
}

TEST(LegacyScan, Runs) {
  using namespace std::string_literals;
  struct Case {
    const char* name;
    std::string bytes;
    Lines lines;
  };
  const std::string long_wide = wide(std::string(200, 'w'));
  const Case cases[] = {
      // Wide runs first, then single-byte runs, each in file order.
      {"both passes",
       "\x01plain words\x02"s + wide("Wide text") + "\x03more plain\x04" + wide("ab"),
       {"Wide text", "plain words", "more plain"}},
      // Runs start at any offset; four pairs or six bytes at least.
      {"odd offset",
       "\x01"s + wide("Abcd") + "\x02" + wide("Abc") +
           "\x03"
           "Abcde\x04",
       {"Abcd"}},
      // More than half letters (Latin-1 letters count, x and / signs do not).
      {"letter ratio",
       "\x01"
       "ab1234\x02"
       "abc123\x02"
       "abcd12\x02"
       "\xe9\xe8\xd7\xf7\xaa\xb5"s,
       {"abcd12", "\xc3\xa9\xc3\xa8\xc3\x97\xc3\xb7\xc2\xaa\xc2\xb5"}},
      // Tabs belong to single-byte runs.
      {"tab",
       "\x01"
       "one\ttwo\x02"s,
       {"one\ttwo"}},
      // 200 wide characters: no single-byte pass.
      {"no second pass", long_wide + "\x01single byte words\x02", {std::string(200, 'w')}},
      {"empty", "", {}},
  };
  for (const auto& c : cases) {
    Doc doc = _legacy_scan(c.bytes);
    EXPECT_EQ(texts(doc), c.lines) << c.name;
    EXPECT_EQ(doc.notice, LEGACY_NOTICE) << c.name;
    EXPECT_EQ(doc.kind, "flow") << c.name;
  }
}

bool has_block(const Doc& doc, const std::string& text) {
  return std::any_of(doc.blocks.begin(), doc.blocks.end(),
                     [&](const Block& b) { return b.text.find(text) != std::string::npos; });
}

fs::path fixture(const char* name) { return test::source_dir() / "tests/fixtures/legacy" / name; }

TEST(ExtLegacy, WordDocumentAsWordShowsIt) {
  // UTF-16 pieces, a hyperlink field, hidden text, a footnote and a table.
  Doc doc = extract(fixture("words.doc"));
  EXPECT_EQ(doc.kind, "flow");
  EXPECT_FALSE(doc.notice);
  EXPECT_EQ(
      texts(doc),
      (Lines{"Harbour office quarterly report",
             "Caf\u00e9 owners along the quay asked for longer opening hours; Gr\u00fc\u00dfe aus "
             "K\u00f6ln, \u039a\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1.",
             "See the tide tables before sailing.", "Visible words stay.",
             "Herring crates shipped.", "Mackerel", "1250", "Cod", "830", "End of report.",
             // The footnote's number stands before the tab, as Word shows it.
             "\tCounted at the northern pier."}));
  for (const auto& b : doc.blocks) EXPECT_EQ(b.html, "<p>" + esc(b.text) + "</p>");
  // 8-bit pieces hold Windows-1252: the euro sign, dashes and quotes sit in 80-9F.
  EXPECT_EQ(texts(extract(fixture("plain.doc"))),
            (Lines{"Lighthouse keeper log",
                   "The lamp was trimmed at dusk and the fog horn sounded twice.",
                   "Caf\u00e9 bill: 12\u20ac \u2013 \u201cpaid\u201d."}));
}

TEST(ExtLegacy, WorkbookSheetsThroughTheSheetBuilder) {
  // The plain boolean cell is stored as the number 1 with a boolean format, which is not applied;
  // the formula beside it stores a boolean result.
  Doc doc = extract(fixture("sheets.xls"));
  EXPECT_FALSE(doc.notice);
  EXPECT_EQ(texts(doc), (Lines{"Region\tCrates\tDoubled\n"
                               "Northern\t1250\t2500\n"
                               "S\u00fcdhafen\t830.25\t1660.5\n"
                               "Total\t2080.25\tcrates: 1250",
                               "Storm damage at the pier\t1\tTRUE"}));
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_NE(doc.blocks[0].html->find("<h3 class=\"sect\">Sheet: Catch</h3>"), std::string::npos);
  // The empty fourth row leaves a gap in the row numbers.
  EXPECT_NE(doc.blocks[0].html->find("<tr><th>5</th><td>Total</td>"), std::string::npos);
  EXPECT_NE(doc.blocks[1].html->find("Sheet: Notes"), std::string::npos);
}

TEST(ExtLegacy, SharedStringsAcrossRecords) {
  // The string table runs over ten continuation records; strings cross them in either width.
  std::string wanted;
  for (int i = 0; i < 1500; ++i) {
    if (i) wanted += '\n';
    wanted += "row " + std::to_string(i) + " harbour ledger entry " + std::to_string(i * 7) + '\t' +
              (i % 3 ? "\u03bb\u03b9\u03bc\u03ac\u03bd\u03b9 " : "quay ") + std::to_string(i);
  }
  std::string got;
  for (const auto& t : texts(extract(fixture("many.xls")))) got += (got.empty() ? "" : "\n") + t;
  EXPECT_EQ(got, wanted);
}

TEST(ExtLegacy, PresentationSlidesWithNotes) {
  Doc doc = extract(fixture("slides.ppt"));
  EXPECT_FALSE(doc.notice);
  EXPECT_EQ(texts(doc), (Lines{"Lighthouse maintenance plan\n"
                               "Replace the lantern glass before winter\n"
                               "Paint the gallery railing in bright red\n"
                               "Mention the budget for glass",
                               "Fog signal schedule\nAsk the harbour master about Sundays"}));
  ASSERT_EQ(doc.blocks.size(), 2u);
  EXPECT_NE(doc.blocks[1].html->find("Slide 2"), std::string::npos);
  EXPECT_NE(doc.blocks[1].html->find("<b>Notes:</b> Ask the harbour master"), std::string::npos);
}

TEST(ExtLegacy, PasswordProtectedFiles) {
  for (const char* name : {"locked.doc", "locked.xls"}) {
    Doc doc = extract(fixture(name));
    EXPECT_TRUE(doc.blocks.empty()) << name;
    EXPECT_EQ(doc.notice, ENCRYPTED_NOTICE) << name;
  }
}

TEST(ExtLegacy, FilesTheReadersCannotParseAreScanned) {
  const std::string words = test::read_file(fixture("words.doc"));
  struct Case {
    const char* name;
    std::string bytes;
    std::string wanted;  // a block the scan finds
  };
  const Case cases[] = {
      {"plain.doc", "Some words written plainly here\n", "Some words written plainly here"},
      // A container holding the wrong format: a workbook named as a document.
      {"book.doc", test::read_file(fixture("sheets.xls")), "Northern"},
      {"cut.doc", words.substr(0, 8000), "Harbour office quarterly report"},
      {"page.wpd", "\x01WordPerfect text run\x02", "WordPerfect text run"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    write_file(dir / c.name, c.bytes);
    EXPECT_FALSE(_office_doc(dir / c.name)) << c.name;
    Doc doc = extract(dir / c.name);
    EXPECT_EQ(doc.notice, LEGACY_NOTICE) << c.name;
    EXPECT_TRUE(has_block(doc, c.wanted)) << c.name;
  }
}

TEST(ExtLegacy, RtfUnderADocName) {
  TempDir dir;
  write_file(dir / "letter.doc", "{\\rtf1\\ansi Dear keeper,\\par the lamp is lit.}");
  Doc doc = extract(dir / "letter.doc");
  EXPECT_FALSE(doc.notice);
  EXPECT_EQ(texts(doc), (Lines{"Dear keeper,", "the lamp is lit."}));
}

// A preview reads the file it opened through another name (a descriptor's entry on Linux): the
// file's own name still chooses the reader.
TEST(ExtLegacy, ReachedThroughAnotherName) {
  TempDir dir;
  for (const char* name : {"words.doc", "sheets.xls", "slides.ppt"}) {
    const fs::path reach = dir / "opened";
    fs::copy_file(fixture(name), reach, fs::copy_options::overwrite_existing);
    Doc doc = extract_from(fixture(name), reach);
    EXPECT_FALSE(doc.notice) << name;
    EXPECT_EQ(texts(doc), texts(extract(fixture(name)))) << name;
  }
  write_file(dir / "letter.doc", "{\\rtf1\\ansi Dear keeper,\\par the lamp is lit.}");
  fs::copy_file(dir / "letter.doc", dir / "opened", fs::copy_options::overwrite_existing);
  EXPECT_EQ(texts(extract_from(dir / "letter.doc", dir / "opened")),
            texts(extract(dir / "letter.doc")));
}

TEST(ExtLegacy, EmptyAndMissingFiles) {
  TempDir dir;
  write_file(dir / "empty.xls", "");
  Doc doc = extract(dir / "empty.xls");
  EXPECT_TRUE(doc.blocks.empty());
  EXPECT_EQ(doc.notice, LEGACY_NOTICE);
  EXPECT_THROW(extract(dir / "absent.ppt"), Error);
}

TEST(Textutil, CommandLine) {
  EXPECT_EQ(
      _textutil_argv("/usr/bin/textutil", "/d/a b.doc"),
      (std::vector<std::string>{"/usr/bin/textutil", "-convert", "txt", "-stdout", "/d/a b.doc"}));
  const std::pair<const char*, bool> names[] = {
      {"a.doc", true},  {"B.DOC", true},   {"c.Wpd", true}, {"d.xls", false},
      {"e.ppt", false}, {"f.docx", false}, {"doc", false}};
  for (const auto& [name, wants] : names) EXPECT_EQ(_textutil_wants(name), wants) << name;
}

#ifndef _WIN32
TEST(Textutil, RunsTheProgram) {
  // Stand-ins for textutil at the process seam: the real one exists only on macOS.
  struct Case {
    const char* name;
    std::string script;
    std::optional<Lines> lines;
  };
  const Case cases[] = {
      {"arguments", "printf '%s\\n\\n' \"$@\"", Lines{"-convert", "txt", "-stdout", "IN"}},
      {"invalid utf-8", "printf 'caf\\351\\n'", Lines{"caf\ufffd"}},
      {"stderr alone", "echo noise >&2; echo text", Lines{"text"}},
      {"exit status", "echo text; exit 3", std::nullopt},
      {"blank output", "printf ' \\n\\t\\n'", std::nullopt},
      {"time limit", "sleep 5; echo late", std::nullopt},
      {"reads no input", "cat; echo done", Lines{"done"}},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path program = dir / "textutil";
    write_file(program, "#!/bin/sh\n" + c.script + "\n");
    fs::permissions(program, fs::perms::owner_all);
    auto doc = _textutil_doc(program, "IN", 1);
    ASSERT_EQ(doc.has_value(), c.lines.has_value()) << c.name;
    if (!doc) continue;
    EXPECT_EQ(texts(*doc), *c.lines) << c.name;
    EXPECT_FALSE(doc->notice) << c.name;
  }
  EXPECT_FALSE(_textutil_doc(dir / "absent", "IN", 1));
}
#endif

}  // namespace
}  // namespace qlm
