/*
 * Checks the folder walk against real files in a temporary directory, and the store's row
 * operations on one place within a root. The walk half builds a small tree, scans chosen scopes of
 * it, and compares the files found, the scopes reported as walked and the events an observer
 * receives. The store half fills two roots with identical rows, so that a query or a replacement
 * that ignored the root would show up in the counts. Both halves sort or count results before
 * comparing, so the order of rows does not matter, while the order of observer events does.
 */
#include "core/scan.h"

#include <gtest/gtest.h>

#include "core/index.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {
namespace {

// Records what the walk tells its observer.
struct Seen : WalkObserver {
  std::vector<std::string> events;
  // The " full" suffix puts the flag into the event text, so one string comparison checks both the
  // id and the flag.
  void root_begins(long long id, const fs::path&, bool full) override {
    events.push_back("begins " + std::to_string(id) + (full ? " full" : ""));
  }
  void root_missing(long long id, const fs::path&) override {
    events.push_back("missing " + std::to_string(id));
  }
  void folder(long long, const fs::path& dir) override {
    events.push_back("folder " + dir.filename().string());
  }
  void root_ends(long long id, size_t files) override {
    events.push_back("ends " + std::to_string(id) + " " + std::to_string(files));
  }
};

TEST(ScanScopes, OnlyTheScopesWithTheWholeWalksRules) {
  test::TempDir tmp;
  const fs::path top = tmp / "root";
  for (const char* rel : {"a/x.txt", "a/deep/y.txt", "node_modules/n.txt", ".cache/c.txt",
                          "b/.hidden.txt", "b/ok.txt", "b/Node_Modules/m.txt"})
    test::write_file(top / rel, "text");
  fs::create_directory_symlink(top / "a", top / "link");
  // Root 2 points at a folder that is never created, which makes it the missing root in the cases
  // below.
  const std::vector<RootRow> roots = {{1, top.string(), 0}, {2, (tmp / "gone").string(), 0}};
  const Json settings = Store::DEFAULTS();

  struct Case {
    // Each scope is a root id and a path relative to that root; "" stands for the whole root.
    std::vector<Scope> scopes;
    std::vector<std::string> found;
    // Can be shorter than `scopes`: {1, "a/x.txt"} is dropped when {1, "a"} already covers it.
    std::vector<Scope> walked;
  };
  const Case CASES[] = {
      {{{1, "a/x.txt"}}, {"a/x.txt"}, {{1, "a/x.txt"}}},
      {{{1, "a"}, {1, "a/x.txt"}}, {"a/x.txt", "a/deep/y.txt"}, {{1, "a"}}},
      // Under an excluded or hidden folder, or through a link to a folder: nothing.
      {{{1, "node_modules/n.txt"}}, {}, {{1, "node_modules/n.txt"}}},
      {{{1, ".cache/c.txt"}}, {}, {{1, ".cache/c.txt"}}},
      {{{1, "b/Node_Modules/m.txt"}}, {}, {{1, "b/Node_Modules/m.txt"}}},
      {{{1, "link/x.txt"}}, {}, {{1, "link/x.txt"}}},
      {{{1, "b/.hidden.txt"}, {1, "b/ok.txt"}},
       {"b/ok.txt"},
       {{1, "b/.hidden.txt"}, {1, "b/ok.txt"}}},
      // A path that is gone is walked (what was there is gone too); a missing root is not.
      {{{1, "a/none.txt"}, {2, ""}}, {}, {{1, "a/none.txt"}}},
      // Roots the scan does not know are passed over.
      {{{7, ""}}, {}, {}},
  };
  for (const Case& c : CASES) {
    ScanResult out;
    ASSERT_TRUE(
        scan_scopes(roots, c.scopes, settings, {}, out, [](const fs::path&) { return true; }));
    std::vector<std::string> found;
    for (const auto& [key, e] : out.found) found.push_back(key.second);
    std::sort(found.begin(), found.end());
    std::vector<std::string> want = c.found;
    std::sort(want.begin(), want.end());
    // The first scope labels a failure, so every case needs at least one scope.
    EXPECT_EQ(found, want) << c.scopes[0].second;
    EXPECT_EQ(out.walked, c.walked) << c.scopes[0].second;
  }

  // The observer hears of every folder before it is listed, and of whole roots.
  Seen seen;
  ScanResult out;
  ASSERT_TRUE(scan_scopes(
      roots, {{1, "a"}, {2, ""}}, settings, {}, out, [](const fs::path&) { return true; }, &seen));
  // Walking a place inside root 1 gives folder events but no "begins" or "ends"; the missing root
  // is still announced.
  EXPECT_EQ(seen.events, (std::vector<std::string>{"folder a", "folder deep", "missing 2"}));
  // Without this, front() below would still be "folder a" from the scoped walk.
  seen.events.clear();
  ScanResult whole;
  ASSERT_TRUE(scan_roots(
      {roots[0]}, settings, {}, whole, [](const fs::path&) { return true; }, &seen));
  EXPECT_EQ(seen.events.front(), "begins 1 full");
  EXPECT_EQ(seen.events.back(), "ends 1 3") << "a/x.txt, a/deep/y.txt, b/ok.txt";
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "folder b"), 1);
  EXPECT_EQ(std::count(seen.events.begin(), seen.events.end(), "folder node_modules"), 0);
}

}  // namespace
}  // namespace qlm

