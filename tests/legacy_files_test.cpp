// Word, Excel and PowerPoint 97 files made by LibreOffice, indexed by the real binary: their text
// reaches the index and the snippets clean, with nothing of the container around it.
#include <gtest/gtest.h>

#include "core/index.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {

TEST(LegacyFiles, IndexedAsDocumentsWithoutContainerBytes) {
  test::TempDir tmp;
  fs::create_directories(tmp / "docs");
  for (const char* name :
       {"words.doc", "plain.doc", "sheets.xls", "slides.ppt", "locked.doc", "locked.xls"})
    fs::copy_file(test::source_dir() / "tests/fixtures/legacy" / name, tmp / "docs" / name);
  const std::string out = (tmp / "out.json").string();
  auto r = test::run_binary(
      {"--selftest", (tmp / "docs").string(), "--query", "harbour", "--selftest-out", out},
      {{"QLM_DATA", (tmp / "data").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // words.doc (its heading), slides.ppt (a note); the locked files show nothing but their name.
  EXPECT_EQ(test::read_file(out),
            R"({"files": 2, "by_type": {"slides": 1, "word": 1}, "indexed": 6, "errors": 0, )"
            R"("ocr": true})");

  Index ix(tmp / "data/index.db");
  std::string seen;  // every stored text and every snippet of a few searches
  for (const auto& row : ix.store().db().rows("SELECT body FROM segs WHERE loc >= 0"))
    seen += std::get<std::string>(row[0]) + "\n";
  for (const char* q : {"harbour", "herring", "lighthouse", "crates", "slide"})
    seen += test::search(ix, q).dump() + "\n";
  for (const char* marker : {"Root Entry", "CompObj", "\u00ff\u00ff\u00ff\u00ff", "Summary",
                             "WordDocument", "HYPERLINK", "secret draft"})
    EXPECT_EQ(seen.find(marker), std::string::npos) << marker;
  for (const char* text : {"Grüße aus Köln", "Südhafen", "Fog signal schedule", "tide tables"})
    EXPECT_NE(seen.find(text), std::string::npos) << text;

  Json problems = ix.errors();
  ASSERT_EQ(problems.size(), 2u) << problems.dump();
  for (const auto& p : problems) EXPECT_EQ(p["error"], "Password protected") << p.dump();
}

}  // namespace qlm
