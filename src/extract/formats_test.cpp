// The format table: the extension rule, the type list and what derives from the table, and the
// front-end's copy of the type names.
#include "extract/formats.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_support.h"

namespace qlm {

// Checks the extension rule on sample names, then the shape of the table and the lookups built on
// it.
TEST(Types, ExtensionRule) {
  struct Case {
    const char* name;
    const char* ext;
    const char* type;  // "" for none
  };
  // In "..hidden.docx" the first character that is not a dot is at index 2, before the last dot at
  // 8, so the extension counts. In ".profile" it comes after the only dot, and "..." has none, so
  // both give "".
  const Case cases[] = {
      {"Report.PDF", "pdf", "pdf"},
      {"a.b.txt", "txt", "text"},
      {"README.TXT", "txt", "text"},
      {"notes.Md", "md", "text"},
      {".profile", "", ""},
      {"name.", "", ""},
      {"archive.tar.gz", "gz", ""},
      {"Makefile", "", ""},
      {"drawing.odg", "odg", "text"},
      {"..hidden.docx", "docx", "word"},
      {"dir.d/file", "", ""},
      {"x.MHT", "mht", "web"},
      {"photo.JFIF", "jfif", "image"},
      {"...", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_ext(c.name), c.ext) << c.name;
    EXPECT_EQ(file_type(c.name).value_or(""), c.type) << c.name;
  }
  size_t n = 0;
  std::vector<std::string> names;
  for (const auto& [type, exts] : TYPES()) {
    n += exts.size();
    names.push_back(type);
  }
  // The total covers every row of the table, so adding or removing an extension means changing
  // this number.
  EXPECT_EQ(n, 91u);
  EXPECT_EQ(names, (std::vector<std::string>{"pdf", "word", "sheet", "slides", "ebook", "web",
                                             "image", "text"}));
  // Each extension once; the paged test follows the readers the table names.
  for (const Format& f : FORMATS()) {
    // Comparing addresses catches duplicates: a repeated extension would resolve to its first row,
    // and the second row would fail here.
    EXPECT_EQ(format_of(f.ext), &f) << f.ext;
    EXPECT_EQ(is_paged_ext(f.ext),
              f.reader == FormatReader::paged || f.reader == FormatReader::image)
        << f.ext;
  }
  for (const char* ext : {"pdf", "epub", "cbz", "webp", "jfif"}) EXPECT_TRUE(is_paged_ext(ext));
  // "odg" and "svg" have rows with other readers, while "PDF" and "" have no row at all.
  for (const char* ext : {"docx", "odg", "svg", "PDF", ""}) EXPECT_FALSE(is_paged_ext(ext));
}

TEST(Types, TheFrontEndListsTheTableTypesInOrder) {
  const std::string js = test::read_file(test::source_dir() / "static/js/types.js");
  std::vector<std::string> listed;
  // Matches an opening bracket, a quoted lower-case word, a comma, a blank and another quote;
  // group 1 is the type name.
  const std::regex pair(R"(\['([a-z]+)', ')");
  for (auto it = std::sregex_iterator(js.begin(), js.end(), pair); it != std::sregex_iterator();
       ++it)
    listed.push_back((*it)[1]);
  std::vector<std::string> table;
  for (const auto& [type, exts] : TYPES()) table.push_back(type);
  // Vector equality makes a missing, extra or reordered name fail.
  EXPECT_EQ(listed, table) << "static/js/types.js must list the types of src/extract/formats.cpp";
}

}  // namespace qlm
