// Paged documents (PDF, EPUB, MOBI, FB2, XPS, OXPS, CBZ) and images through the MuPDF layer, with
// OCR for pages that carry (almost) no text of their own. Each reader call works in its own Mu
// and closes its document before it returns.
#include <algorithm>
#include <cmath>

#include "extract/extract.h"
#include "extract/mupdf.h"
#include "extract/ocr.h"
#include "util/error.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace qlm {

namespace {

constexpr double OCR_SCALE = 300.0 / 72.0;  // 300 dots per inch on a page measured in points
constexpr double OCR_MAX_PX = 5000;         // longer side of a page image sent to OCR
constexpr double IMAGE_MIN_SIDE = 24;       // images smaller than this (points) are not read
constexpr size_t OCR_MIN_CHARS = 8;         // pages with at least this much text keep it

// Renders the page at `scale` without alpha, saves it as a temporary PNG, and runs the engine on
// it; the file is removed whatever the outcome. Rendering or saving failures throw.
std::optional<OcrResult> _ocr_rendered(const MuPage& page, double scale, Colours colours,
                                       const Options& options) {
  TempPng png;
  page.save_png(png.path(), scale, colours);
  return run_tesseract(png.path(), options);
}

// OCR of a document page: 300 dpi, the longer side at most 5000 pixels, grey.
std::optional<OcrResult> _ocr_page(const MuPage& page, const Options& options) {
  const MuRect r = page.bounds();
  const double longer = std::max(r.width(), r.height());
  double scale = OCR_SCALE;
  if (longer * scale > OCR_MAX_PX) scale = OCR_MAX_PX / longer;
  return _ocr_rendered(page, scale, Colours::GREY, options);
}

int _ocr_budget(const Options& options) {
  return options.ocr && tesseract_path() ? options.ocr_pdf_pages : 0;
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
  long long total = 0;
  for (int i = 0; i < out.pages; ++i) {
    MuPage page = doc.page(i);
    std::string text = page.text().plain();
    const std::string trimmed = utf8_encode(trim_unicode_space(utf8_decode(text)));
    if (utf8_length(trimmed) < OCR_MIN_CHARS && budget > 0 &&
        (trimmed.empty() || page.has_images())) {
      --budget;
      sent = true;
      if (auto r = _ocr_page(page, options)) {
        text = std::move(r->text);
        out.ocr.push_back({i, r->w, r->h, std::move(r->words)});
      }
    }
    total += static_cast<long long>(utf8_length(text));
    out.blocks.push_back({std::move(text), std::nullopt});
    if (total > MAX_TEXT) break;
  }
  if (sent && out.ocr.empty() && last_ocr_error()) out.notice = *last_ocr_error();
  return out;
}

Doc ext_image(const fs::path& path, const Options& options) {
  Doc out;
  out.kind = "paged";
  out.blocks.push_back(Block{});
  out.pages = 1;
  if (!options.ocr || !tesseract_path()) {
    out.notice = "OCR disabled or tesseract not found - indexed by file name only";
    return out;
  }
  std::optional<OcrResult> result;
  bool direct = false;
  try {
    Mu mu;
    MuDoc doc = mu.open(path);
    MuPage page = doc.page(0);
    const MuRect r = page.bounds();
    const double w = r.width(), h = r.height();
    if (std::min(w, h) < IMAGE_MIN_SIDE) return out;
    const double scale = std::clamp(1600.0 / std::max(w, 1.0), 1.0, 3.0);
    result = _ocr_rendered(page, scale, Colours::RGB, options);
  } catch (const Error&) {
    // MuPDF cannot open or render it (webp, damaged files), or the engine's table of the
    // rendering was unreadable: let the engine read the file itself.
    direct = true;
  }
  if (direct) result = run_tesseract(path, options);
  if (result) {
    out.blocks[0].text = std::move(result->text);
    out.ocr.push_back({0, result->w, result->h, std::move(result->words)});
  } else if (last_ocr_error()) {
    out.notice = *last_ocr_error();
  }
  return out;
}

}  // namespace qlm
