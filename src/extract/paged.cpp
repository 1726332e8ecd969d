// Paged documents (PDF, EPUB, MOBI, FB2, XPS, OXPS, CBZ) and images through the MuPDF layer, with
// OCR for pages that carry (almost) no text of their own. Each reader call works in its own Mu
// and closes its document before it returns.
//
// Page texts go through the document's text budget (text_budget.h): the page that reaches
// MAX_TEXT characters is the last block, cut to what fits, and no further page is read.
//
// Every image the engine reads is within the bound of a document page: at most OCR_MAX_PX pixels
// on its longer side. An image file is rendered at its usual scale, lowered like a page's when
// the rendering would be larger. The library decodes all of an image's pixels before it scales
// them, so an image of more than IMAGE_MAX_PIXELS pixels (read from its header) is not decoded
// at all; and the engine is given an image file itself (when the library cannot render it) only
// when its header is unknown or within the bound. A refused image keeps one empty block and the
// notice "Image too large for OCR ({w} x {h} pixels) - indexed by file name only".
#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>

#include "extract/doc.h"
#include "extract/mupdf.h"
#include "extract/ocr.h"
#include "extract/options.h"
#include "extract/readers.h"
#include "extract/text_budget.h"
#include "util/error.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace qlm {

namespace {

constexpr double OCR_SCALE = 300.0 / 72.0;  // 300 dots per inch on a page measured in points
constexpr double OCR_MAX_PX = 5000;         // longer side of a page image sent to OCR
// Images that cannot hold a word (points): a shorter side below the first, or a longer side below
// the second (icons), are not read. A strip of one line of text (300 by 20 pixels) is.
constexpr double IMAGE_MIN_SIDE = 8;
constexpr double IMAGE_MIN_LONGER = 64;
// Text of a small image or page is enlarged until the shorter side of what the engine reads has
// this many pixels (the engine misses letters only a few pixels high), at most MAX_ENLARGE-fold.
constexpr double OCR_MIN_PX = 100;
constexpr double MAX_ENLARGE = 8;
constexpr size_t OCR_MIN_CHARS = 8;  // pages with at least this much text keep it
// Images of more pixels than this are not decoded: four times the largest page image.
constexpr double IMAGE_MAX_PIXELS = 4 * OCR_MAX_PX * OCR_MAX_PX;

// Renders the page at `scale` without alpha, saves it as a temporary PNG, and runs the engine on
// it; the file is removed whatever the outcome. Rendering or saving failures throw.
std::optional<OcrResult> _ocr_rendered(const MuPage& page, double scale, Colours colours,
                                       const Options& options) {
  TempPng png;
  page.save_png(png.path(), scale, colours);
  return run_tesseract(png.path(), options);
}

// Raises `scale` so that the shorter side of a w by h page renders at OCR_MIN_PX pixels or more
// (at most MAX_ENLARGE-fold), then lowers it so the longer side stays within OCR_MAX_PX.
double _bounded_scale(double scale, double w, double h) {
  const double shorter = std::max(std::min(w, h), 1.0), longer = std::max(w, h);
  if (shorter * scale < OCR_MIN_PX)
    scale = std::max(scale, std::min(OCR_MIN_PX / shorter, MAX_ENLARGE));
  if (longer * scale > OCR_MAX_PX) scale = OCR_MAX_PX / longer;
  return scale;
}

// OCR of a document page: 300 dpi (more for a very small page), the longer side at most 5000
// pixels, grey.
std::optional<OcrResult> _ocr_page(const MuPage& page, const Options& options) {
  const MuRect r = page.bounds();
  return _ocr_rendered(page, _bounded_scale(OCR_SCALE, r.width(), r.height()), Colours::GREY,
                       options);
}

int _ocr_budget(const Options& options) {
  return options.ocr && tesseract_path() ? options.ocr_pdf_pages : 0;
}

// The scale at which an image page of w by h points goes to the engine: 1600 pixels wide,
// enlarging at most threefold and never shrinking, more for a strip whose shorter side would stay
// under OCR_MIN_PX, and like a document page at most OCR_MAX_PX pixels on the longer side.
double _image_scale(double w, double h) {
  return _bounded_scale(std::clamp(1600.0 / std::max(w, 1.0), 1.0, 3.0), w, h);
}

// The size in a WebP file's header (the one image format the library cannot read), or nothing
// when the file is no WebP the header of which can be read.
std::optional<MuPixels> _webp_pixels(const fs::path& path) {
  unsigned char b[30] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(b), sizeof b);
  if (in.gcount() < static_cast<std::streamsize>(sizeof b) || std::memcmp(b, "RIFF", 4) != 0 ||
      std::memcmp(b + 8, "WEBP", 4) != 0)
    return std::nullopt;
  auto le = [&](int at, int n) {
    unsigned v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | b[at + i];
    return v;
  };
  const char* chunk = reinterpret_cast<const char*>(b + 12);
  if (std::memcmp(chunk, "VP8X", 4) == 0)  // extended: canvas size minus one, 24 bits each
    return MuPixels{static_cast<int>(le(24, 3)) + 1, static_cast<int>(le(27, 3)) + 1};
  if (std::memcmp(chunk, "VP8L", 4) == 0 && b[20] == 0x2f) {  // lossless: 14 bits each, minus one
    const unsigned bits = le(21, 4);
    return MuPixels{static_cast<int>(bits & 0x3fff) + 1,
                    static_cast<int>((bits >> 14) & 0x3fff) + 1};
  }
  if (std::memcmp(chunk, "VP8 ", 4) == 0 && b[23] == 0x9d && b[24] == 0x01 && b[25] == 0x2a)
    return MuPixels{static_cast<int>(le(26, 2) & 0x3fff), static_cast<int>(le(28, 2) & 0x3fff)};
  return std::nullopt;
}

