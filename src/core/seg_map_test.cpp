#include "core/seg_map.h"

#include <gtest/gtest.h>

#include "core/index.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {
namespace {

void expect_same(const SegMap::Snap& got, const SegMap::Snap& want, const std::string& step) {
  SCOPED_TRACE(step);
  EXPECT_EQ(got.version, want.version);
  EXPECT_EQ(got.lo, want.lo);
  EXPECT_EQ(got.hi, want.hi);
  EXPECT_EQ(got.file, want.file);
  EXPECT_EQ(got.root, want.root);
  EXPECT_EQ(got.bytes, want.bytes);
  EXPECT_EQ(got.type, want.type);
  EXPECT_EQ(got.types, want.types);
  EXPECT_EQ(got.mtime, want.mtime);
  EXPECT_EQ(got.name_order, want.name_order);
  EXPECT_EQ(got.name, want.name);
  EXPECT_EQ(got.size, want.size);
  EXPECT_EQ(got.whole, want.whole);
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.tokens, want.tokens);
}

class SegMapTest : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  SegMap live;  // kept across the steps, as a Searcher keeps it

  long long add(long long root, const std::string& rel, std::vector<std::string> bodies,
                const std::string& type = "text", double mtime = 1700000000.5) {
    test::FileRows f;
    f.rel = rel;
    f.type = type;
    f.mtime = mtime;
    f.size = static_cast<long long>(rel.size()) * 10;
    for (size_t i = 0; i < bodies.size(); ++i) f.segs.emplace_back(i, bodies[i]);
    return test::add_file_rows(ix, root, f);
  }
  void remove(long long id) {
    auto range = ix.store().seg_range(id);
    ASSERT_TRUE(range);
    ix.store().write([&](WriteTxn& t) { Store::_delete_file(t, id, range->lo, range->hi); });
  }
  // The map kept across the steps against one built from nothing; returns the rows whose sizes
  // the kept one read.
  long long check(const std::string& step) {
    Db& d = ix.store().db();
    ReadTxn txn(d);
    const std::string v = SegMap::version(d);
    auto got = live.current(d, v);
    SegMap fresh;
    auto want = fresh.current(d, v);
    expect_same(*got, *want, step);
    EXPECT_EQ(want->sizes_read, want->rows) << step;
    return got->sizes_read;
  }
};

TEST_F(SegMapTest, AMapMadeFromTheHeldOneIsTheMapBuiltAnew) {
  long long r1 = test::add_root_row(ix, "/r1"), r2 = test::add_root_row(ix, "/r2");
  // Names whose order differs between folded and exact comparison, accents, equal names.
  const std::vector<std::string> names = {"b.txt",     "B.txt",     "a.txt",   "_a.txt",
                                          "Ärger.txt", "arger.txt", "Z.pdf",   "z.pdf",
                                          "a.txt",     "[x].txt",   "a b.doc", "ab.doc"};
  std::vector<long long> ids;
  for (size_t i = 0; i < 40; ++i) {
    std::string rel = "d" + std::to_string(i) + "/" + names[i % names.size()];
    std::vector<std::string> bodies;
    for (size_t s = 0; s < i % 5; ++s)
      bodies.push_back("river " + std::string(s + 1, 'x') + " boat");
    ids.push_back(
        add(i % 2 ? r2 : r1, rel, bodies, i % 3 ? "text" : "pdf", 1.7e9 + static_cast<double>(i)));
  }
  EXPECT_GT(check("first build"), 0);

  // Appended files: only their rows are read.
  long long rows = 0;
  for (int i = 0; i < 5; ++i) {
    add(r1, "new/N" + std::to_string(i) + ".txt", {"one two three", "four"}, "word");
    rows += 3;
  }
  EXPECT_EQ(check("appended"), rows);

  // Deleted files in the middle: nothing is read.
  for (size_t i : {3, 4, 17}) remove(ids[i]);
  EXPECT_EQ(check("deleted"), 0);

  // A file replaced: a new id and rows at the end, the old ones gone; several commits at once.
  remove(ids[20]);
  add(r2, "d2/a.txt", {"harbour", "river river"}, "text");
  add(r1, "sheet.xlsx", {"cells"}, "sheet");  // a type the map did not hold
  EXPECT_EQ(check("replaced"), 5);

  // A new root with files, and a root removed with its files.
  long long r3 = test::add_root_row(ix, "/r3");
  add(r3, "A.txt", {"market"});
  add(r3, "a.txt", {"Market town"});
  EXPECT_EQ(check("new root"), 4);
  ix.store().remove_root(r2);
  EXPECT_EQ(check("root removed"), 0);

  // The newest file deleted and another written in its place: it gets the same id and rowids,
  // and here the same name, type, size and time, but other text. Its sizes cannot be taken over.
  long long last = add(r1, "same.txt", {"a b c d"});
  check("before the reuse");
  remove(last);
  long long again = add(r1, "same.txt", {"a b"});
  ASSERT_EQ(again, last);
  check("id and rowids given out again");

  // Every file gone, then one back.
  ix.store().write([&](Db& w) {
    w.exec("DELETE FROM segs");
    w.exec("DELETE FROM files");
  });
  check("empty");
  add(r1, "back.txt", {"again"});
  check("one file back");
}

}  // namespace
}  // namespace qlm
