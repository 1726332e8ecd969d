// Plain text and source code: 40-line blocks shown as numbered code.
#include <string>

#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "util/html_entities.h"

namespace qlm {

Doc ext_text(const fs::path& path) {
  const std::string text = read_text(path);
  Doc doc{.kind = "flow"};
  // The first 4096 characters are at most 4 * 4096 bytes of UTF-8; a zero byte is always U+0000.
  size_t chars = 0, i = 0;
  for (; i < text.size() && chars < 4096; ++i) {
    if (text[i] == '\0') {
      doc.notice = "Binary file";
      return doc;
    }
    chars += (static_cast<unsigned char>(text[i]) & 0xC0) != 0x80;
  }
  const auto lines = split_lines(text);
  for (size_t k = 0; k < lines.size(); k += LINES_PER_BLOCK) {
    size_t end = std::min(lines.size(), k + LINES_PER_BLOCK);
    Block b;
    std::string html = "<pre class=\"code\" style=\"counter-reset: ln " + std::to_string(k) + "\">";
    for (size_t j = k; j < end; ++j) {
      if (j > k) b.text += '\n';
      b.text += lines[j];
      html += "<span class=\"l\">" + esc(lines[j]) + "\n</span>";
    }
    b.html = html + "</pre>";
    doc.blocks.push_back(std::move(b));
  }
  return doc;
}

}  // namespace qlm
