// The query language: a user's query string turned into an FTS5 expression for the segment table
// and the ordered list of its positive terms, from which the highlight pattern is built.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/regex.h"

namespace qlm {

// A positive term of a query: its words exactly as typed (never empty) and whether the last word
// matches word beginnings.
struct Term {
  std::vector<std::string> words;
  bool prefix = false;
  bool operator==(const Term&) const = default;
};

// The element names whose text mark_html leaves alone by default.
const std::vector<std::string>& SKIP_TAGS();

// One parsed query; built per request, never shared between threads. Construction never fails:
// any string, including malformed UTF-8, gives a Query (perhaps an empty one). Immutable: a search
// that cannot use `fts` searches another expression and says which (SearchResult::fts).
class Query {
 public:
  // `prefix` decides whether bare words match word beginnings. An absent text counts as "".
  explicit Query(const std::optional<std::string>& text, bool prefix = true);

  const std::string text;                    // the query string as received
  const std::vector<Term> terms;             // positive terms in query order, duplicates kept
  const std::string fts;                     // the FTS5 expression
  const std::shared_ptr<const Regex> regex;  // highlight pattern; null when `terms` is empty

  // True when nothing is searchable: `fts` is empty or there are no terms.
  bool empty() const { return fts.empty() || terms.empty(); }

  // Plain text escaped for HTML with each hit wrapped in <mark class="hit">...</mark>.
  // An absent text gives "".
  std::string mark_text(std::optional<std::string_view> text) const;

  // The HTML with hits marked in its text outside the skip elements; unchanged without a pattern.
  std::string mark_html(std::string_view html,
                        const std::vector<std::string>& skip = SKIP_TAGS()) const;

 private:
  struct Parsed {
    std::string text;
    std::vector<Term> terms;
    std::string fts;
  };
  static Parsed _parse(std::string text, bool prefix);
  explicit Query(Parsed parsed);
};

// One item of an expression as Query writes it: a quoted phrase (the text between its quotes, and
// whether a "*" follows) or one of "(", ")", "OR", "AND", "NOT".
struct FtsItem {
  std::string text;
  bool phrase = false;
  bool prefix = false;
};

// The items of `fts` in order, when it holds only the forms Query writes: phrases quoted without
// inner quotes, parentheses and the operators, all apart. Nothing for anything else, which only
// the engine can read.
std::optional<std::vector<FtsItem>> read_fts(std::string_view fts);

// Accent- and case-folding of a word: full lower-case mapping, NFKD, and every character whose
// canonical combining class is not 0 removed ("Café" -> "cafe", U+FB01 -> "fi").
std::string fold(std::string_view word);

// True for a word character: Unicode general category L or N.
bool is_word_char(char32_t c);

}  // namespace qlm
