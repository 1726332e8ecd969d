/*
 * Holds the in-process tokenizer and SnippetMaker to the engine's own results, with the engine as
 * the reference. The tokenizer tests run the same bytes through tokens() and engine_tokens() and
 * compare token texts and offsets. The large snippet test fills an index with random bodies, asks
 * the engine for the snippet of each matching row and expects make() to return the same string.
 * Expressions that the engine rejects or SnippetMaker declines are passed over there, so counts at
 * the end prove that enough was compared. The remaining tests pin down which forms are declined
 * and how white space is cleaned.
 */
#include "core/snippet.h"

#include <gtest/gtest.h>

#include <random>

#include "core/index.h"
#include "index_rows.h"
#include "query/query.h"
#include "test_support.h"

namespace qlm {
namespace {

// Texts built from a small vocabulary so that queries hit often, with the things the engine's
// fragment choice looks at: sentence ends, colons, line breaks, accents, punctuation.
const std::vector<std::string> VOCAB = {
    "river", "rivers", "boat", "boats", "Boat", "harbour", "old", "town", "Old", "café", "Cafe",
    "CAFÉ", "naïve", "über", "straße", "e", "mail", "x", "mp3", "3", "14", "winter", "ship",
    "red", "blue", "car", "new", "york", "ne", "up", "upward", "Ærø", "łódź", "中文", "don",
    "t"};
// The plain blank stands four times among sixteen entries, so about one pick in four is an
// ordinary word gap and the rest exercise punctuation and line breaks.
const std::vector<std::string> SEPS = {" ", " ", " ", " ", ", ", ". ", ": ", "\n", " - ",
                                        "_", "'", ".", "  \t", "... ", " (", ") "};

// Joins 0 to 70 words. Zero words leave a body that is empty or holds only blanks and perhaps a
// full stop, while the long ones exceed the snippet sizes under test, so a fragment has to be
// chosen.
std::string random_text(std::mt19937& rng) {
  std::uniform_int_distribution<int> len(0, 70);
  int n = len(rng);
  std::string out = rng() % 5 == 0 ? "  " : "";
  for (int i = 0; i < n; ++i) {
    out += VOCAB[rng() % VOCAB.size()];
    if (i + 1 < n) out += SEPS[rng() % SEPS.size()];
  }
  if (rng() % 3 == 0) out += ".";
  return out;
}

// Each value of rng() % 12 has its own form, the default standing for 11, so all forms are equally
// likely.
std::string random_query(std::mt19937& rng) {
  auto w = [&] { return VOCAB[rng() % VOCAB.size()]; };
  // Cuts after 1 to 4 bytes, not characters, so an accented word may end inside a UTF-8 sequence:
  // "naïve" cut to 3 is "na" plus the first byte of "ï".
  auto part = [&] { return std::string(w()).substr(0, 1 + rng() % 4); };
  switch (rng() % 12) {
    case 0: return w();
    case 1: return w() + " " + w();
    case 2: return part() + " " + part();
    case 3: return "\"" + w() + " " + w() + "\"";
    case 4: return "\"" + w() + " " + part() + "\"*";
    case 5: return w() + " OR " + w();
    case 6: return w() + " -" + w();
    case 7: return w() + " NOT " + w() + " " + w();
    case 8: return "(" + w() + " OR " + w() + ") AND " + part();
    case 9: return w() + " OR " + w() + " " + w() + " NOT " + w();
    case 10: return w() + " " + w() + " " + w() + " " + w();
    default: return "(" + w() + " " + w() + ") OR (" + part() + " NOT " + w() + ")";
  }
}

// The engine's own snippets for every row that matches, by the statement search used to run.
std::vector<std::pair<std::string, std::string>> engine_snippets(Index& ix, const std::string& fts,
                                                                 int tokens) {
  std::vector<std::pair<std::string, std::string>> out;
  auto rows = ix.store().db().rows("SELECT rowid FROM segs WHERE segs MATCH ?", {fts});
  for (auto& r : rows) {
    // The MATCH is repeated next to the rowid because snippet() works only inside a full-text
    // query. The marks and the ellipsis equal the defaults of SnippetStyle, so the token count is
    // the only setting a caller must keep equal on both sides.
    auto s = ix.store().db().rows("SELECT body, snippet(segs, 0, char(2), char(3), '…', ?) FROM segs "
                          "WHERE segs MATCH ? AND rowid IN (?)",
                          {static_cast<long long>(tokens), fts, r[0]});
    // A result that is not text counts as "", which is what make() returns where the engine gives
    // no snippet.
    std::string snip = std::holds_alternative<std::string>(s[0][1])
                           ? std::get<std::string>(s[0][1]) : "";
    out.emplace_back(std::get<std::string>(s[0][0]), snip);
  }
  return out;
}

// The tokenizer's own split of ASCII words against the engine's tokens for whole texts: random
// mixes of ASCII words, letters the engine folds or strips (accents, combining marks, dotted I,
// sharp s), other scripts, separators of every kind, control bytes and broken UTF-8.
TEST(FtsTokenizer, SplitsAsTheEngineDoes) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  FtsTokenizer tok(ix.store().db());
  // Pieces are joined without separators, so neighbours can form new characters: "\xc3" followed
  // by "\x80" becomes a valid two-byte letter, while either one alone is broken UTF-8. The literal
  // with the dash is split before its "b" because the hex escape would otherwise take that letter
  // in as a digit.
  const std::vector<std::string> pieces = {"River",
                                           "HARBOUR",
                                           "mp3",
                                           "42",
                                           "x",
                                           "café",
                                           "CAFÉ",
                                           "e\xcc\x81",
                                           "\xcc\x81",
                                           "İstanbul",
                                           "straße",
                                           "Ærø",
                                           "中文",
                                           "\xf0\x9f\x98\x80",
                                           "a\xe2\x80\x94"
                                           "b",
                                           "\xff",
                                           "\x80",
                                           "\xc3",
                                           "\xe2\x80",
                                           " ",
                                           "  ",
                                           "\t",
                                           "\n",
                                           "\r\n",
                                           ".",
                                           ",",
                                           "_",
                                           "-",
                                           "'",
                                           "@",
                                           "\x01",
                                           "\x7f",
                                           "\xc2\xa0",
                                           "\xe3\x80\x80",
                                           "(",
                                           "\"",
                                           "Z",
                                           "z9",
                                           "0x1F",
                                           "\xc3\xa9\x80",
                                           "\xc0\x80",
                                           "\xc2",
                                           "«»",
                                           "\xc7\x84",
                                           "ΣΑΣ",
                                           "Ёлка",
                                           "\xd7\xa9\xd6\xb8\xd7\x81",
                                           "\xd9\x8e"};
  // The fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(7);
  // Both buffers serve all rounds, so tokens left over from an earlier, longer text would show up
  // as a mismatch.
  FtsTokens fast, engine;
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    // Takes 0 to 23 pieces; with none, the text is empty and both sides must agree on that too.
    for (int k = static_cast<int>(rng() % 24); k > 0; --k) text += pieces[rng() % pieces.size()];
    for (bool query : {false, true}) {
      tok.tokens(text, fast, query);
      tok.engine_tokens(text, engine, query);
      // Sizes are compared first, and ASSERT ends the test on a difference, so the loop below
      // cannot index past the end of the shorter list.
      ASSERT_EQ(fast.size(), engine.size()) << text;
      for (size_t t = 0; t < fast.size(); ++t) {
        ASSERT_EQ(fast.text(t), engine.text(t)) << text;
        ASSERT_EQ(fast.start(t), engine.start(t)) << text;
        ASSERT_EQ(fast.end(t), engine.end(t)) << text;
      }
    }
  }
}

