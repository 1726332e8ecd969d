// Snippets of segment bodies for one full-text expression, made the way the engine's
// snippet(segs, 0, open, close, ellipsis, tokens) makes them, but from the body text alone.
//
// Asking the engine costs a fresh evaluation of the MATCH expression per row (for prefix terms
// that means merging every index entry under the prefix, again and again); here the expression's
// phrases are found in each body with the engine's own tokenizer, and the engine's choice of
// fragment and its marking rules are applied to them.
#pragma once
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/fts_expr.h"
#include "core/fts_tokens.h"

namespace qlm {

// A snippet with every run of white space (Unicode, line breaks included) turned into one blank
// and blanks trimmed at both ends. The marks U+0002 and U+0003 are not white space and stay.
std::string _clean_snip(std::string snippet);

struct SnippetStyle {
  std::string open = "\x02", close = "\x03", ellipsis = "\xe2\x80\xa6";  // U+2026
  int tokens = 18;
};

class SnippetMaker {
 public:
  // `fts` is an expression the engine has accepted. ok() is false when it holds something only
  // the engine can judge (a phrase that tokenizes to nothing, a form not made by Query, a NOT
  // below an OR); the caller then asks the engine itself.
  SnippetMaker(const FtsTokenizer& tokenizer, const std::string& fts, SnippetStyle style = {});
  ~SnippetMaker();
  bool ok() const { return ok_; }

  // The snippet of one body of a row that matches the expression; "" where the engine gives none.
  std::string make(std::string_view body) const;

 private:
  struct Phrase {
    std::vector<std::string> tokens;
    bool prefix = false;
  };
  using Kind = FtsExpr::Kind;
  using Node = FtsExpr::Node;
  bool _settled(int node, bool required) const;
  bool _present(int node, const std::vector<char>& has) const;
  void _report(int node, const std::vector<char>& has, std::vector<char>& shown) const;

  const FtsTokenizer& tok_;
  SnippetStyle style_;
  std::vector<Phrase> phrases_;
  std::vector<Node> nodes_;
  int root_ = -1;
  bool ok_ = false;
  struct Scratch;
  mutable FtsTokens buf_;                     // reused by make()
  mutable std::unique_ptr<Scratch> scratch_;  // make()'s arrays, reused
};

}  // namespace qlm
