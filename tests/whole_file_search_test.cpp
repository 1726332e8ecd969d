// Whole-file search over real PDFs made by MuPDF's own tool and read by real worker processes:
// two words on different pages find the file, and excluding one of them leaves it out. And the
// in-context listing of the real server over a huge file of one word stays small.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "indexed_folder.h"
#include "peak_memory.h"
#include "running_app.h"
#include "test_support.h"
#include "util/json.h"

namespace qlm {
namespace {

// A PDF with one page per text, written with `mutool create`.
void make_pdf(const test::TempDir& work, const fs::path& out,
              const std::vector<std::string>& pages) {
  std::vector<std::string> argv = {"/usr/bin/mutool", "create", "-o", out.string()};
  for (size_t i = 0; i < pages.size(); ++i) {
    fs::path page = work / (out.stem().string() + "-page" + std::to_string(i) + ".txt");
    test::write_file(page,
                     "%%MediaBox 0 0 595 842\n%%Font Helv Helvetica\nBT /Helv 24 Tf 72 700 Td (" +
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
  make_pdf(work, f.root / "split.pdf",
           {"alpha stands here", "nothing of note", "beta stands here"});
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
  // A phrase stays on one page: not from the end of one page into the next.
  EXPECT_EQ(ask("\"and beta\"").total_files, 1);
  EXPECT_EQ(ask("\"note beta\"").total_files, 0);
}

TEST(WholeFileSearch, TheListingOfAHugeOneWordFileStaysSmall) {
  test::RunningApp app;
  test::TempDir docs;
  std::string text;
  for (int i = 0; i < 500000; ++i) text += "egret ";  // 3 MB
  test::write_file(docs / "egrets.txt", text);
  ASSERT_EQ(app.post("/api/roots/add", to_json(Json{{"path", docs.path().string()}})).status, 200);
  ASSERT_TRUE(app.wait_indexed());
  const test::PeakMemory peak(app.app->pid());
  ASSERT_TRUE(peak.known());
  auto r = app.get("/api/context?q=egret&words=2000");
  ASSERT_EQ(r.status, 200);
  Json a = parse_json(r.body);
  EXPECT_EQ(a["cut"], true);
  EXPECT_EQ(a["total"], CONTEXT_COUNT_HITS);
  EXPECT_EQ(a["hits_listed"], CONTEXT_LIST_HITS);
  EXPECT_EQ(a["files_listed"], 1);
  EXPECT_EQ(a["total_files"], 1);
  ASSERT_EQ(a["files"].size(), 1u);
  ASSERT_EQ(a["files"][0]["hits"].size(), static_cast<size_t>(CONTEXT_LIST_HITS));
  // Context words are held at the cap: as many egrets before as the cap allows.
  const std::string pre = a["files"][0]["hits"][150]["pre"];
  EXPECT_EQ(std::count(pre.begin(), pre.end(), ' ') + 1, CONTEXT_MAX_WORDS);
  EXPECT_TRUE(peak.rose_less_than(150 * 1024));
}

}  // namespace
}  // namespace qlm