// Every character of two UTF-8 bytes, alone and where a token begins, continues and ends.
TEST(FtsTokenizer, SplitsEveryTwoByteCharacterAsTheEngineDoes) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  FtsTokenizer tok(ix.store().db());
  FtsTokens fast, engine;
  for (unsigned cp = 0x80; cp < 0x800; ++cp) {
    // Encodes cp by hand: for U+00E9 the upper bits give 0xC0 | 3 = 0xC3 and the lower six give
    // 0x80 | 0x29 = 0xA9. The loop bounds 0x80 and 0x7FF are the limits of this two-byte form.
    const std::string c{static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    for (const std::string& text :
         {c, "a" + c, c + "b", "Ab" + c + "Cd e", "\xc3\xa9" + c, c + "\xc3\xa9", c + c,
          "x\xcc\x81" + c + "\xe2\x80\x94" + c, ". " + c + "1 " + c}) {
      tok.tokens(text, fast);
      tok.engine_tokens(text, engine);
      ASSERT_EQ(fast.size(), engine.size()) << cp << ": " << text;
      for (size_t t = 0; t < fast.size(); ++t) {
        ASSERT_EQ(fast.text(t), engine.text(t)) << cp << ": " << text;
        ASSERT_EQ(fast.start(t), engine.start(t)) << cp << ": " << text;
        ASSERT_EQ(fast.end(t), engine.end(t)) << cp << ": " << text;
      }
    }
  }
}

