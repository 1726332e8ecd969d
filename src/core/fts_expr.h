// A full-text expression as Query writes it, read into a tree of phrases and operators by the
// engine's grammar, so that it can be evaluated over whole files instead of single segments.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "query/query.h"

namespace qlm {

class FtsExpr {
 public:
  enum class Kind { phrase, and_, or_, not_ };
  struct Node {
    Kind kind;
    int phrase = -1;        // for Kind::phrase: index into phrases()
    std::vector<int> kids;  // and_, or_: two or more; not_: {kept, taken away}
  };

  // The tree of `fts`, or nothing when the engine would refuse it or it holds forms Query does not
  // write. Precedence as in the engine's grammar: adjacent phrases form an implicit AND that binds
  // tightest, then NOT, then AND, then OR, all left-associative; a parenthesised group must meet
  // its neighbours through an operator, and empty parentheses are refused. With `merge_repeats`
  // a phrase written twice is one phrase; without, every occurrence is a phrase of its own,
  // numbered as the engine numbers them.
  static std::optional<FtsExpr> read(const std::string& fts, bool merge_repeats = true);

  // Phrases in order of first appearance, each written as Query writes it ("river"*).
  const std::vector<std::string>& phrases() const { return phrases_; }
  // The same phrases as read: their text and whether they are prefixes.
  const std::vector<FtsItem>& phrase_items() const { return phrase_items_; }
  const std::vector<Node>& nodes() const { return nodes_; }
  int root() const { return root_; }

  // `holds(phrase)` tells whether phrase i is present; the expression's value over those.
  template <class Holds>
  bool eval(Holds holds) const {
    return _eval(root_, holds);
  }

  // The expression over 64 items at once: `bits(phrase)` gives a word with a bit per item where
  // phrase i is present; the answer has the bits of the items where the expression holds.
  template <class Bits>
  uint64_t eval_bits(Bits bits) const {
    return _eval_bits(root_, bits);
  }

  // The phrase of a term, written as Query writes it.
  static std::string quoted(const Term& t);

 private:
  template <class Holds>
  bool _eval(int n, Holds& holds) const {
    const Node& x = nodes_[static_cast<size_t>(n)];
    switch (x.kind) {
      case Kind::phrase:
        return holds(static_cast<size_t>(x.phrase));
      case Kind::and_:
        for (int k : x.kids)
          if (!_eval(k, holds)) return false;
        return true;
      case Kind::or_:
        for (int k : x.kids)
          if (_eval(k, holds)) return true;
        return false;
      case Kind::not_:
        return _eval(x.kids[0], holds) && !_eval(x.kids[1], holds);
    }
    return false;
  }
  template <class Bits>
  uint64_t _eval_bits(int n, Bits& bits) const {
    const Node& x = nodes_[static_cast<size_t>(n)];
    uint64_t v = 0;
    switch (x.kind) {
      case Kind::phrase:
        return bits(static_cast<size_t>(x.phrase));
      case Kind::and_:
        v = ~0ULL;
        for (int k : x.kids) v &= _eval_bits(k, bits);
        return v;
      case Kind::or_:
        for (int k : x.kids) v |= _eval_bits(k, bits);
        return v;
      case Kind::not_:
        return _eval_bits(x.kids[0], bits) & ~_eval_bits(x.kids[1], bits);
    }
    return 0;
  }
  struct Parser;
  std::vector<std::string> phrases_;
  std::vector<FtsItem> phrase_items_;
  std::vector<Node> nodes_;
  int root_ = -1;
};

}  // namespace qlm
