/*
 * Checks query translation, reading expressions back, folding and word characters against literal
 * expected values. Tables of queries go through the Query constructor, and the expression and
 * terms are compared as exact text, blanks included, so a change in how items are written shows
 * here. Other tests cover queries with nothing to search, malformed or very long input, and forms
 * read_fts must refuse. The tests share only the helper show and do not depend on each other's
 * order.
 */
#include "query/query.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

// Terms written as "(words; yes|no), ..." for readable failures.
std::string show(const std::vector<Term>& terms) {
  std::string out;
  for (auto& t : terms) {
    if (!out.empty()) out += ", ";
    out += "(";
    for (size_t i = 0; i < t.words.size(); ++i) out += (i ? " " : "") + t.words[i];
    out += t.prefix ? "; yes)" : "; no)";
  }
  return out;
}

// One table row: the query text and prefix setting, then the exact fts and the terms in the form
// show writes.
struct Case {
  const char* query;
  bool prefix;
  const char* fts;
  const char* terms;
};

TEST(Query, TranslatesTheLanguage) {
  // Rows worth tracing: don't splits into don and t, and the one-character last word loses the
  // star. In boat ( -ship ) the item before -ship is "(", so the negation is dropped and "( )"
  // remains. A typed NOT leaves its operand among the terms, while a minus does not. The letters c
  // and d stand in literals of their own because, as hexadecimal digits, they would extend the \x
  // escape before them.
  const Case cases[] = {
      {"river boat", true, R"("river"* "boat"*)", "(river; yes), (boat; yes)"},
      {"river boat", false, R"("river" "boat")", "(river; no), (boat; no)"},
      {"tea*", false, R"("tea"*)", "(tea; yes)"},
      {R"("old town" harbour)", true, R"("old town" "harbour"*)", "(old town; no), (harbour; yes)"},
      {R"("old town"*)", true, R"("old town"*)", "(old town; yes)"},
      {"boat -winter", true, R"("boat"* NOT "winter"*)", "(boat; yes)"},
      {"-winter boat", true, R"("boat"*)", "(boat; yes)"},
      {"boat OR -ship", true, R"("boat"*)", "(boat; yes)"},
      {"boat --ship", true, R"("boat"* NOT "ship"*)", "(boat; yes)"},
      {R"(boat -"old town")", true, R"("boat"* NOT "old town")", "(boat; yes)"},
      {"boat NOT ship", true, R"("boat"* NOT "ship"*)", "(boat; yes), (ship; yes)"},
      {"boat OR ship", true, R"("boat"* OR "ship"*)", "(boat; yes), (ship; yes)"},
      {"( red OR blue", true, R"(( "red"* OR "blue"* ))", "(red; yes), (blue; yes)"},
      {"boat ) ship", true, R"("boat"* "ship"*)", "(boat; yes), (ship; yes)"},
      {"OR boat AND", true, R"("boat"*)", "(boat; yes)"},
      {"boat (", true, R"("boat"*)", "(boat; yes)"},
      {"x", true, R"("x")", "(x; no)"},
      {"x*", true, R"("x")", "(x; no)"},
      {R"("new y"*)", true, R"("new y")", "(new y; no)"},
      {"e-mail", true, R"("e mail"*)", "(e mail; yes)"},
      {"don't", true, R"("don t")", "(don t; no)"},
      {"and or not", true, R"("and"* "or"* "not"*)", "(and; yes), (or; yes), (not; yes)"},
      {R"("unclosed)", true, R"("unclosed"*)", "(unclosed; yes)"},
      {"-", true, "", ""},
      {"NOT", true, "", ""},
      {"( )", true, "( )", ""},
      // Further shapes the rules above imply.
      {"(red OR blue) car", true, R"(( "red"* OR "blue"* ) "car"*)",
       "(red; yes), (blue; yes), (car; yes)"},
      {"boat AND NOT ship", true, R"("boat"* AND NOT "ship"*)", "(boat; yes), (ship; yes)"},
      {"boat ( -ship )", true, R"("boat"* ( ))", "(boat; yes)"},
      {"(red", true, R"(( "red"* ))", "(red; yes)"},
      {"mp3 3.14", true, R"("mp3"* "3 14"*)", "(mp3; yes), (3 14; yes)"},
      {"river_side", true, R"("river side"*)", "(river side; yes)"},
      {"boat -\"unclosed", true, R"("boat"* "unclosed"*)", "(boat; yes), (unclosed; yes)"},
      {"a)b", true, R"("a" "b")", "(a; no), (b; no)"},
      {"boat ))) OR", true, R"("boat"*)", "(boat; yes)"},
      {"((boat", true, R"(( ( "boat"* ) ))", "(boat; yes)"},
      {"boat or Or", true, R"("boat"* "or"* "Or"*)", "(boat; yes), (or; yes), (Or; yes)"},
      {"\"\" ... * -", true, "", ""},
      {"boat boat", true, R"("boat"* "boat"*)", "(boat; yes), (boat; yes)"},
      {"Café", false, R"("Café")", "(Café; no)"},
      {"i\xcc\x88t", true, R"("i t")", "(i t; no)"},  // a separate mark splits the word
      {"a\tb\xc2\xa0"
       "c\xe2\x80\xa8"
       "d",
       true, R"("a" "b" "c" "d")", "(a; no), (b; no), (c; no), (d; no)"},
  };
  for (const auto& c : cases) {
    Query q(std::string(c.query), c.prefix);
    EXPECT_EQ(q.fts, c.fts) << c.query;
    EXPECT_EQ(show(q.terms), c.terms) << c.query;
    EXPECT_EQ(q.empty(), q.terms.empty() || q.fts.empty()) << c.query;
    // The regex depends on the terms alone: for ( ) it is null although fts is not empty.
    EXPECT_EQ(q.regex == nullptr, q.terms.empty()) << c.query;
  }
}

