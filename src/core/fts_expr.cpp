/*
 * Turns a full-text expression into a tree of phrases joined by AND, OR and NOT. The text is first
 * lexed whole into items, then parsed by recursive descent, one method per precedence level, with
 * OR binding loosest. Nodes refer to their children and phrases by index, and any failure gives an
 * empty result instead of a partial tree.
 */
#include "core/fts_expr.h"

#include <algorithm>

namespace qlm {

struct FtsExpr::Parser {
  enum class Tok { phrase, lp, rp, or_, and_, not_ };
  struct Item {
    Tok tok;
    int phrase = -1;
  };
  FtsExpr& e;
  bool merge_repeats;
  std::vector<Item> items;
  size_t at = 0;
  // Once set, the operator loops stop; nodes built meanwhile may hold a child of -1, so the tree
  // must be discarded, as read() does.
  bool bad = false;

  bool lex(const std::string& fts) {
    auto read = read_fts(fts);
    if (!read) return false;
    for (const FtsItem& it : *read) {
      if (it.phrase) {
        // A phrase without a word character the engine would drop and renumber the rest.
        if (std::none_of(it.text.begin(), it.text.end(), [](char c) { return c != ' '; })) {
          return false;
        }
        std::string q = "\"" + it.text + (it.prefix ? "\"*" : "\"");
        // Without merging, the search result is forced to end(), so each occurrence gets its own
        // index: a OR a gives phrases 0 and 1 rather than 0 twice.
        auto found =
            merge_repeats ? std::find(e.phrases_.begin(), e.phrases_.end(), q) : e.phrases_.end();
        // Taken before the push_back, which invalidates `found`; for a new phrase it equals the
        // old size, the slot about to be filled.
        int index = static_cast<int>(found - e.phrases_.begin());
        if (found == e.phrases_.end()) {
          e.phrases_.push_back(q);
          e.phrase_items_.push_back(it);
        }
        items.push_back({Tok::phrase, index});
      } else {
        items.push_back({it.text == "("     ? Tok::lp
                         : it.text == ")"   ? Tok::rp
                         : it.text == "OR"  ? Tok::or_
                         : it.text == "AND" ? Tok::and_
                                            : Tok::not_});
      }
    }
    return true;
  }

  bool peek(Tok t) const { return at < items.size() && items[at].tok == t; }

  int node(Kind k, std::vector<int> kids, int phrase = -1) {
    e.nodes_.push_back({k, phrase, std::move(kids)});
    return static_cast<int>(e.nodes_.size()) - 1;
  }

  int primary() {
    if (peek(Tok::lp)) {
      ++at;
      int inner = expr_or();
      if (bad || !peek(Tok::rp)) {
        bad = true;
        return -1;
      }
      ++at;
      return inner;
    }
    // Adjacent phrases are an implicit AND binding tighter than NOT: a NOT b c reads as a NOT (b
    // AND c).
    std::vector<int> run;
    while (peek(Tok::phrase)) run.push_back(node(Kind::phrase, {}, items[at++].phrase));
    if (run.empty()) {
      bad = true;
      return -1;
    }
    return run.size() == 1 ? run[0] : node(Kind::and_, std::move(run));
  }

  int expr_not() {
    int left = primary();
    while (!bad && peek(Tok::not_)) {
      ++at;
      int right = primary();
      // Folding leftwards makes a NOT b NOT c mean (a NOT b) NOT c.
      left = node(Kind::not_, {left, right});
    }
    return left;
  }

  int expr_and() {
    int left = expr_not();
    while (!bad && peek(Tok::and_)) {
      ++at;
      int right = expr_not();
      left = node(Kind::and_, {left, right});
    }
    return left;
  }

  int expr_or() {
    int left = expr_and();
    while (!bad && peek(Tok::or_)) {
      ++at;
      int right = expr_and();
      left = node(Kind::or_, {left, right});
    }
    return left;
  }
};

std::optional<FtsExpr> FtsExpr::read(const std::string& fts, bool merge_repeats) {
  FtsExpr e;
  Parser p{e, merge_repeats, {}, 0, false};
  if (!p.lex(fts) || p.items.empty()) return std::nullopt;
  e.root_ = p.expr_or();
  // Leftover items mean a syntax error, such as a stray ")" or a phrase right after a group.
  if (p.bad || p.at != p.items.size()) return std::nullopt;
  return e;
}

// Matches the spelling lex() stores: words old, town with prefix set give "old town"*.
std::string FtsExpr::quoted(const Term& t) {
  std::string words;
  for (const auto& w : t.words) words += (words.empty() ? "" : " ") + w;
  return "\"" + words + (t.prefix ? "\"*" : "\"");
}

}  // namespace qlm
