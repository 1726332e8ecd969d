#include "core/ranker.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <thread>

#include "core/index.h"
#include "core/search.h"
#include "index_rows.h"
#include "query/query.h"
#include "test_support.h"

namespace qlm {
namespace {

// A small vocabulary with shared prefixes, accents and repeats, so that generated queries match
// often, prefixes merge several words and many rows tie on rank.
const std::vector<std::string> WORDS = {
    "river", "riverside", "rivet", "harbour", "harp",   "hare",    "old",  "town",
    "tower", "market",    "café",  "cafe",    "über",   "naïve",   "boat", "boats",
    "ship",  "winter",    "red",   "blue",    "mp3",    "kestrel", "the",  "and",
    "a",     "x",         "stone", "stones",  "bridge", "brick"};
const std::vector<std::string> TYPES = {"text", "pdf", "word", "sheet"};

std::string pick(std::mt19937& rng, const std::vector<std::string>& v) {
  return v[rng() % v.size()];
}

std::string body(std::mt19937& rng, int words) {
  std::string b;
  for (int i = 0; i < words; ++i) {
    // Skewed towards the front of the list, so some words are common and some rare.
    size_t k = std::min(rng() % WORDS.size(), rng() % WORDS.size());
    b += WORDS[k] + (rng() % 9 == 0 ? ". " : " ");
  }
  return b;
}

// One query of the language: words, prefixes, phrases, negations, operators and parentheses,
// sometimes in forms the engine rejects.
std::string query(std::mt19937& rng) {
  std::string q;
  int items = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < items; ++i) {
    if (i) q += " ";
    switch (rng() % 10) {
      case 0:
        q += "\"" + pick(rng, WORDS) + " " + pick(rng, WORDS) + "\"";
        break;
      case 1:
        q += pick(rng, WORDS).substr(0, 2 + rng() % 2) + "*";
        break;
      case 2:
        q += "-" + pick(rng, WORDS);
        break;
      case 3:
        q += pick(rng, WORDS) + " OR " + pick(rng, WORDS);
        break;
      case 4:
        q += "( " + pick(rng, WORDS) + " OR " + pick(rng, WORDS) + " )";
        break;
      case 5:
        q += "NOT " + pick(rng, WORDS);
        break;
      case 6:
        q += "AND " + pick(rng, WORDS);
        break;
      default:
        q += pick(rng, WORDS);
    }
  }
  return q;
}

Json without_time(Json a) {
  a.erase("ms");
  return a;
}

class Ranking : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  long long roots[2] = {test::add_root_row(ix, "/data/a"), test::add_root_row(ix, "/data/b")};
  std::mt19937 rng{7};

  long long add_file(int n) {
    test::FileRows f;
    f.rel = "dir/" + pick(rng, WORDS) + "_" + std::to_string(n) + ".txt";
    f.type = pick(rng, TYPES);
    int segs = static_cast<int>(rng() % 7);
    for (int s = 0; s < segs; ++s) {
      // Now and then two segments share a location, as long pages split into several do.
      long long loc = s - (s > 2 && rng() % 4 == 0 ? 1 : 0);
      f.segs.emplace_back(loc, body(rng, 3 + static_cast<int>(rng() % 40)));
    }
    return test::add_file_rows(ix, roots[rng() % 2], f);
  }

  // The engine's ranked rows, as the single statement gives them.
  std::vector<Ranker::Row> engine_rows(const std::string& fts, int limit) {
    std::vector<Ranker::Row> rows;
    Stmt st(ix.store().db(),
            "SELECT rowid, file_id, rank FROM segs WHERE segs MATCH ? ORDER BY "
            "rank LIMIT " +
                std::to_string(limit));
    st.bind(1, fts);
    while (st.step()) rows.push_back({st.int64(0), st.int64(1), st.dbl(2)});
    return rows;
  }
};