// The texts end up empty in different ways: AND OR is trimmed away by _clean, -winter has no left
// operand, and "" is a phrase without words.
TEST(Query, EmptyQueries) {
  for (const char* s : {"", "-", "NOT", "( )", "-winter", "AND OR", "\"\""}) {
    EXPECT_TRUE(Query(std::string(s)).empty()) << s;
  }
  Query absent(std::nullopt);
  EXPECT_EQ(absent.text, "");
  EXPECT_TRUE(absent.empty());
  EXPECT_FALSE(Query(std::string("boat")).empty());
}

// The expressions Query writes read back item by item; anything else is left to the engine.
TEST(Query, ExpressionsReadBack) {
  // Phrases are shown in brackets so that the phrase "OR" differs from the operator OR, and "none"
  // sets a refusal apart from an empty list, which gives "".
  auto shown = [](std::string_view fts) {
    auto items = read_fts(fts);
    if (!items) return std::string("none");
    std::string out;
    for (auto& it : *items) {
      out += (out.empty() ? "" : "|") + (it.phrase ? "[" + it.text + "]" : it.text);
      if (it.prefix) out += "*";
    }
    return out;
  };
  for (const char* q : {"boat -\"red sail\" (river OR ha*)", "winter NOT (a OR b) x", "café"}) {
    // Braces are needed: with parentheses this line would declare a function named query.
    Query query{std::string(q)};
    ASSERT_NE(shown(query.fts), "none") << query.fts;
  }
  const std::pair<const char*, const char*> cases[] = {
      {R"("boat"* AND ( "red sail" OR "x" ) NOT "y")", "[boat]*|AND|(|[red sail]|OR|[x]|)|NOT|[y]"},
      {"", ""},
      {R"("a""b")", "none"},  // an escaped quote: the engine reads one phrase
      {R"("a"x)", "none"},    // not apart
      {R"(("a"))", "none"},
      {R"(body:"a")", "none"},  // a column filter
      {R"(NEAR("a" "b"))", "none"},
      {R"("a)", "none"},  // unpaired
      {R"("a" + "b")", "none"},
  };
  for (auto& [fts, want] : cases) EXPECT_EQ(shown(fts), want) << fts;
}

