// Paged documents (PDF, EPUB, MOBI, FB2, XPS, OXPS, CBZ) and images through MuPDF, with OCR for
// pages that carry (almost) no text of their own.
//
// MuPDF reports failures by longjmp (fz_try / fz_catch). Every call into it goes through
// Mu::call, whose fz_try body holds MuPDF calls only; a failure is turned into an Error after the
// fz_catch has closed, so no C++ exception ever crosses a fz_try. Each reader call makes its own
// fz_context.
#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <cmath>
#include <type_traits>

#include "extract/extract.h"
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

void _quiet(void*, const char*) {}

// Runs f under fz_try; true when MuPDF threw. f must make MuPDF calls only.
template <class F>
[[gnu::noinline]] bool _failed(fz_context* ctx, F& f) {
  volatile bool failed = false;
  fz_try(ctx) { f(); }
  fz_catch(ctx) { failed = true; }
  return failed;
}

// One MuPDF context with the document handlers registered; dropped on destruction.
class Mu {
 public:
  Mu() : ctx_(fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT)) {
    if (!ctx_) throw Error("MemoryError", "cannot create the document library context");
    // Damaged files make MuPDF chatter on stderr; failures reach us as errors anyway.
    fz_set_warning_callback(ctx_, _quiet, nullptr);
    fz_set_error_callback(ctx_, _quiet, nullptr);
    try {
      call([&] { fz_register_document_handlers(ctx_); });
    } catch (...) {
      fz_drop_context(ctx_);
      throw;
    }
  }
  ~Mu() { fz_drop_context(ctx_); }
  Mu(const Mu&) = delete;
  Mu& operator=(const Mu&) = delete;
  fz_context* ctx() const { return ctx_; }

  // Runs f (MuPDF calls only) under fz_try; a MuPDF failure becomes an Error with its message.
  template <class F>
  auto call(F&& f) -> decltype(f()) {
    using R = decltype(f());
    if constexpr (std::is_void_v<R>) {
      if (_failed(ctx_, f)) fail();
    } else {
      // The value lives in this frame, not in the one that calls setjmp, so longjmp cannot
      // clobber it.
      R r{};
      auto store = [&] { r = f(); };
      if (_failed(ctx_, store)) fail();
      return r;
    }
  }

 private:
  [[noreturn]] void fail() {
    std::string kind = fz_caught(ctx_) == FZ_ERROR_MEMORY ? "MemoryError" : "RuntimeError";
    throw Error(kind, fz_caught_message(ctx_));
  }
  fz_context* ctx_;
};

// Owning handles for MuPDF objects of one context.
template <class T, void (*Drop)(fz_context*, T*)>
class Handle {
 public:
  Handle(Mu& mu, T* p) : ctx_(mu.ctx()), p_(p) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  T* get() const { return p_; }
  void reset() {
    if (p_) Drop(ctx_, p_);
    p_ = nullptr;
  }

 private:
  fz_context* ctx_;
  T* p_;
};
using DocHandle = Handle<fz_document, fz_drop_document>;
using PageHandle = Handle<fz_page, fz_drop_page>;
using PixHandle = Handle<fz_pixmap, fz_drop_pixmap>;
using TextHandle = Handle<fz_stext_page, fz_drop_stext_page>;

DocHandle _open(Mu& mu, const fs::path& path) {
  const std::string p = path.string();
  return DocHandle(mu, mu.call([&] { return fz_open_document(mu.ctx(), p.c_str()); }));
}

PageHandle _page(Mu& mu, const DocHandle& doc, int i) {
  return PageHandle(mu, mu.call([&] { return fz_load_page(mu.ctx(), doc.get(), i); }));
}

fz_rect _bounds(Mu& mu, const PageHandle& page) {
  return mu.call([&] { return fz_bound_page(mu.ctx(), page.get()); });
}