TEST(Snippet, AgreesWithTheEnginesSnippet) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  long long root = test::add_root_row(ix, "/data");
  std::mt19937 rng(20240611);
  // Makes 60 files of 5 segments, 300 bodies in all, for every query to search.
  for (int f = 0; f < 60; ++f) {
    test::FileRows rows{"dir/file_" + std::to_string(f) + ".txt", {}};
    for (int s = 0; s < 5; ++s) rows.segs.push_back({s, random_text(rng)});
    test::add_file_rows(ix, root, rows);
  }
  FtsTokenizer tok(ix.store().db());
  int compared = 0, queries = 0;
  for (int i = 0; i < 120; ++i) {
    Query q(random_query(rng));
    if (q.empty()) continue;
    // 18 is the default size; 5 is short enough that many more bodies have to be cut.
    for (int tokens : {18, 5}) {
      std::vector<std::pair<std::string, std::string>> expect;
      try {
        expect = engine_snippets(ix, q.fts, tokens);
      } catch (const DbError&) {
        continue;  // an expression the engine rejects never reaches the snippet step
      }
      SnippetStyle style;
      style.tokens = tokens;
      SnippetMaker maker(tok, q.fts, style);
      // A declined expression is no failure, since callers then ask the engine itself.
      if (!maker.ok()) continue;
      ++queries;
      for (auto& [body, snip] : expect) {
        ASSERT_EQ(maker.make(body), snip) << q.fts << " / " << tokens << " / " << body;
        ++compared;
      }
    }
  }
  // At most 240 maker runs are possible, 120 queries at two sizes, so more than half must get as
  // far as a comparison. Without these floors the test would still pass if ok() were false for
  // everything.
  EXPECT_GT(queries, 120);
  EXPECT_GT(compared, 8000);
}

TEST(Snippet, FormsItCannotFollowAreLeftToTheEngine) {
  test::TempDir tmp;
  Index ix(tmp / "index.db");
  FtsTokenizer tok(ix.store().db());
  EXPECT_TRUE(SnippetMaker(tok, R"(( "a"* OR "b" ) AND "c")").ok());
  EXPECT_FALSE(SnippetMaker(tok, "").ok());
  EXPECT_FALSE(SnippetMaker(tok, "boat").ok());               // barewords are not Query's
  EXPECT_FALSE(SnippetMaker(tok, R"("a" ( "b" ))").ok());    // the engine rejects it too
  EXPECT_FALSE(SnippetMaker(tok, "\"\xe2\x80\x94\"").ok());  // a phrase without tokens
  EXPECT_TRUE(SnippetMaker(tok, R"("a" NOT "b" NOT ( "c" OR "d" ))").ok());
  EXPECT_TRUE(SnippetMaker(tok, R"("a" AND ( "b" NOT "c" ))").ok());
  // NOT binds tighter than OR, so this reads as "a" OR ( "b" NOT "c" ), which puts a NOT below an
  // OR.
  EXPECT_FALSE(SnippetMaker(tok, R"("a" OR "b" NOT "c")").ok());
  // Here a NOT stands inside the right-hand side of another. The accepted chain "a" NOT "b" NOT (
  // … ) differs because it groups to the left.
  EXPECT_FALSE(SnippetMaker(tok, R"("a" NOT ( "b" NOT "c" ))").ok());
}

TEST(Snippet, CleanSnip) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Literals are split after some hex escapes so that a following "a" or "b" is not read as
  // another hex digit. The third case has U+00A0 and U+2028 side by side, which must shrink to a
  // single blank while the marks stay.
  const Case cases[] = {
      {"", ""},
      {"  a \n\t b\r\n", "a b"},
      {"\x02" "a\x03\xc2\xa0\xe2\x80\xa8z", "\x02" "a\x03 z"},
      {"a\xe3\x80\x80\xe2\x80\x83" "b", "a b"},
      {" \n ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(_clean_snip(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qlm
