/*
 * Spends a count of characters on text in block order. `take` finds the byte length that fits,
 * `add` cuts and stores one block with it, and `bound_text` runs a finished document through `add`
 * until the budget is spent.
 */
#include "extract/text_budget.h"

#include <utility>

#include "util/html_entities.h"

namespace qlm {

size_t TextBudget::take(std::string_view text) {
  // Counts code points as utf8_length does: every byte that does not continue a sequence.
  long long chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so text that fits exactly is never cut.
    if (chars == left_) {
      left_ = 0;
      return i;
    }
    ++chars;
  }
  left_ -= chars;
  return text.size();
}

bool TextBudget::add(std::vector<Block>& blocks, Block block) {
  if (spent()) return false;
  const size_t keep = take(block.text);
  if (keep < block.text.size()) {
    block.text.resize(keep);
    if (block.html) {
      std::string html = "<p>";
      // Escaping comes first; otherwise the added breaks would be escaped too.
      for (char c : esc(block.text)) {
        if (c == '\n')
          html += "<br>";
        else
          html += c;
      }
      block.html = html + "</p>";
    }
  }
  blocks.push_back(std::move(block));
  return !spent();
}

void bound_text(Doc& doc, long long chars) {
  TextBudget budget(chars);
  std::vector<Block> kept;
  for (auto& b : doc.blocks)
    if (!budget.add(kept, std::move(b))) break;
  doc.blocks = std::move(kept);
}

}  // namespace qlm
