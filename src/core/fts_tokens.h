// The segment table's own tokenizer (FTS5 "unicode61 remove_diacritics 2"), for code that must
// split and fold text exactly as the index does.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "core/db.h"

namespace qlm {

// One token: its folded text and its byte range in the input.
struct FtsToken {
  std::string text;
  int start = 0, end = 0;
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
  void tokens(std::string_view text, std::vector<FtsToken>& out, bool query = false) const;

 private:
  fts5_tokenizer api_{};
  Fts5Tokenizer* tok_ = nullptr;
};

}  // namespace qlm
