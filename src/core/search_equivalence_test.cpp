// Whole-file search against a reference that asks the engine itself: every file's segments are
// put together in one row of a second full-text table, with a separator word between them that
// no query can match, so that the engine evaluates each generated query over each file's whole
// text while phrases still cannot cross from one segment into the next.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

#include "core/index.h"
#include "index_rows.h"
#include "query/query.h"
#include "test_support.h"

namespace qlm {
namespace {

// Several words share their first letters, so a cut-off one can match more than one of them: "riv"
// begins both river and rivet.
const std::vector<std::string> VOCAB = {"river", "rivet", "rover", "harbour", "harbor", "boat",
                                        "boats", "old",   "town",  "market",  "marked", "sea",
                                        "seal",  "ox",    "oxen",  "Über",    "uber",   "tide"};
const std::vector<std::string> TYPES = {"text", "pdf", "word", "sheet"};

struct FileInfo {
  long long id, root, size;
  double mtime;
  std::string type;
};

class Equivalence : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse: ix needs the directory of tmp, roots
  // needs ix, and ix is gone before tmp is.
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  std::vector<long long> roots{test::add_root_row(ix, "/r1"), test::add_root_row(ix, "/r2")};
  std::map<long long, FileInfo> files;
  // A fixed seed, so a failing query comes up again on the next run. One draw more or less
  // anywhere changes every file and query after it.
  std::mt19937 rng{20240611};

  int pick(int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); }
  const std::string& word() {
    return VOCAB[static_cast<size_t>(pick(static_cast<int>(VOCAB.size())))];
  }

  void SetUp() override {
    // The comparison is only fair while this tokenizer splits and folds words as the one of segs
    // does.
    ix.store().db().exec(
        "CREATE VIRTUAL TABLE ref USING fts5(body, tokenize='unicode61 remove_diacritics 2')");
    for (int f = 0; f < 600; ++f) {
      test::FileRows rows;
      rows.rel = "d" + std::to_string(f % 7) + "/f" + std::to_string(f) + ".txt";
      rows.type = TYPES[static_cast<size_t>(pick(4))];
      rows.size = pick(1000);
      rows.mtime = 1000 + pick(100) * 0.5;
      int nseg = 1 + pick(14);
      // The name goes in as loose words because a file's name counts as its text: file 10 has the
      // path d3/f10.txt and starts with "d3 f10 txt".
      std::string whole = "d" + std::to_string(f % 7) + " f" + std::to_string(f) + " txt";
      for (int s = 0; s < nseg; ++s) {
        std::string body;
        for (int w = 0, n = 1 + pick(8); w < n; ++w) body += (w ? " " : "") + word();
        rows.segs.push_back({s, body});
        whole += " zzsep " + body;
      }
      long long r = roots[static_cast<size_t>(pick(2))];
      long long id = test::add_file_rows(ix, r, rows);
      // The file id serves as rowid, so reference() gets file ids straight from the match.
      ix.store().db().rows("INSERT INTO ref(rowid, body) VALUES(?, ?)", {id, whole});
      files[id] = {id, r, rows.size, rows.mtime, rows.type};
    }
  }

  // Joins one to six random pieces with no care for grammar: brackets need not close, and
  // operators may stand next to each other or at the ends. This is how refused expressions arise.
  // Four draws in twelve give a plain word.
  std::string query() {
    std::string q;
    for (int i = 0, n = 1 + pick(6); i < n; ++i) {
      std::string w = word();
      switch (pick(12)) {
        case 0:
          q += "OR";
          break;
        case 1:
          q += "NOT";
          break;
        case 2:
          q += "AND";
          break;
        case 3:
          q += "(";
          break;
        case 4:
          q += ")";
          break;
        case 5:
          q += "-" + w;
          break;
        case 6:
          q += "\"" + w + " " + word() + "\"";
          break;
        case 7:
          // Cuts by bytes, to two or three: river gives "ri" or "riv". "Über" gives "Ü" or "Üb",
          // since its first letter takes two bytes in UTF-8, so no character is split.
          q += w.substr(0, 2 + static_cast<size_t>(pick(2))) + (pick(2) ? "*" : "");
          break;
        default:
          q += w;
          break;
      }
      q += " ";
    }
    return q;
  }

  // The engine's answer over whole files, or nothing when it refuses the expression.
  std::optional<std::set<long long>> reference(const std::string& fts) {
    std::set<long long> out;
    try {
      for (auto& row : ix.store().db().rows("SELECT rowid FROM ref WHERE ref MATCH ?", {fts}))
        out.insert(std::get<long long>(row[0]));
    } catch (const DbError&) {
      return std::nullopt;
    }
    return out;
  }

  // Matching segments per file, for an expression of the positive terms joined by OR.
  std::map<long long, std::pair<long long, long long>> segments(const Query& q) {
    std::string any;
    for (const Term& t : q.terms) {
      // One pair of quotes around all words of a term keeps a phrase a phrase, and the star
      // follows the closing quote: river as a prefix and the phrase old town give "river"* OR "old
      // town".
      std::string words;
      for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
      any += (any.empty() ? "" : " OR ") + ("\"" + words + "\"" + (t.prefix ? "*" : ""));
    }
    std::map<long long, std::pair<long long, long long>> out;  // id: (all, content)
    for (auto& row :
         ix.store().db().rows("SELECT file_id, loc FROM segs WHERE segs MATCH ?", {any})) {
      auto& [all, content] = out[std::get<long long>(row[0])];
      ++all;
      // The name segment has a negative loc: it counts in the first number but not in the second.
      content += std::get<long long>(row[1]) >= 0;
    }
    return out;
  }
};

