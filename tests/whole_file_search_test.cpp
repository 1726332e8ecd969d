// Whole-file search over real PDFs made by MuPDF's own tool and read by real worker processes:
// two words on different pages find the file, and excluding one of them leaves it out.
#include <gtest/gtest.h>

#include <algorithm>

#include "indexed_folder.h"
#include "test_support.h"

namespace qlm {
namespace {

// A PDF with one page per text, written with `mutool create`.
void make_pdf(const test::TempDir& work, const fs::path& out, const std::vector<std::string>& pages) {
  std::vector<std::string> argv = {"/usr/bin/mutool", "create", "-o", out.string()};
  for (size_t i = 0; i < pages.size(); ++i) {
    fs::path page = work / (out.stem().string() + "-page" + std::to_string(i) + ".txt");
    test::write_file(page, "%%MediaBox 0 0 595 842\n%%Font Helv Helvetica\nBT /Helv 24 Tf 72 700 Td (" +
                               pages[i] + ") Tj ET\n");
    argv.push_back(page.string());
  }
  auto r = test::run_program(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST(WholeFileSearch, WordsOnDifferentPagesOfARealPdf) {
  if (!fs::exists("/usr/bin/mutool")) GTEST_SKIP() << "mutool is not installed";
  test::IndexedFolder f;
  test::TempDir work;
  make_pdf(work, f.root / "split.pdf", {"alpha stands here", "nothing of note", "beta stands here"});
  make_pdf(work, f.root / "together.pdf", {"alpha and beta together", "more text"});
  make_pdf(work, f.root / "only.pdf", {"alpha alone", "gamma"});
  f.run();
  auto ask = [&](const std::string& q) {
    SearchRequest r;
    r.q = q;
    return f.ix.search(r);
  };
  SearchResult both = ask("alpha beta");
  ASSERT_EQ(both.total_files, 2);
  // Where the words meet on one page ranks above where they are scattered.
  EXPECT_EQ(both.results[0].id, f.id_of("together.pdf"));
  EXPECT_EQ(both.results[1].id, f.id_of("split.pdf"));
  const SearchRecord& split = both.results[1];
  ASSERT_EQ(split.hits.size(), 2u);
  EXPECT_EQ(split.hits[0].loc, 0);
  EXPECT_EQ(split.hits[1].loc, 2);
  EXPECT_EQ(split.nsegs, 2);
  EXPECT_EQ(f.ix.hit_locs(split.id, "alpha beta"), (std::vector<long long>{0, 2}));

  SearchResult without = ask("alpha -beta");
  ASSERT_EQ(without.total_files, 1);
  EXPECT_EQ(without.results[0].id, f.id_of("only.pdf"));
  EXPECT_EQ(ask("\"alpha beta\"").total_files, 1);  // a phrase stays on one page
}

}  // namespace
}  // namespace qlm
