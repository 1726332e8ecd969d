/*
 * Checks the keyword-in-context listing from index to answer: each test puts file rows into an
 * index in a temporary folder, runs a query and compares the JSON or the typed record with exact
 * values. Numbered words let an expected window be written as a range. The tests cover window
 * edges, phrases, the answer's keys, cut listings and paging, cancelling, and the cap on context
 * words.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "core/index.h"
#include "index_rows.h"
#include "test_support.h"

namespace qlm {
namespace {

// "t0 t1 ... t{n-1}" with `word` in place of token `at`.
std::string tokens(int n, int at, const std::string& word) {
  std::string out;
  // Each word carries its own position, so a wrong window shows by how much it is off: tokens(3,
  // 1, "x") gives "t0 x t2".
  for (int i = 0; i < n; ++i) out += (i ? " " : "") + (i == at ? word : "t" + std::to_string(i));
  return out;
}

std::string span(int from, int to) {  // "t{from} ... t{to}" inclusive
  std::string out;
  for (int i = from; i <= to; ++i) out += (i > from ? " " : "") + ("t" + std::to_string(i));
  return out;
}

class Context : public ::testing::Test {
 protected:
  test::TempDir tmp;
  // Members are initialised in the order declared and destroyed in reverse: the index needs the
  // folder, the root row needs the index, and the index is gone before the folder object is.
  Index ix{tmp / "index.db"};
  long long root = test::add_root_row(ix, "/data");

  // Each pair is a segment's loc, which a hit reports back, and its text. The result is the file's
  // id as answers give it.
  long long add(const std::string& rel, std::vector<std::pair<long long, std::string>> segs) {
    return test::add_file_rows(ix, root, test::FileRows{rel, std::move(segs)});
  }
};

TEST_F(Context, WindowsCountTokensFromTheMatchEnds) {
  struct Case {
    int at;
    std::string pre, post;
    bool before, after;
  };
  // The default window is 20 words a side, and the cases stand on its edges. At 20 exactly t0 to
  // t19 precede the match, so nothing more stands before; at 21 t0 falls outside and more_before
  // turns true. At 79 the 20 words after it end the text, and at 80 only 19 are left.
  const Case cases[] = {
      {4, span(0, 3), span(5, 24), false, true},     {20, span(0, 19), span(21, 40), false, true},
      {21, span(1, 20), span(22, 41), true, true},   {79, span(59, 78), span(80, 99), true, false},
      {80, span(60, 79), span(81, 99), true, false}, {0, "", span(1, 20), false, true},
  };
  for (const auto& c : cases) {
    // A fresh index for each case, so that the one file found is this case's.
    test::TempDir t;
    Index one(t / "i.db");
    test::add_file_rows(one, test::add_root_row(one, "/r"),
                        test::FileRows{"f.txt", {{0, tokens(100, c.at, "Pélican")}}});
    // The plain spelling finds the accented word, and the hit keeps the text's own spelling.
    Json a = test::context(one, "pelican");
    ASSERT_EQ(a["files"].size(), 1u) << c.at;
    const Json& h = a["files"][0]["hits"][0];
    EXPECT_EQ(h["loc"], 0);
    EXPECT_EQ(h["hit"], "Pélican");
    EXPECT_EQ(h["pre"], c.pre) << c.at;
    EXPECT_EQ(h["post"], c.post) << c.at;
    EXPECT_EQ(h["more_before"], c.before) << c.at;
    EXPECT_EQ(h["more_after"], c.after) << c.at;
  }
}

TEST_F(Context, PhrasesPunctuationAndBlanks) {
  add("a.txt", {{0, "one two\tNew\n  York, three (heron) four\nfive"}, {2, "no match here"}});
  // With two words a side, the phrase matches across a line break and its hit keeps the blanks
  // inside it, while blanks in the context become single spaces: "four\nfive" is given as "four
  // five".
  Json a = test::context(ix, "\"new york\" heron", {}, std::nullopt, 2);
  ASSERT_EQ(a["files"].size(), 1u);
  EXPECT_EQ(to_json(a["files"][0]["hits"]),
            R"x([{"loc": 0, "pre": "one two", "hit": "New\n  York", "post": ", three (heron)", )x"
            R"x("more_before": false, "more_after": true}, )x"
            R"x({"loc": 0, "pre": "York, three (", "hit": "heron", "post": ") four five", )x"
            R"x("more_before": true, "more_after": false}])x");
  // No context words at all, and negative counts taken as none.
  for (int w : {0, -3}) {
    Json z = test::context(ix, "heron", {}, std::nullopt, w);
    const Json& h = z["files"][0]["hits"][0];
    // Punctuation touching the match is not a word, so it stays even when no words are asked for.
    EXPECT_EQ(h["pre"], "(");
    EXPECT_EQ(h["post"], ")");
    EXPECT_EQ(h["more_before"], true);
    EXPECT_EQ(h["more_after"], true);
  }
}

TEST_F(Context, AnswerShape) {
  // The term stands in this file's path but not in its text.
  long long named = add("heron/notes.txt", {{0, "nothing"}});
  long long both = add("b.txt", {{0, "grey heron"}, {1, "heron again, heron"}});
  Json a = test::context(ix, "heron");
  EXPECT_EQ(a["query"], "heron");
  // One occurrence in segment 0 and two in segment 1 of b.txt; the name match adds none.
  EXPECT_EQ(a["total"], 3);
  ASSERT_EQ(a["files"].size(), 2u);
  std::vector<std::string> keys;
  // Collects the keys as they are iterated, so the order in which to_json writes them is checked
  // too.
  for (auto it = a["files"][0].begin(); it != a["files"][0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "path", "type", "kind", "hits", "name_match"}));
  // Files are told apart by id, so the test does not depend on their order.
  for (auto& f : a["files"]) {
    if (f["id"] == named) {
      EXPECT_TRUE(f["hits"].empty());  // matched by name only: listed without hits
      EXPECT_EQ(f["name_match"], true);
    } else {
      EXPECT_EQ(f["id"], both);
      EXPECT_EQ(f["path"], "/data/b.txt");
      ASSERT_EQ(f["hits"].size(), 3u);
      // The third hit is the second one in segment 1. Its context stops at the start of that
      // segment: "grey heron" from segment 0 is not in it.
      EXPECT_EQ(f["hits"][2]["loc"], 1);
      EXPECT_EQ(f["hits"][2]["pre"], "heron again,");
    }
  }
  // Only excluded terms: no pattern, so no files and no total.
  EXPECT_EQ(to_json(test::context(ix, "-heron -grey")),
            R"({"query": "-heron -grey", "files": []})");
  // A query the engine rejects still lists with the query's own pattern.
  Json f = test::context(ix, "(grey OR heron) heron");
  ASSERT_EQ(f["files"].size(), 1u);
  EXPECT_EQ(f["files"][0]["id"], both);
  // One "grey" and three "heron": a term written twice in the query does not list its occurrences
  // twice.
  EXPECT_EQ(f["files"][0]["hits"].size(), 4u);
}

TEST_F(Context, ACutListingSaysSoAndKeepsWhatItCounted) {
  // The files hold 30000, 30001 and 1 occurrences, 60002 together, yet the total expected below is
  // the counting bound.
  std::string many;
  for (int i = 0; i < 30000; ++i) many += "egret ";
  add("a.txt", {{0, many}});
  add("b.txt", {{0, many}, {1, "egret"}});
  add("c.txt", {{0, "egret"}});
  Json x = test::context(ix, "egret");
  EXPECT_EQ(x["total"], CONTEXT_COUNT_HITS);
  EXPECT_EQ(x["cut"], true);
  EXPECT_EQ(x["hits_listed"], CONTEXT_LIST_HITS);
  EXPECT_EQ(x["total_files"], 3);
  // Files are listed while the list has room; the first one holds every listed hit.
  ASSERT_EQ(x["files"].size(), 1u);
  EXPECT_EQ(x["files_listed"], 1);
  EXPECT_EQ(x["files"][0]["hits"].size(), static_cast<size_t>(CONTEXT_LIST_HITS));
  EXPECT_EQ(x["files"][0]["hits"].back()["more_before"], true);

  // One file's occurrences, and the files after the first.
  long long first = x["files"][0]["id"].get<long long>();
  ContextRequest r;
  r.search.q = "egret";
  // The offset skips files, not hits; total_files still counts all three.
  r.search.offset = 1;
  Json rest = ix.context(r).to_json();
  ASSERT_EQ(rest["files"].size(), 1u);
  EXPECT_NE(rest["files"][0]["id"], first);
  EXPECT_EQ(rest["total_files"], 3);
  r.search.offset = 2;
  Json last = ix.context(r).to_json();
  EXPECT_EQ(to_json(last["files"][0]["hits"][0]["hit"]), R"("egret")");
  // The total covers only the files from the offset on: here the single occurrence of the last
  // one.
  EXPECT_EQ(last["total"], 1);
  EXPECT_FALSE(last.contains("cut"));  // the last file, every hit listed
  r.search.offset = 0;
  // Naming a file limits the listing to it, so the many occurrences elsewhere no longer cut the
  // answer.
  r.file = last["files"][0]["id"].get<long long>();
  Json one = ix.context(r).to_json();
  ASSERT_EQ(one["files"].size(), 1u);
  EXPECT_EQ(one["files"][0]["id"], last["files"][0]["id"]);
  EXPECT_FALSE(one.contains("cut"));
  // The file cap cuts too, and the file count is the search's.
  Json capped = test::context(ix, "egret", {}, std::nullopt, 20, true, 0);
  // A file cap of 0 lists nothing but still reports a cut.
  EXPECT_EQ(capped["cut"], true);
  EXPECT_EQ(capped["files_listed"], 0);
  EXPECT_EQ(capped["total_files"], test::search(ix, "egret")["total_files"]);
}

TEST_F(Context, ASetCancelFlagStopsTheListing) {
  add("b.txt", {{0, "grey heron"}});
  ContextRequest r;
  r.search.q = "heron";
  std::atomic<bool> cancel{true};
  // The request holds a pointer to the flag, so clearing the flag below lets the same request run
  // to its end.
  r.search.cancel = &cancel;
  EXPECT_THROW(ix.context(r), SearchCancelled);
  cancel = false;
  // An absent total would become -1 and fail the check.
  EXPECT_EQ(ix.context(r).total.value_or(-1), 1);
}

TEST_F(Context, ContextWordsAreCapped) {
  auto ws = [](int from, int to) {  // "w{from} ... w{to}" inclusive
    std::string out;
    for (int i = from; i <= to; ++i) out += (i > from ? " w" : "w") + std::to_string(i);
    return out;
  };
  // "ibis" takes the place of w250, with 250 words before it and 249 after. Both more flags can be
  // true only while the cap is below 249.
  add("a.txt", {{0, ws(0, 249) + " ibis " + ws(251, 499)}});
  Json a = test::context(ix, "ibis", {}, std::nullopt, 2000);
  const Json& h = a["files"][0]["hits"][0];
  // 2000 words were asked for; the window ends at the cap, counted back from position 250.
  EXPECT_EQ(h["pre"], ws(250 - CONTEXT_MAX_WORDS, 249));
  EXPECT_EQ(h["post"], ws(251, 250 + CONTEXT_MAX_WORDS));
  EXPECT_EQ(h["more_before"], true);
  EXPECT_EQ(h["more_after"], true);
}

}  // namespace
}  // namespace qlm
