// The segment table's own tokenizer (FTS5 "unicode61 remove_diacritics 2"), for code that must
// split and fold text exactly as the index does.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace qlm {

// The tokens of one text: each token's folded text (kept together in one buffer) and its byte
// range in the input.
class FtsTokens {
 public:
  struct Span {
    int off, len;    // folded text in buf
    int start, end;  // bytes of the input
  };
  size_t size() const { return spans.size(); }
  bool empty() const { return spans.empty(); }
  std::string_view text(size_t i) const {
    return std::string_view(buf).substr(spans[i].off, spans[i].len);
  }
  int start(size_t i) const { return spans[i].start; }
  int end(size_t i) const { return spans[i].end; }
  void clear() { buf.clear(), spans.clear(); }

  std::string buf;
  std::vector<Span> spans;
};

// An instance of the engine's tokenizer with the index's options. Not for concurrent use: each
// thread makes its own (they are cheap).
class FtsTokenizer {
 public:
  // Throws DbError when the connection offers no FTS5 or no unicode61 tokenizer.
  explicit FtsTokenizer(Db& db);
  ~FtsTokenizer();
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

  // The tokens of `text` in order, as the index sees a document (query = false) or a MATCH
  // phrase (query = true). Replaces the contents of `out`.
  void tokens(std::string_view text, FtsTokens& out, bool query = false) const;

 private:
  fts5_tokenizer api_{};
  Fts5Tokenizer* tok_ = nullptr;
};

}  // namespace qlm
