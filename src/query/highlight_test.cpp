#include "query/highlight.h"

#include <gtest/gtest.h>

#include "util/error.h"

namespace qlm {
namespace {

// The matched texts of the query's pattern in `text`.
std::vector<std::string> hits(const Query& q, const std::string& text) {
  std::vector<std::string> out;
  if (!q.regex) return out;
  for (auto& m : q.regex->find_all(text)) out.push_back(text.substr(m.start, m.end - m.start));
  return out;
}

using Hits = std::vector<std::string>;

TEST(Highlight, PatternText) {
  EXPECT_EQ(Query(std::string("up")).regex->pattern(),
            "(?<![\\p{L}\\p{N}])[uùúûüũūŭůűųUÙÚÛÜŨŪŬŮŰŲ]p[\\p{L}\\p{N}]*");
  EXPECT_EQ(Query(std::string("\"big box\" up")).regex->pattern(),
            "(?<![\\p{L}\\p{N}])b[iìíîïĩīĭįıIÌÍÎÏĨĪĬĮI][gğĝġģGĞĜĠĢ][^\\p{L}\\p{N}]+"
            "b[oòóôõöøōŏőOÒÓÔÕÖØŌŎŐ]x(?![\\p{L}\\p{N}])|"
            "(?<![\\p{L}\\p{N}])[uùúûüũūŭůűųUÙÚÛÜŨŪŬŮŰŲ]p[\\p{L}\\p{N}]*");
  // The rows of "n" and "i" take their full upper-case mappings (U+0149 -> U+02BC N).
  EXPECT_EQ(_fold_pattern("n"), "[nñńņňŉNÑŃŅŇʼN]");
  // Non-word characters of a folded word become escaped literals.
  EXPECT_EQ(_fold_pattern("\xcd\xba"), "\\x{20}");  // U+037A folds to a blank
  EXPECT_EQ(_fold_pattern("B\xc3\x9f" "7"), "b\xc3\x9f" "7");
}

TEST(Highlight, LongerTermsComeFirstAndTiesKeepOrder) {
  std::vector<Term> terms = {{{"ab"}, false}, {{"abc"}, false}, {{"xy"}, false}};
  EXPECT_EQ(_pattern_text(terms),
            _pattern_text({terms[1]}) + "|" + _pattern_text({terms[0]}) + "|" +
                _pattern_text({terms[2]}));
  // First alternative wins at a position, not the longest match.
  Query q(std::string("\"new york\" new"));
  EXPECT_EQ(hits(q, "new york newer"), (Hits{"new york", "newer"}));
}

TEST(Highlight, Matching) {
  struct Case {
    const char* query;
    const char* text;
    Hits expect;
  };
  const Case cases[] = {
      {"\"big box\" up", "Big-Box upward", {"Big-Box", "upward"}},
      {"\"big box\" up", "BIG  BOX_up", {"BIG  BOX", "up"}},
      {"\"big box\" up", "bigger box, big boxes, cup", {}},
      {"\"big box\" up", "pop_up", {"up"}},
      {"\"big box\"", "big\n\xc2\xa0\tbox", {"big\n\xc2\xa0\tbox"}},
      {"café", "Cafe CAFÉ cafés caffè", {"Cafe", "CAFÉ", "cafés"}},
      {"cafe", "CAFÉ", {"CAFÉ"}},
      {"\"new y\"", "new y new yes", {"new y"}},
      // A mark after a whole-word term stays outside the hit.
      {"\"cafe\"", "cafe\xcc\x81 x", {"cafe"}},
      // Letters outside the table match only themselves.
      {"e", "\xe1\xba\xbd e", {"e"}},
      {"ø", "o \xc3\x98 \xc3\xb8", {"\xc3\x98", "\xc3\xb8"}},
      {"boat -winter", "boat winter", {"boat"}},
      {"boat NOT ship", "boat ship", {"boat", "ship"}},
      {"mp3", "MP3s mp", {"MP3s"}},
      {"中文", "这是中文字", {}},  // no word start inside a run of letters
      {"中文", "中文字", {"中文字"}},
  };
  for (const auto& c : cases) EXPECT_EQ(hits(Query(std::string(c.query)), c.text), c.expect) << c.query << " / " << c.text;
}

TEST(Highlight, MarkText) {
  Query q(std::string("boat"));
  EXPECT_EQ(q.mark_text("a<b & c"), "a&lt;b &amp; c");
  EXPECT_EQ(q.mark_text("A <Boat> & \"boats\""),
            "A &lt;<mark class=\"hit\">Boat</mark>&gt; &amp; \"<mark class=\"hit\">boats</mark>\"");
  EXPECT_EQ(q.mark_text(std::nullopt), "");
  EXPECT_EQ(q.mark_text(""), "");
  Query none(std::string("-boat"));
  EXPECT_EQ(none.mark_text("boat & <x>"), "boat &amp; &lt;x&gt;");
}

TEST(Highlight, MarkHtml) {
  Query q(std::string("\"big box\" up"));
  struct Case {
    std::string in, out;
  };
  const std::string M = "<mark class=\"hit\">", E = "</mark>";
  const Case cases[] = {
      {"<p class=\"up\">up &amp; down</p>", "<p class=\"up\">" + M + "up" + E + " &amp; down</p>"},
      {"<script>up()</script><STYLE>up</STYLE> <Title>up</Title><textarea>up</textarea>up",
       "<script>up()</script><STYLE>up</STYLE> <Title>up</Title><textarea>up</textarea>" + M +
           "up" + E},
      // A stray closing tag never makes the depth negative.
      {"</script>up<script>up</script>up", "</script>" + M + "up" + E + "<script>up</script>" +
                                                M + "up" + E},
      {"< / SCRIPT >up", "< / SCRIPT >" + M + "up" + E},
      // References decode; a non-breaking space joins a phrase.
      {"big&nbsp;box &lt;up&gt; &eacute;", M + "big\xc2\xa0" "box" + E + " &lt;" + M + "up" + E +
                                                "&gt; \xc3\xa9"},
      {"<!-- up -->up", "<!-- up -->" + M + "up" + E},
      {"up <i", M + "up" + E + " &lt;i"},
      {"<b>x</b><i up", "<b>x</b><i up"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(q.mark_html(c.in), c.out) << c.in;
  // Custom skip tags, and no pattern: unchanged, references included.
  EXPECT_EQ(q.mark_html("<b>up</b>up", {"b"}), "<b>up</b>" + M + "up" + E);
  EXPECT_EQ(Query(std::string("-up")).mark_html("up &nbsp;"), "up &nbsp;");
}

TEST(Highlight, MarkHtmlFindsWordsAcrossInlineMarkup) {
  struct Case {
    const char* query;
    std::string in, out;
  };
  const std::string M = "<mark class=\"hit\">", E = "</mark>";
  auto P = [](int n) { return "<mark class=\"hit\" data-hit=\"" + std::to_string(n) + "\">"; };
  auto A = [](int n) {
    return "<mark class=\"hit alt\"" +
           (n < 0 ? std::string() : " data-hit=\"" + std::to_string(n) + "\"") + ">";
  };
  const Case cases[] = {
      // Pieces of one word, each marked, sharing the hit's number.
      {"harbour", "har<b>bo</b>ur",
       P(0) + "har" + E + "<b>" + P(0) + "bo" + E + "</b>" + P(0) + "ur" + E},
      {"harbour up", "up <span>har</span><span lang=\"en\">bour</span>s up",
       M + "up" + E + " <span>" + P(1) + "har" + E + "</span><span lang=\"en\">" + P(1) + "bour" +
           E + "</span>" + P(1) + "s" + E + " " + M + "up" + E},
      // A phrase over markup, and references decoded on both sides of a tag.
      {"\"big box\"", "big <b>box</b>", P(0) + "big " + E + "<b>" + P(0) + "box" + E + "</b>"},
      {"\"big box\"", "big&nbsp;<i>b&#111;x</i>",
       P(0) + "big\xc2\xa0" + E + "<i>" + P(0) + "box" + E + "</i>"},
      // Comments and unknown tags join text as well.
      {"harbour", "har<!-- x -->bour", P(0) + "har" + E + "<!-- x -->" + P(0) + "bour" + E},
      // Joined text has no word start inside: the index sees "seaharbour".
      {"harbour", "sea<i>harbour</i>", "sea<i>harbour</i>"},
      // Block tags, line breaks, cell ends and skipped elements break words.
      {"harbour", "<p>har</p><p>bour</p>", "<p>har</p><p>bour</p>"},
      {"harbour", "har<br>bour har<BR/>bour", "har<br>bour har<BR/>bour"},
      {"harbour", "<td>har</td><td>bour</td>", "<td>har</td><td>bour</td>"},
      {"harbour", "har<script>x</script>bour", "har<script>x</script>bour"},
      {"harbour", "<div>sea</div>harbour", "<div>sea</div>" + M + "harbour" + E},
      // Image descriptions: the image is the mark; the last alt counts; references decode.
      {"harbour", "<p>A <img src=\"h.png\" alt=\"The harbour\"> view</p>",
       "<p>A " + A(-1) + "<img src=\"h.png\" alt=\"The harbour\">" + E + " view</p>"},
      {"harbour", "<IMG alt=dock ALT='harbour&amp;co'>",
       A(-1) + "<IMG alt=dock ALT='harbour&amp;co'>" + E},
      {"harbour", "<img alt=\"harbour\" alt=\"dock\"><img alt=\"\">",
       "<img alt=\"harbour\" alt=\"dock\"><img alt=\"\">"},
      {"harbour", "<style><img alt=harbour></style>< img alt=harbour>",
       "<style><img alt=harbour></style>< img alt=harbour>"},
      // A phrase from the text into a description.
      {"\"old harbour\"", "old <img alt=\"harbour\">",
       P(0) + "old " + E + A(0) + "<img alt=\"harbour\">" + E},
      // Numbers count every hit of the fragment, whole or split.
      {"up", "up <b>u</b>p up",
       M + "up" + E + " <b>" + P(1) + "u" + E + "</b>" + P(1) + "p" + E + " " + M + "up" + E},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Query(std::string(c.query)).mark_html(c.in), c.out) << c.query << " / " << c.in;
}

TEST(Highlight, MergeLineRects) {
  struct Case {
    std::vector<Rect> in, out;
  };
  const Case cases[] = {
      {{}, {}},
      {{{0.1, 0.1, 0.2, 0.12}, {0.25, 0.1, 0.3, 0.12}}, {{0.1, 0.1, 0.3, 0.12}}},
      // Tops differing by half a line or more: a new line.
      {{{0.1, 0.1, 0.2, 0.12}, {0.25, 0.111, 0.3, 0.131}},
       {{0.1, 0.1, 0.2, 0.12}, {0.25, 0.111, 0.3, 0.131}}},
      // Slightly lower word on the same line widens the union.
      {{{0.1, 0.1, 0.2, 0.12}, {0.25, 0.105, 0.3, 0.125}}, {{0.1, 0.1, 0.3, 0.125}}},
      // Further left: the next line even at the same height.
      {{{0.5, 0.1, 0.6, 0.12}, {0.1, 0.1, 0.2, 0.12}}, {{0.5, 0.1, 0.6, 0.12}, {0.1, 0.1, 0.2, 0.12}}},
      // A zero-height rectangle never merges.
      {{{0.1, 0.1, 0.2, 0.1}, {0.25, 0.1, 0.3, 0.1}}, {{0.1, 0.1, 0.2, 0.1}, {0.25, 0.1, 0.3, 0.1}}},
  };
  for (const auto& c : cases) EXPECT_EQ(_merge_line_rects(c.in), c.out);
}

TEST(Highlight, MatchBoxes) {
  Query q(std::string("\"new york\""));
  std::vector<WordBox> line = {{"in", {0.0, 0.1, 0.05, 0.12}},
                               {"New", {0.1, 0.1, 0.2, 0.12}},
                               {"York,", {0.25, 0.1, 0.35, 0.12}}};
  EXPECT_EQ(match_boxes(line, q.regex.get()),
            (std::vector<std::vector<Rect>>{{{0.1, 0.1, 0.35, 0.12}}}));
  std::vector<WordBox> wrapped = {{"new", {0.8, 0.1, 0.9, 0.12}}, {"york", {0.1, 0.13, 0.2, 0.15}}};
  EXPECT_EQ(match_boxes(wrapped, q.regex.get()),
            (std::vector<std::vector<Rect>>{{{0.8, 0.1, 0.9, 0.12}, {0.1, 0.13, 0.2, 0.15}}}));
  // Two hits in one word give the same box twice; offsets count characters, not bytes.
  Query up(std::string("up"));
  std::vector<WordBox> words = {{"\xc3\xa9\xc3\xa9", {0, 0, 0.1, 0.1}},
                                {"up-upper", {0.2, 0, 0.3, 0.1}},
                                {"x", {0.4, 0, 0.5, 0.1}},
                                {"up", {0.6, 0, 0.7, 0.1}}};
  EXPECT_EQ(match_boxes(words, up.regex.get()),
            (std::vector<std::vector<Rect>>{
                {{0.2, 0, 0.3, 0.1}}, {{0.2, 0, 0.3, 0.1}}, {{0.6, 0, 0.7, 0.1}}}));
  EXPECT_TRUE(match_boxes({}, up.regex.get()).empty());
  EXPECT_TRUE(match_boxes(words, nullptr).empty());
}

TEST(Highlight, ZeroLengthMatchesAreIgnored) {
  Regex empty_too("x*");
  EXPECT_EQ(mark_text(&empty_too, "abxxc"), "ab<mark class=\"hit\">xx</mark>c");
  std::vector<WordBox> words = {{"ab", {0, 0, 1, 1}}, {"c", {2, 0, 3, 1}}};
  EXPECT_TRUE(match_boxes(words, &empty_too).empty());
}

TEST(Highlight, HugeQueriesStillGetAPattern) {
  std::string q;
  for (int i = 0; i < 2500; ++i) q += "w\xc3\xa9ord" + std::to_string(i) + " ";
  Query big(q);
  ASSERT_NE(big.regex, nullptr);
  // Too large for the engine as a whole, the pattern keeps the longest run of leading
  // alternatives that still compiles: one alternative more does not.
  const std::string full = _pattern_text(big.terms);
  const std::string& kept = big.regex->pattern();
  ASSERT_LT(kept.size(), full.size());
  ASSERT_EQ(full.compare(0, kept.size(), kept), 0);
  ASSERT_EQ(full[kept.size()], '|');
  EXPECT_THROW(Regex(full.substr(0, full.find('|', kept.size() + 1)), true), Error);
  // The longest terms are the ones kept.
  EXPECT_EQ(hits(big, "w\xc3\xa9ord1000 w\xc3\xa9ord5"), Hits{"w\xc3\xa9ord1000"});
  // A single term too large for the engine leaves the query without a pattern.
  Query word(std::string(10000, 'a'));
  EXPECT_EQ(word.terms.size(), 1u);
  EXPECT_EQ(word.regex, nullptr);
}

}  // namespace
}  // namespace qlm