// The page's plain text: its text blocks sorted top to bottom (by their lower edge, so blocks on
// one baseline but of different heights stay in line), then left to right; every line ends with
// a line feed and every block with one more. Ligatures are expanded ("ﬁ" becomes "fi") so the
// words can be found as typed.
std::string _page_text(Mu& mu, const PageHandle& page) {
  fz_stext_options opts{};
  opts.flags = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;
  TextHandle text(
      mu, mu.call([&] { return fz_new_stext_page_from_page(mu.ctx(), page.get(), &opts); }));
  std::vector<const fz_stext_block*> blocks;
  for (const fz_stext_block* b = text.get()->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_TEXT) blocks.push_back(b);
  std::stable_sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) {
    if (a->bbox.y1 != b->bbox.y1) return a->bbox.y1 < b->bbox.y1;
    return a->bbox.x0 < b->bbox.x0;
  });
  std::string out;
  for (const auto* b : blocks) {
    for (const fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      for (const fz_stext_char* c = l->first_char; c; c = c->next)
        utf8_append(out, static_cast<char32_t>(c->c));
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

// True when the XObject resources hold an image, directly or inside form XObjects. Bounded in
// depth and in the number of objects looked at, so hostile resource graphs end quickly.
// MuPDF calls only: runs inside fz_try.
int _xobjects_have_image(fz_context* ctx, pdf_obj* resources, int depth, int* budget) {
  if (depth > 8) return 0;
  pdf_obj* xobjects = pdf_dict_get(ctx, resources, PDF_NAME(XObject));
  int n = pdf_dict_len(ctx, xobjects);
  for (int i = 0; i < n; ++i) {
    if (--*budget < 0) return 0;
    pdf_obj* x = pdf_dict_get_val(ctx, xobjects, i);
    pdf_obj* subtype = pdf_dict_get(ctx, x, PDF_NAME(Subtype));
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Image))) return 1;
    if (pdf_name_eq(ctx, subtype, PDF_NAME(Form)) &&
        _xobjects_have_image(ctx, pdf_dict_get(ctx, x, PDF_NAME(Resources)), depth + 1, budget))
      return 1;
  }
  return 0;
}

// Whether the page uses at least one image. MuPDF lists the images of PDF pages only, so pages
// of the other formats report none.
bool _page_has_images(Mu& mu, const PageHandle& page) {
  return mu.call([&] {
    pdf_page* pp = pdf_page_from_fz_page(mu.ctx(), page.get());
    if (!pp) return 0;
    int budget = 10000;
    return _xobjects_have_image(mu.ctx(), pdf_page_resources(mu.ctx(), pp), 0, &budget);
  }) != 0;
}

// Renders the page at `scale` without alpha, saves it as a temporary PNG, and runs the engine on
// it; the file is removed whatever the outcome. Rendering or saving failures throw.
std::optional<OcrResult> _ocr_rendered(Mu& mu, const PageHandle& page, double scale, bool grey,
                                       const Options& options) {
  TempPng png;
  {
    fz_colorspace* cs = grey ? fz_device_gray(mu.ctx()) : fz_device_rgb(mu.ctx());
    const fz_matrix m = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
    PixHandle pix(mu,
                  mu.call([&] { return fz_new_pixmap_from_page(mu.ctx(), page.get(), m, cs, 0); }));
    const std::string out = png.path().string();
    mu.call([&] { fz_save_pixmap_as_png(mu.ctx(), pix.get(), out.c_str()); });
  }
  return run_tesseract(png.path(), options);
}

// OCR of a document page: 300 dpi, the longer side at most 5000 pixels, grey.
std::optional<OcrResult> _ocr_page(Mu& mu, const PageHandle& page, const Options& options) {
  const fz_rect r = _bounds(mu, page);
  const double longer = std::max(r.x1 - r.x0, r.y1 - r.y0);
  double scale = OCR_SCALE;
  if (longer * scale > OCR_MAX_PX) scale = OCR_MAX_PX / longer;
  return _ocr_rendered(mu, page, scale, true, options);
}

int _ocr_budget(const Options& options) {
  return options.ocr && tesseract_path() ? options.ocr_pdf_pages : 0;
}

}  // namespace

Doc ext_paged(const fs::path& path, const Options& options) {
  int budget = _ocr_budget(options);
  Mu mu;
  DocHandle doc = _open(mu, path);
  Doc out;
  out.kind = "paged";
  if (mu.call([&] { return fz_needs_password(mu.ctx(), doc.get()); })) {
    out.notice = "Password protected";
    return out;
  }
  out.pages = mu.call([&] { return fz_count_pages(mu.ctx(), doc.get()); });
  bool sent = false;
  long long total = 0;
  for (int i = 0; i < out.pages; ++i) {
    PageHandle page = _page(mu, doc, i);
    std::string text = _page_text(mu, page);
    const std::string trimmed = utf8_encode(trim_unicode_space(utf8_decode(text)));
    if (utf8_length(trimmed) < OCR_MIN_CHARS && budget > 0 &&
        (trimmed.empty() || _page_has_images(mu, page))) {
      --budget;
      sent = true;
      if (auto r = _ocr_page(mu, page, options)) {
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
    DocHandle doc = _open(mu, path);
    PageHandle page = _page(mu, doc, 0);
    const fz_rect r = _bounds(mu, page);
    const double w = r.x1 - r.x0, h = r.y1 - r.y0;
    if (std::min(w, h) < IMAGE_MIN_SIDE) return out;
    const double scale = std::clamp(1600.0 / std::max(w, 1.0), 1.0, 3.0);
    result = _ocr_rendered(mu, page, scale, false, options);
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