// Every answer field by field against the engine's statement, for thousands of generated
// queries, with one thread, with three parts, and with a row cap low enough to cut most answers
// (so the bounded selection and its ties are at work).
TEST_F(Ranking, AnswersEqualTheEnginesStatement) {
  for (int i = 0; i < 300; ++i) add_file(i);
  Searcher ref(ix.store(), {true, 1, 50000});
  Searcher one(ix.store(), {false, 1, 50000});
  Searcher parts(ix.store(), {false, 3, 50000, 1});
  Searcher ref_cap(ix.store(), {true, 1, 25});
  Searcher cap(ix.store(), {false, 2, 25, 1});
  int fallbacks = 0, answered = 0;
  for (int i = 0; i < 2000; ++i) {
    std::string q = query(rng);
    std::vector<std::string> types;
    if (rng() % 4 == 0) types = {pick(rng, TYPES)};
    std::optional<long long> root;
    if (rng() % 4 == 0) root = roots[rng() % 2];
    int limit = static_cast<int>(rng() % 4 == 0 ? rng() % 3 : 1 + rng() % 40);
    bool prefix = rng() % 3 != 0;
    SCOPED_TRACE(q + " limit " + std::to_string(limit) + (prefix ? "" : " no prefix"));
    Json want = without_time(ref.search(q, types, root, limit, prefix));
    ASSERT_EQ(without_time(one.search(q, types, root, limit, prefix)), want);
    ASSERT_EQ(without_time(parts.search(q, types, root, limit, prefix)), want);
    ASSERT_EQ(without_time(cap.search(q, types, root, limit, prefix)),
              without_time(ref_cap.search(q, types, root, limit, prefix)));
    if (want.contains("fts") && want["fts"] != Query(q, prefix).fts) ++fallbacks;
    if (!want["results"].empty()) ++answered;
  }
  // The generator reaches both the fallback and real answers.
  EXPECT_GT(fallbacks, 20);
  EXPECT_GT(answered, 1000);
}

// The rows themselves, rank bits included, come from the ranker and not from the engine.
TEST_F(Ranking, RanksAreTheEnginesToTheBit) {
  for (int i = 0; i < 200; ++i) add_file(i);
  Ranker ranker(ix.store(), 2, 1);
  for (const char* fts :
       {"\"river\"*", "\"the\"", "\"old town\"", "\"boat\" OR \"ship\"*", "\"red\" NOT \"blue\"",
        "\"a\" \"the\"", "( \"x\" OR \"hare\" ) AND \"the\""}) {
    for (int limit : {1, 7, 30, 50000}) {
      SCOPED_TRACE(std::string(fts) + " limit " + std::to_string(limit));
      auto got = ranker.top(ix.store().db(), fts, static_cast<size_t>(limit));
      ASSERT_TRUE(got.has_value());
      auto want = engine_rows(fts, limit);
      ASSERT_EQ(got->size(), want.size());
      for (size_t k = 0; k < want.size(); ++k) {
        EXPECT_EQ((*got)[k].rowid, want[k].rowid) << k;
        EXPECT_EQ((*got)[k].file_id, want[k].file_id) << k;
        EXPECT_EQ(std::memcmp(&(*got)[k].rank, &want[k].rank, sizeof(double)), 0) << k;
      }
    }
  }
}

// Batches committed between searches (new files, deleted files, rowids of deleted files used
// again) are seen at once, and the ranker keeps answering rather than handing over to the engine.
TEST_F(Ranking, FollowsTheIndexAsItChanges) {
  for (int i = 0; i < 60; ++i) add_file(i);
  Searcher ref(ix.store(), {true});
  Searcher fast(ix.store(), {false, 2, 50000, 1});
  // Maps built by a helper while the engine answers, whatever the table's size.
  Searcher aside(ix.store(), {false, 2, 50000, 1, 0});
  Ranker ranker(ix.store(), 1, 1), aside_ranker(ix.store(), 2, 1, 0);
  auto same = [&](const std::string& step) {
    SCOPED_TRACE(step);
    for (const char* q : {"river", "the", "old town", "ha", "boat OR ship"}) {
      ASSERT_EQ(without_time(fast.search(q)), without_time(ref.search(q))) << q;
      ASSERT_EQ(without_time(aside.search(q)), without_time(ref.search(q))) << q;
    }
    EXPECT_TRUE(ranker.top(ix.store().db(), "\"the\"", 50).has_value());
    // The table changed since the last step: the first search goes to the engine while a helper
    // builds the map, and the ones after it rank.
    EXPECT_FALSE(aside_ranker.top(ix.store().db(), "\"the\"", 50).has_value());
    aside_ranker.settle();
    auto rows = aside_ranker.top(ix.store().db(), "\"the\"", 50);
    ASSERT_TRUE(rows.has_value());
    auto want = ix.store().db().rows(
        "SELECT rowid FROM segs WHERE segs MATCH '\"the\"' ORDER BY rank LIMIT 50");
    ASSERT_EQ(rows->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i)
      EXPECT_EQ((*rows)[i].rowid, std::get<long long>(want[i][0]));
  };
  same("start");
  for (int i = 60; i < 70; ++i) add_file(i);
  same("added");
  // The newest file goes, so the next one is given its rowids again.
  auto last = ix.store().db().rows("SELECT id, seg_lo, seg_hi FROM files ORDER BY seg_hi DESC");
  ix.store().write([&](Db& d) {
    Store::_delete_file(d, std::get<long long>(last[0][0]), std::get<long long>(last[0][1]),
                        std::get<long long>(last[0][2]));
    Store::_delete_file(d, std::get<long long>(last[5][0]), std::get<long long>(last[5][1]),
                        std::get<long long>(last[5][2]));
  });
  same("deleted");
  add_file(100);
  add_file(101);
  auto fresh = ix.store().db().rows(
      "SELECT min(seg_lo) FROM (SELECT seg_lo FROM files ORDER BY id DESC LIMIT 2)");
  EXPECT_LE(std::get<long long>(fresh[0][0]), std::get<long long>(last[0][2]))
      << "the new files took the deleted file's rowids";
  same("rowids used again");

  // A rebuild: every file deleted, then files of the same paths and shapes written again, so ids
  // and rowid ranges repeat exactly while the texts (and row sizes) differ.
  auto shape = [&](int words) {
    ix.store().write([](Db& d) { d.exec("DELETE FROM files; DELETE FROM segs;"); });
    for (int i = 0; i < 8; ++i) {
      test::FileRows f{"dir/f" + std::to_string(i) + ".txt", {}};
      for (int k = 0; k < 3; ++k) f.segs.emplace_back(k, body(rng, words + i * k));
      test::add_file_rows(ix, roots[0], f);
    }
  };
  shape(5);
  same("rebuilt");
  auto before = ix.store().db().rows("SELECT id, seg_lo, seg_hi FROM files ORDER BY id");
  shape(30);
  EXPECT_EQ(ix.store().db().rows("SELECT id, seg_lo, seg_hi FROM files ORDER BY id"), before);
  same("rebuilt with other texts");
}

