// Tokens of one text as the segment table's tokenizer (FtsTokenizer, core/db.h) makes them.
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

  std::string buf;  // may hold more bytes than the tokens use
  std::vector<Span> spans;
};

}  // namespace qlm
