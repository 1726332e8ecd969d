/*
 * Turns a typed query into an FTS5 expression and its positive terms, reads such expressions back,
 * and folds case and accents. The constructor decodes the text to code points, cuts it into
 * tokens, makes each word token a quoted phrase, then repairs operators and parentheses and joins
 * the items with single blanks. The highlight pattern is built last, from the finished terms.
 * read_fts relies on those blanks, so writer and reader must change together.
 */
#include "query/query.h"

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "query/highlight.h"
#include "util/utf8.h"

namespace qlm {
namespace {

// Operators count only in capitals: "or" and "Or" are searched as ordinary words.
bool _is_op(std::string_view s) { return s == "OR" || s == "AND" || s == "NOT"; }

// Splits the query into tokens, left to right; at each position the first alternative that
// matches wins: a phrase (-?"..."*?), "(", ")", or a bare run without blanks, parentheses or
// quotes. A position where none matches (a blank, an unpaired quote) is skipped.
std::vector<std::u32string> _tokens(const std::u32string& q) {
  std::vector<std::u32string> out;
  size_t i = 0, n = q.size();
  while (i < n) {
    char32_t c = q[i];
    // Index of the opening quote, or n when no phrase starts here. For -"old town" at i = 0 it is
    // 1, but the token is still cut from i, so the minus stays for _word_item.
    size_t quote = (c == '"') ? i : (c == '-' && i + 1 < n && q[i + 1] == '"') ? i + 1 : n;
    if (quote < n) {
      size_t close = q.find(U'"', quote + 1);
      if (close != std::u32string::npos) {
        size_t end = close + 1;
        if (end < n && q[end] == '*') ++end;
        out.push_back(q.substr(i, end - i));
        i = end;
        continue;
      }
    }
    // An unclosed quote falls through to here. In -"unclosed the bare run is then "-", the quote
    // is skipped, and unclosed becomes a positive word.
    if (c == '(' || c == ')') {
      out.push_back(std::u32string(1, c));
      ++i;
      continue;
    }
    size_t j = i;
    while (j < n && !is_space(q[j]) && q[j] != '(' && q[j] != ')' && q[j] != '"') ++j;
    if (j > i) {
      out.push_back(q.substr(i, j - i));
      i = j;
    } else {
      // An empty run must still advance, or the loop would never end.
      ++i;
    }
  }
  return out;
}

// The maximal runs of word characters.
std::vector<std::u32string> _words(std::u32string_view s) {
  std::vector<std::u32string> out;
  size_t i = 0;
  while (i < s.size()) {
    if (!is_word_char(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && is_word_char(s[j])) ++j;
    out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// One word token: its phrase item, whether it is negated, and its term. nullopt when it has
// no words.
struct Item {
  std::string text;
  bool negated = false;
  Term term;
};

std::optional<Item> _word_item(std::u32string tok, bool prefix_setting) {
  Item it;
  // A lone "-" is no negation. Only one minus is removed; in --ship the second is left for _words,
  // which passes over it.
  if (tok.size() > 1 && tok[0] == '-') {
    it.negated = true;
    tok.erase(0, 1);
  }
  bool starred = !tok.empty() && tok.back() == '*';
  // Quotes and stars are not word characters, so the words of a phrase are those of the token.
  bool phrase = !tok.empty() && tok[0] == '"';
  auto words = _words(tok);
  if (words.empty()) return std::nullopt;
  bool prefix = phrase ? starred : (starred || prefix_setting);
  // Sizes are still in code points here. A last word of one character never matches as a prefix,
  // so x* gives "x" and "new y"* gives "new y".
  if (prefix && words.back().size() < 2) prefix = false;
  it.term.prefix = prefix;
  it.text += '"';
  for (size_t k = 0; k < words.size(); ++k) {
    std::string w = utf8_encode(words[k]);
    if (k) it.text += ' ';
    it.text += w;
    it.term.words.push_back(std::move(w));
  }
  it.text += prefix ? "\"*" : "\"";
  return it;
}

// Drops dangling operators at both ends and balances the parentheses.
std::vector<std::string> _clean(std::vector<std::string> items) {
  while (!items.empty() && (_is_op(items.back()) || items.back() == "(")) items.pop_back();
  size_t lead = 0;
  while (lead < items.size() && _is_op(items[lead])) ++lead;
  items.erase(items.begin(), items.begin() + lead);
  std::vector<std::string> out;
  int depth = 0;
  for (auto& x : items) {
    if (x == "(") {
      ++depth;
    } else if (x == ")") {
      // A closing parenthesis without a partner is dropped, which keeps depth from going below
      // zero.
      if (depth == 0) continue;
      --depth;
    }
    out.push_back(std::move(x));
  }
  while (depth-- > 0) out.push_back(")");
  return out;
}

}  // namespace

std::optional<std::vector<FtsItem>> read_fts(std::string_view fts) {
  std::vector<FtsItem> out;
  size_t i = 0;
  while (i < fts.size()) {
    if (fts[i] == ' ') {
      ++i;
    } else if (fts[i] == '"') {
      size_t close = fts.find('"', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      FtsItem it{std::string(fts.substr(i + 1, close - i - 1)), true, false};
      i = close + 1;
      if (i < fts.size() && fts[i] == '*') it.prefix = true, ++i;
      // A closing quote must be followed by a blank or the end; this refuses "a""b", where the
      // doubled quote is an escape inside one phrase.
      if (i < fts.size() && fts[i] != ' ') return std::nullopt;
      out.push_back(std::move(it));
    } else {
      size_t end = std::min(fts.find(' ', i), fts.size());
      std::string_view w = fts.substr(i, end - i);
      if (w != "(" && w != ")" && w != "OR" && w != "AND" && w != "NOT") return std::nullopt;
      out.push_back({std::string(w)});
      i = end;
    }
  }
  return out;
}

bool is_word_char(char32_t c) {
  return (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

const std::vector<std::string>& SKIP_TAGS() {
  static const std::vector<std::string> tags = {"script", "style", "title", "textarea"};
  return tags;
}

Query::Query(const std::optional<std::string>& q, bool prefix)
    : Query(_parse(q.value_or(""), prefix)) {}

// Members are initialised in order of declaration, so regex must stay declared after terms:
// _build_regex reads the member already filled, not p.terms, which has been moved from.
Query::Query(Parsed p)
    : text(std::move(p.text)),
      terms(std::move(p.terms)),
      fts(std::move(p.fts)),
      regex(_build_regex(terms)) {}

Query::Parsed Query::_parse(std::string text, bool prefix) {
  Parsed out{std::move(text), {}, {}};
  std::vector<std::string> items;
  for (auto& tok : _tokens(utf8_decode(out.text))) {
    std::string t = utf8_encode(tok);
    if (t == "(" || t == ")" || _is_op(t)) {
      items.push_back(t);
      continue;
    }
    auto it = _word_item(std::move(tok), prefix);
    if (!it) continue;
    if (it->negated) {
      // NOT in FTS5 needs a left operand, so a negation without one is dropped: -winter boat keeps
      // only boat. In boat OR -ship the OR left over is trimmed by _clean.
      if (items.empty() || items.back() == "(" || _is_op(items.back())) continue;
      items.push_back("NOT");
      items.push_back(std::move(it->text));
    } else {
      items.push_back(std::move(it->text));
      out.terms.push_back(std::move(it->term));
    }
  }
  for (auto& x : _clean(std::move(items))) {
    if (!out.fts.empty()) out.fts += ' ';
    out.fts += x;
  }
  return out;
}

std::string fold(std::string_view word) {
  icu::UnicodeString s = icu::UnicodeString::fromUTF8(
      icu::StringPiece(word.data(), static_cast<int32_t>(word.size())));
  // The root locale keeps the result independent of the system's language, such as Turkish with
  // its dotless i. Marks are removed after this step, since lower-casing can produce one: U+0130
  // becomes i + U+0307.
  s.toLower(icu::Locale::getRoot());
  UErrorCode err = U_ZERO_ERROR;
  const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(err);
  if (U_SUCCESS(err)) {
    icu::UnicodeString d = nfkd->normalize(s, err);
    // If ICU fails, the lower-cased word goes on undecomposed.
    if (U_SUCCESS(err)) s = d;
  }
  std::string out;
  for (int32_t i = 0; i < s.length();) {
    UChar32 c = s.char32At(i);
    i += U16_LENGTH(c);
    if (u_getCombiningClass(c) == 0) utf8_append(out, static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace qlm