// A segment no file claims (written by something else than the segment writer): the map cannot
// name its file, so the engine answers, and the answer stays the reference's.
TEST_F(Ranking, RowsOutsideEveryFileGoToTheEngine) {
  for (int i = 0; i < 20; ++i) add_file(i);
  ix.store().write(
      [](Db& d) { d.rows("INSERT INTO segs(body, file_id, loc) VALUES('the river', 999, 0)"); });
  Ranker ranker(ix.store(), 1);
  EXPECT_FALSE(ranker.top(ix.store().db(), "\"the\"", 50).has_value());
  Searcher ref(ix.store(), {true}), fast(ix.store(), {false});
  EXPECT_EQ(without_time(fast.search("the river")), without_time(ref.search("the river")));
}

// A cancel flag stops a search: through the ranker's row check, and through the connection's
// progress check for any statement. The helpers are free again for the next search.
TEST_F(Ranking, CancelStopsTheSearch) {
  for (int i = 0; i < 50; ++i) add_file(i);
  Searcher fast(ix.store(), {false, 2, 50000, 1}), ref(ix.store(), {true});
  std::atomic<bool> cancel{true};
  EXPECT_THROW(fast.search("the", {}, std::nullopt, 300, true, &cancel), SearchCancelled);
  EXPECT_THROW(ref.search("the", {}, std::nullopt, 300, true, &cancel), SearchCancelled);
  EXPECT_THROW(fast.search("(red OR blue) car", {}, std::nullopt, 300, true, &cancel),
               SearchCancelled)
      << "an interrupted statement is not retried with the fallback";
  cancel = false;
  EXPECT_EQ(without_time(fast.search("the", {}, std::nullopt, 300, true, &cancel)),
            without_time(ref.search("the")));

  // Set while the scan runs: the scan sees it at the next row and stops there.
  Db& db = ix.store().db();
  FtsStatsOnce stats;
  int seen = 0;
  std::atomic<bool> flag{false};
  DbWatch watch(db, &flag);
  try {
    FtsScan::run(db, "\"the\"", 1, 1LL << 40, stats, [&](long long, const int*, int) {
      ++seen;
      flag = true;
    });
    ADD_FAILURE() << "not interrupted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.interrupted()) << e.what();
  }
  EXPECT_EQ(seen, 1);

  // Any statement of a watched connection: a long recursive count stops within a few hundred
  // steps of the flag turning true.
  std::atomic<bool> stop{false};
  DbWatch watch2(db, &stop);
  Stmt st(db, "WITH RECURSIVE c(n) AS (SELECT 1 UNION ALL SELECT n+1 FROM c) SELECT n FROM c");
  long long n = 0;
  try {
    while (st.step()) {
      if (++n == 1000) stop = true;
    }
    ADD_FAILURE() << "not interrupted";
  } catch (const DbError& e) {
    EXPECT_TRUE(e.interrupted());
  }
  EXPECT_LT(n, 1100);
}

}  // namespace
}  // namespace qlm