TEST_F(Equivalence, WholeFileAnswersMatchTheEnginesOverEachFile) {
  int refused = 0, nonempty = 0;
  for (int i = 0; i < 3000; ++i) {
    SearchRequest r;
    r.q = query();
    r.prefix = pick(4) != 0;
    if (pick(3) == 0)
      r.types = {TYPES[static_cast<size_t>(pick(4))], TYPES[static_cast<size_t>(pick(4))]};
    if (pick(4) == 0) r.root = roots[static_cast<size_t>(pick(2))];
    if (pick(4) == 0) r.after = 1000 + pick(50);
    if (pick(4) == 0) r.before = 1010 + pick(50);
    if (pick(4) == 0) r.min_size = pick(500);
    if (pick(4) == 0) r.max_size = 300 + pick(700);
    r.sort = static_cast<SortBy>(pick(5));
    if (pick(2)) r.descending = pick(2) == 1;
    // More than the 600 files, so the page holds the whole answer and can be compared with the
    // full set.
    r.limit = 1000;
    SCOPED_TRACE("query: " + r.q);

    Query q(r.q, r.prefix);
    SearchResult all = ix.search(r);
    if (q.empty()) {
      EXPECT_TRUE(all.empty_query);
      continue;
    }
    auto direct = reference(q.fts);
    EXPECT_EQ(all.fallback, !direct.has_value());
    std::optional<Query> used;
    if (direct) {
      used.emplace(q);
    } else {
      ++refused;
      // The fallback is the words of all positive terms as a new query, read as prefixes even
      // where r.prefix is false. Its text is compared first, so that the hits below are counted
      // for the same words.
      std::string words;
      for (auto& t : q.terms)
        for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
      used.emplace(words, true);
      ASSERT_EQ(all.fts, used->fts);
      direct = reference(used->fts);
      ASSERT_TRUE(direct.has_value()) << used->fts;
    }
    auto segs = segments(*used);
    std::set<long long> want;
    long long want_hits = 0;
    for (long long id : *direct) {
      const FileInfo& f = files.at(id);
      if (!r.types.empty() && std::find(r.types.begin(), r.types.end(), f.type) == r.types.end())
        continue;
      if (r.root && f.root != *r.root) continue;
      if (r.after && f.mtime < *r.after) continue;
      // after takes in its own value, before does not: 1010 and 1020 let through 1010.0 up to
      // 1019.5, as times here go in steps of a half.
      if (r.before && !(f.mtime < *r.before)) continue;
      if (r.min_size && f.size < *r.min_size) continue;
      if (r.max_size && f.size > *r.max_size) continue;
      want.insert(id);
      want_hits += segs[id].first;
    }
    std::set<long long> got;
    for (auto& x : all.results) {
      got.insert(x.id);
      EXPECT_EQ(x.nsegs, segs[x.id].second) << x.id;
    }
    ASSERT_EQ(got, want);
    // The order follows the key asked for.
    const bool desc = r.descending.value_or(r.sort == SortBy::date || r.sort == SortBy::size);
    // Relevance is skipped, as nothing here works out the expected ranks. For the other keys,
    // neighbours in order mean the whole list is.
    for (size_t k = 1; k < all.results.size() && r.sort != SortBy::relevance; ++k) {
      const SearchRecord &a = all.results[k - 1], &b = all.results[k];
      auto key = [&](const SearchRecord& x) -> std::tuple<double, std::string> {
        switch (r.sort) {
          case SortBy::date:
            return {x.mtime, ""};
          case SortBy::size:
            return {static_cast<double>(x.size), ""};
          case SortBy::name:
            return {0, x.name};
          default:
            return {0, x.type};
        }
      };
      // Written as a negated less-than so that equal keys pass in either direction.
      EXPECT_TRUE(desc ? !(key(a) < key(b)) : !(key(b) < key(a))) << a.id << " " << b.id;
    }
    EXPECT_EQ(all.total_files, static_cast<long long>(want.size()));
    EXPECT_EQ(all.total_hits, want_hits);
    nonempty += !want.empty();

    // A page is the same slice of the same order.
    if (all.results.size() > 2) {
      SearchRequest p = r;
      p.offset = pick(static_cast<int>(all.results.size()));
      p.limit = 1 + pick(5);
      SearchResult page = ix.search(p);
      EXPECT_EQ(page.total_files, all.total_files);
      EXPECT_EQ(page.total_hits, all.total_hits);
      for (size_t k = 0; k < page.results.size(); ++k)
        EXPECT_EQ(page.results[k].id, all.results[static_cast<size_t>(p.offset) + k].id);
      // The last page may be short: with 10 files, offset 8 and limit 5, two results are due.
      EXPECT_EQ(static_cast<long long>(page.results.size()),
                std::min<long long>(p.limit, all.total_files - p.offset));
    }
  }
  // The generator reaches every kind of answer.
  EXPECT_GT(refused, 100);
  // Without these floors, a generator that only made empty answers would still pass.
  EXPECT_GT(nonempty, 1000);
}

}  // namespace
}  // namespace qlm