// The image's size from its header, or nothing when neither the library nor the WebP rule can
// read one (a document under an image's name, a damaged file).
std::optional<MuPixels> _header_pixels(Mu& mu, const fs::path& path) {
  try {
    return mu.image_pixels(path);
  } catch (const Error&) {
    return _webp_pixels(path);
  }
}

std::string _too_large(const MuPixels& px) {
  return "Image too large for OCR (" + std::to_string(px.w) + " x " + std::to_string(px.h) +
         " pixels) - indexed by file name only";
}

}  // namespace

Doc ext_paged(const fs::path& path, const Options& options) {
  int budget = _ocr_budget(options);
  Mu mu;
  MuDoc doc = mu.open(path);
  Doc out;
  out.kind = "paged";
  if (doc.needs_password()) {
    out.notice = "Password protected";
    return out;
  }
  out.pages = doc.page_count();
  bool sent = false;
  TextBudget text_budget;
  for (int i = 0; i < out.pages; ++i) {
    MuPage page = doc.page(i);
    std::string text = page.text().plain();
    const std::string trimmed = utf8_encode(trim_unicode_space(utf8_decode(text)));
    // A page qualifies for OCR whether or not the budget reaches it: its text then depends on
    // the OCR options.
    const bool qualifies =
        utf8_length(trimmed) < OCR_MIN_CHARS && (trimmed.empty() || page.has_images());
    out.uses_ocr = out.uses_ocr || qualifies;
    if (qualifies && budget > 0) {
      --budget;
      sent = true;
      if (auto r = _ocr_page(page, options)) {
        text = std::move(r->text);
        out.ocr.push_back({i, r->w, r->h, std::move(r->words)});
      }
    }
    if (!text_budget.add(out.blocks, {std::move(text), std::nullopt})) break;
  }
  if (sent && out.ocr.empty() && last_ocr_error()) {
    out.notice = *last_ocr_error();
    out.ocr_failed = true;
    out.transient = last_ocr_transient();
  }
  return out;
}

Doc ext_image(const fs::path& path, const Options& options) {
  Doc out;
  out.kind = "paged";
  out.blocks.push_back(Block{});
  out.pages = 1;
  out.uses_ocr = true;
  if (!options.ocr || !tesseract_path()) {
    out.notice = "OCR disabled or tesseract not found - indexed by file name only";
    return out;
  }
  std::optional<OcrResult> result;
  std::optional<MuPixels> size;
  bool direct = false;
  try {
    Mu mu;
    size = _header_pixels(mu, path);
    if (size && static_cast<double>(size->w) * size->h > IMAGE_MAX_PIXELS) {
      out.notice = _too_large(*size);
      return out;
    }
    MuDoc doc = mu.open(path);
    MuPage page = doc.page(0);
    const MuRect r = page.bounds();
    const double w = r.width(), h = r.height();
    if (std::min(w, h) < IMAGE_MIN_SIDE || std::max(w, h) < IMAGE_MIN_LONGER) return out;
    result = _ocr_rendered(page, _image_scale(w, h), Colours::RGB, options);
  } catch (const Error&) {
    // MuPDF cannot open or render it (webp, damaged files), or the engine's table of the
    // rendering was unreadable: let the engine read the file itself, if it is not too large.
    direct = true;
  }
  if (direct) {
    if (size && std::max(size->w, size->h) > OCR_MAX_PX) {
      out.notice = _too_large(*size);
      return out;
    }
    result = run_tesseract(path, options);
  }
  if (result) {
    out.blocks[0].text = std::move(result->text);
    out.ocr.push_back({0, result->w, result->h, std::move(result->words)});
  } else if (last_ocr_error()) {
    out.notice = *last_ocr_error();
    out.ocr_failed = true;
    out.transient = last_ocr_transient();
  }
  return out;
}

}  // namespace qlm
