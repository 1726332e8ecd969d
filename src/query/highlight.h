// The highlight pattern of a query and its three uses: marking hits in plain text, marking hits in
// HTML, and turning hits over a page's words into rectangles.
//
// The pattern tolerates case and common Latin accents, matches a phrase's words across any run of
// non-word characters, starts every hit at a word start and ends a non-prefix term at a word end.
// Word characters are those of Unicode categories L and N; the underscore separates words.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "query/query.h"
#include "util/regex.h"

namespace qlm {

// The pattern text for one word: the folded word, each of the fifteen accent-table letters as a
// class of its variants in both cases, every other character as a literal.
std::string _fold_pattern(std::string_view word);

// The pattern text for the terms: one alternative per term, longest terms first (by the length
// of their words as typed; ties keep query order). Empty for no terms.
std::string _pattern_text(const std::vector<Term>& terms);

// The compiled pattern (caseless, Unicode classes), or null without terms. A query so large that
// the engine cannot hold its pattern keeps as many of its longest terms as fit.
std::shared_ptr<const Regex> _build_regex(const std::vector<Term>& terms);

// `text` escaped, each hit wrapped in <mark class="hit">...</mark>. Null pattern: escaped text.
std::string mark_text(const Regex* re, std::optional<std::string_view> text);

// Marks hits in the text of an HTML fragment or page. Tags are copied unchanged; text inside the
// `skip` elements (names compared in lower case) is copied unchanged; other text has its
// character references decoded and is escaped again. Hits are found in the text as read across
// inline tags ("har<b>bo</b>ur" holds "harbour"); block tags, the end of a table cell and the
// skip elements break words, and an img stands for its alt text between blanks.
// A hit within one text piece is <mark class="hit">...</mark>. A hit over several pieces gets one
// mark in each, all with data-hit="{n}" (n: the hit's number in this fragment, from 0), so that
// pieces sharing data-hit are one hit. An image whose alt text holds (part of) a hit is wrapped
// whole in <mark class="hit alt">, with data-hit when the hit goes beyond it.
// Null pattern: the HTML unchanged.
std::string mark_html(const Regex* re, std::string_view html,
                      const std::vector<std::string>& skip = SKIP_TAGS());

// A rectangle in page fractions.
struct Rect {
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const Rect&) const = default;
};

// A word on a page: its text and box in page fractions.
struct WordBox {
  std::string text;
  Rect box;
};

// The hits of the pattern over the words joined with single blanks, in match order; each hit is
// the boxes of the words it touches, merged line by line. Null pattern or no words: no hits.
std::vector<std::vector<Rect>> match_boxes(const std::vector<WordBox>& words, const Regex* re);

// Merges each rectangle into the previous result rectangle when both lie on one line (their
// tops differ by less than half the smaller height, and the new one does not start further left).
std::vector<Rect> _merge_line_rects(const std::vector<Rect>& rects);

}  // namespace qlm
