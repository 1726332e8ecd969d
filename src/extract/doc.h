// The document model every reader returns: a Doc of blocks (text for the index, HTML for the flow
// preview), OCR page records, an optional notice and a page count.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace qlm {

// Turns a member name inside a ZIP-based document into a URL (previews only).
using PartUrl = std::function<std::string(const std::string&)>;

struct Block {
  std::string text;                 // what the index stores; may be empty
  std::optional<std::string> html;  // complete fragment for the flow preview, or absent
};

// One recognised word; coordinates are fractions of the page size (0..1), rounded to 5 places.
struct OcrWord {
  std::string text;
  double x0 = 0, y0 = 0, x1 = 0, y1 = 0;
};

// One page whose text came from OCR: page index (from 0), image size in pixels, words.
struct OcrPage {
  int page = 0;
  double w = 0, h = 0;
  std::vector<OcrWord> words;
};

struct Doc {
  std::string kind;  // "paged", "flow" or "web"
  // Braced so that a designated initializer may leave them out without a warning.
  std::vector<Block> blocks{};
  std::vector<OcrPage> ocr{};
  std::optional<std::string> notice{};
  int pages = 0;  // page count of a paged document; 0 otherwise
  // What the indexing run needs to know to decide when to read the file again:
  bool uses_ocr = false;    // the text depends on the OCR options (an image, or pages that
                            // qualify for OCR whether or not the budget reached them)
  bool ocr_failed = false;  // the OCR engine failed on it; the notice says why
  bool transient = false;   // the failure may pass by itself (the engine was killed from outside
                            // or could not be started): worth another try on the next run
};

}  // namespace qlm
