/*
 * Tests searching over small hand-made indexes: which files match, their order, hits, snippets,
 * paging and filters, and what happens to expressions the engine refuses. Each test adds rows
 * through the fixture, then searches through a helper that returns JSON, or with a typed request
 * where it needs sorts, paging or cancelling. Where the right order cannot be read off by eye,
 * reference() works it out from the engine's own ranks. Some tests also change or read the tables
 * by SQL, past the index's own calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

#include "core/fts_expr.h"
#include "core/index.h"
#include "core/snippet.h"
#include "index_rows.h"
#include "query/query.h"
#include "test_support.h"

namespace qlm {
namespace {

std::vector<long long> ids(const Json& answer) {
  std::vector<long long> out;
  for (auto& r : answer["results"]) out.push_back(r["id"].get<long long>());
  return out;
}

// The result order and hit total computed independently from the engine's own ranks of the
// rows that match `fts`: best row rank, less 0.6 ln(1 + matching rows), file id on ties.
struct Reference {
  std::vector<long long> order;
  long long hits = 0;
};
Reference reference(Index& ix, const std::string& fts) {
  std::map<long long, std::pair<double, long long>> agg;
  for (auto& r : ix.store().db().rows("SELECT file_id, rank FROM segs WHERE segs MATCH ?", {fts})) {
    auto& [best, n] = agg[std::get<long long>(r[0])];
    // The pair starts at zero and the engine's ranks are negative, better ones lower, so the
    // smallest is the best. Ranks -1.0 and -1.5 in one file give -1.5 - 0.6 ln 3, about -2.16.
    best = std::min(best, std::get<double>(r[1]));
    n += 1;
  }
  std::vector<std::pair<double, long long>> expect;
  Reference out;
  for (auto& [id, bn] : agg) {
    expect.push_back({bn.first - 0.6 * std::log(1.0 + bn.second), id});
    out.hits += bn.second;
  }
  std::sort(expect.begin(), expect.end());
  for (auto& e : expect) out.order.push_back(e.second);
  return out;
}

std::vector<long long> locs(const Json& result) {
  std::vector<long long> out;
  for (auto& h : result["hits"]) out.push_back(h["loc"].get<long long>());
  return out;
}

class Search : public ::testing::Test {
 protected:
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  long long root = test::add_root_row(ix, "/data/docs");
  long long other_root = test::add_root_row(ix, "/data/other");

  // Adds one file with its segments as (loc, text) pairs and returns its id. With r left at 0 it
  // goes under root; the type pdf makes it paged, other types flow.
  long long add(const std::string& rel, std::vector<std::pair<long long, std::string>> segs,
                const std::string& type = "text", long long r = 0) {
    test::FileRows f{rel, std::move(segs), type, type == "pdf" ? "paged" : "flow"};
    return test::add_file_rows(ix, r ? r : root, f);
  }
};

TEST_F(Search, EmptyQueriesGiveTheShortAnswer) {
  add("a.txt", {{0, "boat winter"}});
  // None of these has a positive word left. "-winter" finds nothing either, although the file
  // holds winter: an exclusion needs something to exclude from.
  for (const char* q : {"", "NOT", "-winter", "( )", "AND OR", "\"\" -"}) {
    EXPECT_EQ(to_json(test::search(ix, q)),
              R"({"results": [], "total_files": 0, "total_hits": 0, "ms": 0})")
        << q;
  }
}

TEST_F(Search, ResultRecord) {
  long long id = add("sub/Boat notes.txt", {{0, "Nothing here."}, {3, "The boat left\n\tthe  harbour."}});
  Json a = test::search(ix, "boat");
  ASSERT_EQ(a["results"].size(), 1u);
  const Json& r = a["results"][0];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "path", "rel", "type", "ext", "size",
                                            "mtime", "kind", "pages", "nsegs", "name_match",
                                            "hits"}));
  EXPECT_EQ(r["id"], id);
  EXPECT_EQ(r["name"], "Boat notes.txt");
  EXPECT_EQ(r["path"], "/data/docs/sub/Boat notes.txt");
  EXPECT_EQ(r["rel"], "sub/Boat notes.txt");
  EXPECT_EQ(r["ext"], "txt");
  EXPECT_EQ(r["mtime"], 1700000000.5);
  EXPECT_EQ(r["nsegs"], 1);
  EXPECT_EQ(r["name_match"], true);
  // Runs of white space in the body, here a newline with a tab and two blanks, come out as one
  // blank each.
  EXPECT_EQ(to_json(r["hits"]),
            R"([{"loc": 3, "snippet": "The \u0002boat\u0003 left the harbour."}])");
  std::vector<std::string> top;
  for (auto it = a.begin(); it != a.end(); ++it) top.push_back(it.key());
  EXPECT_EQ(top, (std::vector<std::string>{"results", "total_files", "total_hits", "ms", "fts"}));
  EXPECT_EQ(a["total_files"], 1);
  // Two hits, since the name segment counts here as well as the segment at loc 3; nsegs counts
  // only the latter.
  EXPECT_EQ(a["total_hits"], 2);
  EXPECT_EQ(a["fts"], R"("boat"*)");
  double ms = a["ms"].get<double>();
  EXPECT_GE(ms, 0);
  // ms carries one decimal at most: 12.3 survives the rounding, 12.34 would not.
  EXPECT_DOUBLE_EQ(std::round(ms * 10) / 10, ms);
}

TEST_F(Search, NameAndContentSegments) {
  long long by_name = add("reports/quarterly_budget.txt", {{0, "nothing to see"}});
  long long both = add("harbour.pdf", {{0, "harbour wall"}, {1, "open sea"}, {2, "harbour lights"}},
                       "pdf");
  Json a = test::search(ix, "budget");
  ASSERT_EQ(ids(a), std::vector<long long>{by_name});
  EXPECT_EQ(a["results"][0]["name_match"], true);
  // With no content match, the hits show the name segment at loc -1 instead, its slash, underscore
  // and dot turned into blanks.
  EXPECT_EQ(a["results"][0]["nsegs"], 0);
  EXPECT_EQ(to_json(a["results"][0]["hits"]),
            R"([{"loc": -1, "snippet": "reports quarterly \u0002budget\u0003 txt"}])");
  Json b = test::search(ix, "harbour");
  ASSERT_EQ(ids(b), std::vector<long long>{both});
  EXPECT_EQ(b["results"][0]["name_match"], true);
  EXPECT_EQ(b["results"][0]["nsegs"], 2);
  EXPECT_EQ(locs(b["results"][0]), (std::vector<long long>{0, 2}));
  EXPECT_EQ(b["total_hits"], 3);
}

TEST_F(Search, ShowsTheFirstFourMatchingPagesInPageOrder) {
  std::vector<std::pair<long long, std::string>> pages;
  for (int p = 0; p < 12; ++p) {
    // Later pages say it more often, so the best-ranked pages are the last ones.
    std::string text = "page " + std::to_string(p);
    for (int k = 0; k < (p == 5 ? 0 : p + 1); ++k) text += " kestrel";
    pages.push_back({p, text});
  }
  pages.push_back({12, "kestrel " + std::string(3000, 'z')});
  add("birds.pdf", pages, "pdf");
  Json a = test::search(ix, "kestrel");
  ASSERT_EQ(a["results"].size(), 1u);
  // Eleven of the pages 0 to 11, as page 5 lacks the word, and page 12. The hits stop at four, but
  // nsegs goes on counting.
  EXPECT_EQ(a["results"][0]["nsegs"], 12);
  EXPECT_EQ(locs(a["results"][0]), (std::vector<long long>{0, 1, 2, 3}));
  EXPECT_EQ(a["results"][0]["name_match"], false);
}

// Same text, so the same best rank; the bonus decides, about 0.42 for one matching segment and
// 0.66 for two. File ids alone would put the first file ahead.
TEST_F(Search, MoreMatchingSegmentsWinBetweenEqualBestRanks) {
  long long one = add("one.txt", {{0, "osprey nest"}});
  long long two = add("two.txt", {{0, "osprey nest"}, {1, "osprey nest"}});
  EXPECT_EQ(ids(test::search(ix, "osprey")), (std::vector<long long>{two, one}));
}

TEST_F(Search, ScoreIsBestRankLessABonusForMatchingSegments) {
  // "gamma" stands for two terms of the index, often in one row.
  const char* words[] = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "gammas", "theta"};
  for (int f = 0; f < 40; ++f) {
    std::vector<std::pair<long long, std::string>> segs;
    for (int s = 0; s < 1 + f % 7; ++s) {
      std::string t;
      // The step s decides the mix: segment 0 repeats one word, segment 1 walks through the list,
      // segment 4 swaps between two. File 2 has gamma nineteen times in its segment 0.
      for (int w = 0; w < 5 + (f * 7 + s * 3) % 30; ++w) t += std::string(words[(f + s * w) % 8]) + " ";
      segs.push_back({s, t});
    }
    add("f" + std::to_string(f) + ".txt", segs);
  }
  // Rows without it, so that how many rows hold it weighs in each row's rank.
  for (int f = 0; f < 40; ++f) add("g" + std::to_string(f) + ".txt", {{0, "omega psi"}, {1, "psi"}});
  // The same ordering computed independently from the engine's ranks.
  const auto [order, hits] = reference(ix, "\"gamma\"*");
  Json a = test::search(ix, "gamma");
  EXPECT_EQ(ids(a), order);
  EXPECT_EQ(a["total_hits"], hits);
  EXPECT_EQ(a["total_files"], static_cast<long long>(order.size()));
}

TEST_F(Search, LimitAndFiltersAfterTheCap) {
  long long t1 = add("a.txt", {{0, "falcon"}});
  long long p1 = add("b.pdf", {{0, "falcon falcon"}}, "pdf");
  long long t2 = add("c.txt", {{0, "falcon"}, {1, "falcon"}}, "text", other_root);
  Json none = test::search(ix, "falcon", {}, std::nullopt, 0);
  EXPECT_TRUE(none["results"].empty());
  // The totals cover all matches, whatever the page size: three files with one, one and two
  // segments.
  EXPECT_EQ(none["total_files"], 3);
  EXPECT_EQ(none["total_hits"], 4);
  EXPECT_TRUE(test::search(ix, "falcon", {}, std::nullopt, -5)["results"].empty());
  Json pdf = test::search(ix, "falcon", {"pdf"});
  EXPECT_EQ(ids(pdf), std::vector<long long>{p1});
  EXPECT_EQ(pdf["total_files"], 1);
  EXPECT_EQ(pdf["total_hits"], 1);
  Json text = test::search(ix, "falcon", {"text", "word"});
  EXPECT_EQ(text["total_files"], 2);
  auto in_root = ids(test::search(ix, "falcon", {}, other_root));
  EXPECT_EQ(in_root, std::vector<long long>{t2});
  EXPECT_EQ(test::search(ix, "falcon", {}, 0)["total_files"], 3);  // root 0: no filter
  EXPECT_EQ(test::search(ix, "falcon", {}, std::nullopt, 1)["results"].size(), 1u);
  (void)t1;
}

TEST_F(Search, FilesWithoutMetadataAreDropped) {
  long long gone = add("gone.txt", {{0, "merlin"}});
  long long kept = add("kept.txt", {{0, "merlin"}});
  // Takes away only the row in files. The search then has to leave the file's segment out of both
  // the results and total_hits.
  ix.store().write([&](Db& d) { d.rows("DELETE FROM files WHERE id=?", {gone}); });
  Json a = test::search(ix, "merlin");
  EXPECT_EQ(ids(a), std::vector<long long>{kept});
  EXPECT_EQ(a["total_hits"], 1);
}

TEST_F(Search, RejectedExpressionsUseTheFallback) {
  add("cars.txt", {{0, "a red car and a blue car"}, {1, "red paint"}});
  // FTS5 takes no bare word after a bracketed group, so the words are searched as a plain list.
  // The third query below writes AND there and is accepted.
  Json a = test::search(ix, "(red OR blue) car");
  EXPECT_EQ(a["fts"], R"("red"* "blue"* "car"*)");
  EXPECT_EQ(a["fallback"], true);
  ASSERT_EQ(a["results"].size(), 1u);
  EXPECT_EQ(locs(a["results"][0]), (std::vector<long long>{0, 1}));
  // The literals are split since a hex escape swallows every hex digit after it: without the
  // break, \x02 and the c of car would form one number.
  EXPECT_EQ(a["results"][0]["hits"][0]["snippet"],
            "a \x02red\x03 \x02" "car\x03 and a \x02" "blue\x03 \x02" "car\x03");
  // An excluded word does not come back in the fallback: only red is searched, and both segments
  // hold it.
  Json b = test::search(ix, "red ( -car )");
  EXPECT_EQ(b["fts"], R"("red"*)");
  EXPECT_EQ(b["total_hits"], 2);
  Json c = test::search(ix, "(red OR blue) AND car");
  EXPECT_EQ(c["fts"], R"(( "red"* OR "blue"* ) AND "car"*)");
  EXPECT_FALSE(c.contains("fallback"));
  // A fallback with no words at all finds nothing, and still answers with the expression.
  Json d = test::search(ix, "( )");
  EXPECT_TRUE(d["results"].empty());
}

TEST_F(Search, SnippetsOfExpressionsLeftToTheEngine) {
  add("a.txt", {{0, "boat in winter"}, {1, "a ship"}});
  // NOT binds closer than OR, so winter rules out only the ship side and the file matches by boat.
  // The ship segment is still shown, as hits are given for any positive term.
  Json a = test::search(ix, "boat OR ship -winter");
  EXPECT_EQ(a["fts"], R"("boat"* OR "ship"* NOT "winter"*)");
  ASSERT_EQ(a["results"].size(), 1u);
  EXPECT_EQ(to_json(a["results"][0]["hits"]),
            R"([{"loc": 0, "snippet": "\u0002boat\u0003 in winter"}, )"
            R"({"loc": 1, "snippet": "a \u0002ship\u0003"}])");
}

TEST_F(Search, ManyResultsGetTheEnginesSnippets) {
  for (int f = 0; f < 70; ++f) {
    add("f" + std::to_string(f) + ".txt",
        {{0, "The boat " + std::to_string(f) + " sailed. Then: nothing"},
         {1, "words before the " + std::string(f % 5, 'x') + " boats and after"}});
  }
  // Without filters the snippets are made on a helper thread; with a filter, on this one.
  Json a = test::search(ix, "boat"), b = test::search(ix, "boat", {"text"});
  ASSERT_EQ(a["results"].size(), 70u);
  EXPECT_EQ(a["results"], b["results"]);
  for (auto& r : a["results"]) {
    // seg_lo is the rowid where the file's segments start. The name segment comes first, so the
    // two texts are at lo + 1 and lo + 2.
    long long lo = std::get<long long>(
        ix.store().db().rows("SELECT seg_lo FROM files WHERE id=?", {r["id"].get<long long>()})[0][0]);
    auto engine = ix.store().db().rows(
        "SELECT snippet(segs, 0, char(2), char(3), '…', 18) FROM segs WHERE segs MATCH ? "
        "AND rowid IN (?, ?)", {std::string(R"("boat"*)"), lo + 1, lo + 2});
    ASSERT_EQ(engine.size(), 2u);
    // FTS5 returns matches by ascending rowid, so the first row is the segment at loc 0.
    EXPECT_EQ(r["hits"][0]["snippet"], _clean_snip(std::get<std::string>(engine[0][0])));
    EXPECT_EQ(r["hits"][1]["snippet"], _clean_snip(std::get<std::string>(engine[1][0])));
  }
}

// Which translated expressions the engine accepts; the rejected ones are why the fallback exists.
TEST_F(Search, EngineAcceptance) {
  struct Case {
    const char* query;
    bool accepted;
  };
  // What is judged is the translated expression, not the text as typed. Operators at the ends are
  // accepted, as in "OR boat AND", and an unclosed bracket or quote passes too. Doubled operators
  // between words, as in "boat NOT NOT ship", are refused.
  const Case cases[] = {
      {"river boat", true},          {"tea*", true},
      {"\"old town\" harbour", true}, {"\"old town\"*", true},
      {"boat -winter", true},        {"-winter boat", true},
      {"boat OR -ship", true},       {"boat --ship", true},
      {"boat -\"old town\"", true},  {"boat NOT ship", true},
      {"boat OR ship", true},        {"( red OR blue", true},
      {"boat ) ship", true},         {"OR boat AND", true},
      {"boat (", true},              {"x", true},
      {"x*", true},                  {"\"new y\"*", true},
      {"e-mail", true},              {"don't", true},
      {"and or not", true},          {"\"unclosed", true},
      {"( )", false},                {"(red OR blue) car", false},
      {"(red OR blue) AND car", true}, {"boat AND NOT ship", false},
      {"boat ( -ship )", false},     {"OR OR boat OR OR ship", false},
      {"boat NOT NOT ship", false},  {"NEAR boat", true},
  };
  add("a.txt", {{0, "river boat"}});
  for (const auto& c : cases) {
    Query q{std::string(c.query)};
    bool ok = true;
    try {
      ix.store().db().rows("SELECT count(*) FROM segs WHERE segs MATCH ?", {q.fts});
    } catch (const DbError&) {
      ok = false;
    }
    EXPECT_EQ(ok, c.accepted) << c.query << " -> " << q.fts;
    // FtsExpr::read has to agree with the engine both ways: it must give nothing for just the
    // expressions the engine refuses.
    EXPECT_EQ(FtsExpr::read(q.fts).has_value(), c.accepted) << c.query << " -> " << q.fts;
    // Either way the search answers.
    EXPECT_TRUE(test::search(ix, c.query).contains("results")) << c.query;
  }
}

TEST_F(Search, HostileQueriesAlwaysGetAnAnswer) {
  add("a.txt", {{0, "river boat harbour"}});
  std::string many;
  // The full list is 12390 bytes. The cut at 10000 falls inside w1234 and leaves w123 as the last
  // word.
  for (int i = 0; i < 1500; ++i) many += "w" + std::to_string(i) + " OR ";
  // The first two carry explicit lengths, because a plain C string would end at the NUL: one takes
  // in the literal's own closing NUL, the other has one after boat.
  const std::string cases[] = {
      std::string("\xff\xfe riv\xc3", 8),
      std::string("boat\0\x01\x1b", 7),
      "\"", "\"\"\"", "-\"", "*", "( ( (", ")))", "OR", "NOT NOT", "AND boat OR",
      std::string(10000, 'x'), std::string(10000, '('), std::string(5000, '"') + "boat",
      many.substr(0, 10000), "boat^ col:umn + {x}", "\"river boat",
  };
  for (const auto& q : cases) {
    Json a;
    ASSERT_NO_THROW(a = test::search(ix, q)) << q.substr(0, 40);
    EXPECT_TRUE(a["results"].is_array());
    ASSERT_NO_THROW(test::context(ix, q)) << q.substr(0, 40);
    ASSERT_NO_THROW(ix.hit_locs(1, q));
  }
  EXPECT_EQ(test::search(ix, "\"river boat")["total_files"], 1);
}

TEST_F(Search, HitLocs) {
  long long id = add("x.pdf", {{0, "tern"}, {1, "gull"}, {2, "tern tern"}, {5, "tern"}}, "pdf");
  long long named = add("tern.txt", {{0, "nothing"}});
  // Each matching segment gives its loc once, in ascending order: page 2 says tern twice and is
  // listed once.
  EXPECT_EQ(ix.hit_locs(id, "tern"), (std::vector<long long>{0, 2, 5}));
  EXPECT_EQ(ix.hit_locs(id, "te"), (std::vector<long long>{0, 2, 5}));
  EXPECT_TRUE(ix.hit_locs(id, "te", false).empty());
  EXPECT_TRUE(ix.hit_locs(named, "tern").empty());  // the name segment is left out
  EXPECT_TRUE(ix.hit_locs(id, "").empty());
  EXPECT_TRUE(ix.hit_locs(9999, "tern").empty());
  // Places of any positive term, whether the expression is refused (its words) or not.
  const std::vector<long long> all{0, 1, 2, 5};
  for (const char* q : {"(gull OR tern) x", "(gull OR owl) AND tern", "gull tern", "gull NOT tern"})
    EXPECT_EQ(ix.hit_locs(id, q), all) << q;
  // Excluding gull with a minus leaves out loc 1, whereas above, the word after a typed NOT has
  // its places listed. The file itself holds gull, so a search would not return it; hit_locs does
  // not check that.
  EXPECT_EQ(ix.hit_locs(id, "tern -gull"), (std::vector<long long>{0, 2, 5}));
  // With no seg_lo there is no range of segments to look in, and the answer is empty, not an
  // error.
  ix.store().write([&](Db& d) { d.rows("UPDATE files SET seg_lo=NULL WHERE id=?", {id}); });
  EXPECT_TRUE(ix.hit_locs(id, "tern").empty());
}


TEST_F(Search, TheQueryHoldsOverTheWholeFile) {
  long long split = add("split.pdf", {{0, "alpha one"}, {1, "middle"}, {2, "beta two"}}, "pdf");
  long long together = add("together.txt", {{0, "alpha beta together"}});
  long long alpha = add("alpha only.txt", {{0, "nothing"}});  // by its name
  long long gamma = add("g.txt", {{0, "gamma"}, {1, "beta"}});
  struct Case {
    const char* query;
    std::vector<long long> files;  // ascending ids
  };
  // In "alpha AND beta" split.pdf counts although the words are on pages 0 and 2. "gamma OR alpha
  // -beta" keeps g.txt, which holds beta, because the exclusion applies to alpha alone.
  const Case cases[] = {
      {"alpha beta", {split, together}},
      {"alpha AND beta", {split, together}},
      {"alpha -beta", {alpha}},
      {"alpha NOT two", {together, alpha}},
      {"\"alpha beta\"", {together}},  // a phrase stays within one segment
      {"\"one middle\"", {}},
      {"gamma OR alpha -beta", {alpha, gamma}},
      {"(gamma OR one) AND beta", {split, gamma}},
      {"beta NOT (alpha OR gamma)", {}},
      {"txt -together -gamma", {alpha}},  // names count as the file's text
  };
  for (const auto& c : cases) {
    Json a = test::search(ix, c.query);
    std::vector<long long> got = ids(a);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.files) << c.query;
    EXPECT_EQ(a["total_files"], static_cast<long long>(c.files.size())) << c.query;
  }
  // Hits and snippets show where any positive term is: both pages of the split file.
  Json a = test::search(ix, "alpha beta", {"pdf"});
  ASSERT_EQ(a["results"].size(), 1u);
  EXPECT_EQ(locs(a["results"][0]), (std::vector<long long>{0, 2}));
  EXPECT_EQ(a["results"][0]["nsegs"], 2);
  EXPECT_EQ(a["results"][0]["hits"][1]["snippet"], "\x02" "beta\x03 two");
  EXPECT_EQ(a["total_hits"], 2);
}

// Long prefixes are walked as the terms under them: whether the prefix is a term itself or not,
// and with more terms under it than are walked one by one. Files, hits and order as the engine's
// own ranks give them.
TEST_F(Search, LongPrefixesFindWhatTheEngineFinds) {
  std::vector<std::string> tidal;
  for (int k = 0; k < 20; ++k) tidal.push_back("tidal" + std::string(1, static_cast<char>('a' + k)));
  for (int f = 0; f < 30; ++f) {
    std::vector<std::pair<long long, std::string>> segs;
    for (int s = 0; s < 1 + f % 4; ++s) {
      std::string t = "filler words";
      if ((f + s) % 3 == 0) t += " harbor harbour";
      if ((f * s) % 5 == 1) t += " harbinger harbour harbour";
      // Only some of the twenty words get in: even-numbered files add them, in segment 0 or 1,
      // which makes fifteen distinct terms under tidal. Changing a modulus here changes that
      // number.
      if ((f + 2 * s) % 4 == 0) t += " " + tidal[static_cast<size_t>(f + s) % 20] + " " + tidal[static_cast<size_t>(f) % 20];
      segs.push_back({s, t});
    }
    add("f" + std::to_string(f) + ".txt", segs);
  }
  for (const char* word : {"harbo", "harbour", "tidal", "harbi"}) {
    SCOPED_TRACE(word);
    const auto [order, hits] = reference(ix, "\"" + std::string(word) + "\"*");
    // Two empty lists would agree as well and show nothing.
    ASSERT_FALSE(order.empty());
    Json a = test::search(ix, word);
    EXPECT_EQ(ids(a), order);
    EXPECT_EQ(a["total_hits"], hits);
  }
}

TEST_F(Search, TermsMeetingInOneSegmentRankFirst) {
  // The scattered file says each word more often and in more segments; meeting still wins.
  long long scattered = add("s.txt", {{0, "heron heron heron"}, {1, "otter otter otter"},
                                      {2, "heron otter"}, {3, "heron"}});
  long long met = add("m.txt", {{0, "a long text where heron and otter meet once among words"}});
  add("other.txt", {{0, "heron"}});
  Json a = test::search(ix, "heron otter");
  // The scattered file has both words together in segment 2, so both files meet and its rank wins.
  EXPECT_EQ(ids(a), (std::vector<long long>{scattered, met}));
  // Removes that one segment. The file still matches, with heron and otter in separate segments,
  // but now falls behind.
  ix.store().write([&](Db& d) { d.rows("DELETE FROM segs WHERE body='heron otter'"); });
  Json b = test::search(ix, "heron otter");
  EXPECT_EQ(ids(b), (std::vector<long long>{met, scattered}));
  // The same again gives the same order.
  EXPECT_EQ(ids(test::search(ix, "heron otter")), ids(b));
}

TEST_F(Search, PagesSortsAndFilters) {
  struct F {
    const char* rel;
    const char* type;
    long long size;
    double mtime;
    int times;  // how often the word stands in it: the relevance order
  };
  const F files[] = {
      {"b.txt", "text", 300, 1000, 5}, {"A.pdf", "pdf", 100, 3000, 4},
      {"c.txt", "text", 200, 2000, 3}, {"d.docx", "word", 200, 4000, 2},
      {"e.txt", "text", 50, 500, 1},
  };
  // Rows without the word: FTS5 weighs a word by how rare it is among the rows, and the relevance
  // order rests on those ranks.
  for (int k = 0; k < 6; ++k) add("z" + std::to_string(k) + ".txt", {{0, "nothing"}});
  std::map<std::string, long long> id;
  for (const auto& f : files) {
    std::string body = "filler";
    for (int k = 0; k < f.times; ++k) body += " plover";
    test::FileRows rows{f.rel, {{0, body}}, f.type, "flow", f.size, f.mtime};
    id[f.rel] = test::add_file_rows(ix, root, rows);
  }
  // Gives the names of the page and then the total, as in "c.txt d.docx | 5". The total ignores
  // paging, so an offset past the end still shows 5.
  auto order = [&](SearchRequest r) {
    r.q = "plover";
    SearchResult a = ix.search(r);
    std::string out;
    for (auto& x : a.results) out += x.name + " ";
    return out + "| " + std::to_string(a.total_files);
  };
  struct Case {
    std::function<void(SearchRequest&)> set;
    std::string want;
  };
  // c.txt and d.docx are both 200 bytes, and c.txt comes first in either direction because it says
  // the word more often. Offset and limit of 2^62 would overflow a long long if simply added.
  const Case cases[] = {
      {[](SearchRequest&) {}, "b.txt A.pdf c.txt d.docx e.txt | 5"},
      {[](SearchRequest& r) { r.offset = 2, r.limit = 2; }, "c.txt d.docx | 5"},
      {[](SearchRequest& r) { r.offset = 5; }, "| 5"},
      {[](SearchRequest& r) { r.offset = 1LL << 62, r.limit = 1LL << 62; }, "| 5"},
      {[](SearchRequest& r) { r.sort = SortBy::date; }, "d.docx A.pdf c.txt b.txt e.txt | 5"},
      {[](SearchRequest& r) { r.sort = SortBy::date, r.descending = false; },
       "e.txt b.txt c.txt A.pdf d.docx | 5"},
      {[](SearchRequest& r) { r.sort = SortBy::name; }, "A.pdf b.txt c.txt d.docx e.txt | 5"},
      {[](SearchRequest& r) { r.sort = SortBy::size; }, "b.txt c.txt d.docx A.pdf e.txt | 5"},
      {[](SearchRequest& r) { r.sort = SortBy::size, r.descending = false; },
       "e.txt A.pdf c.txt d.docx b.txt | 5"},  // equal sizes keep relevance order
      {[](SearchRequest& r) { r.sort = SortBy::type; }, "A.pdf b.txt c.txt e.txt d.docx | 5"},
      {[](SearchRequest& r) { r.after = 1000, r.before = 3000; }, "b.txt c.txt | 2"},
      {[](SearchRequest& r) { r.min_size = 100, r.max_size = 200; }, "A.pdf c.txt d.docx | 3"},
      {[](SearchRequest& r) { r.types = {"text"}, r.offset = 1; }, "c.txt e.txt | 3"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SearchRequest r;
    cases[i].set(r);
    EXPECT_EQ(order(r), cases[i].want) << "case " << i;
  }
  SearchRequest r;
  r.q = "plover";
  r.counts = true;
  r.types = {"pdf"};
  r.max_size = 250;
  Json a = ix.search(r).to_json();
  // The size limit applies to these counts but the type filter does not: b.txt with 300 bytes is
  // gone, yet text and word are counted beside pdf. total_files has both filters.
  EXPECT_EQ(to_json(a["type_counts"]), R"({"pdf": 1, "text": 2, "word": 1})");
  EXPECT_EQ(a["total_files"], 1);
  EXPECT_FALSE(test::search(ix, "plover").contains("type_counts"));
  (void)id;
}

TEST_F(Search, ASetCancelFlagStopsTheSearch) {
  for (int f = 0; f < 20; ++f) add("f" + std::to_string(f) + ".txt", {{0, "the river"}});
  std::atomic<bool> cancel{true};
  SearchRequest r;
  r.q = "the river";
  r.cancel = &cancel;
  EXPECT_THROW(ix.search(r), SearchCancelled);
  // The request holds a pointer to the flag, so clearing it is enough to use the same request
  // again.
  cancel = false;
  EXPECT_EQ(ix.search(r).total_files, 20);
}


TEST_F(Search, ALargeTableIsSearchedWithTheHeldMapWhileANewOneIsBuilt) {
  // A Searcher of its own rather than ix.search. The 2 leaves it a helper besides the calling
  // thread; the 1 further down leaves none.
  Searcher s(ix.store(), 2, 0);  // every table counts as large
  SearchRequest r;
  r.q = "lapwing";
  add("a.txt", {{0, "lapwing"}});
  EXPECT_EQ(s.search(r).total_files, 1);  // no map held yet: built while the search waits
  add("b.txt", {{0, "lapwing"}});
  EXPECT_EQ(s.search(r).total_files, 1);  // the held map does not know the new file yet
  // Waits until the new map is in use. Without this the next count could be 1 or 2, depending on
  // the helper.
  s.settle();
  EXPECT_EQ(s.search(r).total_files, 2);
  // With no helper to build it aside, the search waits for the new map.
  Searcher alone(ix.store(), 1, 0);
  EXPECT_EQ(alone.search(r).total_files, 2);
  add("c.txt", {{0, "lapwing"}});
  EXPECT_EQ(alone.search(r).total_files, 3);
}

}  // namespace
}  // namespace qlm
