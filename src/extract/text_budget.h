// The output bound every reader shares: no document yields more than MAX_TEXT characters of text,
// whatever a shared-string table, a repeat count or a repeated reference multiplies.
//
// The cut rule. Characters are the code points of the blocks' texts, counted in block order. A
// block that fits whole is kept as it is. The block that reaches the limit is the last one: when
// its text crosses the limit it is cut after the last character that fits, and no block follows
// it, not even one without text. A cut block's HTML shows the cut text alone as one paragraph,
// unless the code that built the block cut its HTML in step (the sheet builder does). A document
// within the limit is left as it is.
//
// Readers that can multiply text (the sheet builder and the spreadsheet readers, the Word,
// PowerPoint and OpenDocument readers, the paged reader) count while they build and stop reading
// once the budget is spent, so their work stays near the limit whatever the file repeats.
// `extract` applies bound_text to every reader's answer, which also bounds the readers whose
// text cannot outgrow what they read.
//
// A budget belongs to one document being read, on one thread. Nothing here throws.
#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"
#include "extract/limits.h"

namespace qlm {

class TextBudget {
 public:
  explicit TextBudget(long long chars = MAX_TEXT) : left_(chars > 0 ? chars : 0) {}

  // Characters still allowed.
  long long left() const { return left_; }
  bool spent() const { return left_ == 0; }

  // Counts `text` as output and gives the length in bytes of the part of it that fits: all of
  // it, or the characters before the limit (the cut falls between two characters).
  size_t take(std::string_view text);

  // Appends `block` to `blocks` under the cut rule; a spent budget appends nothing. False once
  // the budget is spent: the caller makes no further block.
  bool add(std::vector<Block>& blocks, Block block);

 private:
  long long left_;
};

// Applies the cut rule to the blocks of a finished document.
void bound_text(Doc& doc, long long chars = MAX_TEXT);

}  // namespace qlm