namespace qlm {
namespace {

TEST(StoreUnder, RowsAndSkippedEntriesAtOrBeneathAPlace) {
  test::TempDir tmp;
  Store store(tmp / "index.db");
  // Names chosen around "a/": a space and '.' sort below '/', so "a b/z.txt" and "a.txt" fall in
  // the range from "a" to "a0" and only the exact test drops them; "ab/w.txt" lies past the range.
  const std::vector<std::string> rels = {"a",         "a/x.txt",  "a/b/y.txt", "a.txt",
                                         "a b/z.txt", "ab/w.txt", "b.txt"};
  std::vector<std::pair<std::string, SkipRow>> skipped;
  for (const std::string& rel : rels) skipped.push_back({rel, SkipRow{"hidden", 0, 0}});
  for (long long root : {1, 2}) {
    for (const std::string& rel : rels) test::add_file_rows(store, root, {.rel = rel});
    store.write([&](WriteTxn& t) { Store::_replace_skipped(t, root, skipped); });
  }
  auto under = [&](const std::string& place) {
    std::vector<std::string> out;
    for (const FileRow& r : store.file_rows_under(1, place)) out.push_back(r.rel);
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(under("a"), (std::vector<std::string>{"a", "a/b/y.txt", "a/x.txt"}));
  EXPECT_EQ(under("a/b"), (std::vector<std::string>{"a/b/y.txt"}));
  EXPECT_EQ(under("a.txt"), (std::vector<std::string>{"a.txt"}));
  // An empty place means the whole root: 7 rows, not the 14 of both roots.
  EXPECT_EQ(under("").size(), rels.size());
  EXPECT_TRUE(under("c").empty());

  // The skipped entries there are replaced by those of the new list that lie there.
  store.write([&](WriteTxn& t) {
    // The "b.txt" entry lies outside "a", so it is ignored and the stored row keeps the reason
    // "hidden".
    Store::_replace_skipped_under(
        t, 1, "a", {{"a/new.txt", SkipRow{"hidden", 1, 2}}, {"b.txt", SkipRow{"excluded", 1, 2}}});
  });
  std::vector<std::string> left;
  for (const auto& [key, row] : store.skipped_rows())
    if (key.first == 1) left.push_back(key.second + ":" + row.reason);
  // Seven rows less the three at or beneath "a" ("a", "a/x.txt", "a/b/y.txt"), plus "a/new.txt",
  // leaves five.
  EXPECT_EQ(left, (std::vector<std::string>{"a b/z.txt:hidden", "a.txt:hidden", "a/new.txt:hidden",
                                            "ab/w.txt:hidden", "b.txt:hidden"}));
  EXPECT_EQ(store.skipped_rows().size(), 5 + rels.size()) << "the other root's stay";
}

}  // namespace
}  // namespace qlm