TEST(Query, HostileInputNeverFails) {
  std::string big;
  // Each word takes 3 to 5 characters with its blank, 4890 in all, so the cut at 10000 below keeps
  // every word and 1000 terms come out.
  for (int i = 0; i < 1000; ++i) big += "w" + std::to_string(i) + " ";
  // Lengths are given because a string made from a plain literal ends at its first NUL; with 5,
  // bo\0at stays whole. The run of 10000 quotes pairs into 5000 phrases without words.
  const std::string cases[] = {
      std::string("\xff\xfe boat \xc3", 9),  // invalid UTF-8
      std::string("bo\0at", 5),              // NUL inside a word
      "\x01\x02\x7f(\x1b)",                  // control characters only
      std::string(10000, '('),
      std::string(10000, '"'),
      std::string(10000, 'a'),
      big.substr(0, 10000),
  };
  for (const auto& s : cases) {
    Query q(s);
    EXPECT_EQ(q.text, s);
    // The expression never holds a character the engine's syntax could misread.
    for (char c : q.fts) EXPECT_TRUE(c != '\0' && c != ':' && c != '^' && c != '+') << q.fts;
  }
  Query invalid(std::string("\xff\xfe boat \xc3", 9));
  EXPECT_EQ(invalid.fts, R"("boat"*)");
  Query nul(std::string("bo\0at", 5));
  EXPECT_EQ(nul.fts, R"("bo at"*)");  // NUL is no blank: one token of two words
  // _clean pops trailing opening parentheses one by one, so none is left to balance.
  EXPECT_TRUE(Query(std::string(10000, '(')).empty());
  EXPECT_EQ(Query(big.substr(0, 10000)).terms.size(), 1000u);
}

TEST(Fold, CaseAccentsAndCompatibilityForms) {
  struct FoldCase {
    const char* in;
    const char* out;
  };
  // U+00F8, U+0142, U+0111, U+00DF and U+00E6 are lower case already and have no decomposition, so
  // that row comes back unchanged. U+1EC6 breaks up into e and two marks, both removed.
  const FoldCase cases[] = {
      {"Café", "cafe"},
      {"\xef\xac\x81"
       "ne",
       "fine"},                         // U+FB01 ligature
      {"x\xc2\xb2", "x2"},              // superscript two
      {"\xc4\xb0stanbul", "istanbul"},  // U+0130 lowers to i + U+0307, mark removed
      {"STRASSE", "strasse"},
      {"\xc3\xb8\xc5\x82\xc4\x91\xc3\x9f\xc3\xa6", "\xc3\xb8\xc5\x82\xc4\x91\xc3\x9f\xc3\xa6"},
      {"A\xcc\x8a", "a"},     // decomposed ring removed
      {"\xe1\xbb\x86", "e"},  // U+1EC6, two marks
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(fold(c.in), c.out) << c.in;
}

TEST(Query, WordCharactersAreLettersAndNumbers) {
  EXPECT_TRUE(is_word_char(U'a'));
  EXPECT_TRUE(is_word_char(U'\u00bd'));  // No
  EXPECT_TRUE(is_word_char(U'\u2167'));  // Nl
  EXPECT_TRUE(is_word_char(U'\u4e2d'));
  // An underscore is punctuation, which is why river_side becomes two words.
  EXPECT_FALSE(is_word_char(U'_'));
  // Leaving marks out means that an accent typed as a separate character splits a word, as in the
  // "i t" row above.
  EXPECT_FALSE(is_word_char(U'\u0301'));  // combining mark
  EXPECT_FALSE(is_word_char(U'\ue000'));  // private use
  EXPECT_FALSE(is_word_char(U'-'));
}

}  // namespace
}  // namespace qlm
