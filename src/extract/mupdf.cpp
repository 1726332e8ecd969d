// MuPDF reports failures by longjmp (fz_try / fz_catch). Every call into it goes through _call,
// whose fz_try body holds MuPDF calls only; a failure is turned into an Error after the fz_catch
// has closed, so no C++ exception ever crosses a fz_try and no destructor is skipped by a longjmp.
#include "extract/mupdf.h"

#include <mupdf/fitz.h>
#include <mupdf/pdf.h>

#include <algorithm>
#include <mutex>
#include <type_traits>

#include "util/error.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {

const int TEXT_FLAGS = FZ_STEXT_PRESERVE_WHITESPACE | FZ_STEXT_MEDIABOX_CLIP;

namespace {

// The library's locks (FZ_LOCK_ALLOC, FZ_LOCK_FREETYPE, FZ_LOCK_GLYPHCACHE), shared by the base
// context and all its clones. Never destroyed: clones may still be in use while the process ends.
std::mutex LOCKS[FZ_LOCK_MAX];

void _lock(void*, int lock) { LOCKS[lock].lock(); }
void _unlock(void*, int lock) { LOCKS[lock].unlock(); }
const fz_locks_context LOCKING{nullptr, _lock, _unlock};

void _quiet(void*, const char*) {}

// Runs f under fz_try; true when MuPDF threw. f must make MuPDF calls only.
template <class F>
[[gnu::noinline]] bool _failed(fz_context* ctx, F& f) {
  volatile bool failed = false;
  fz_try(ctx) { f(); }
  fz_catch(ctx) { failed = true; }
  return failed;
}

[[noreturn]] void _fail(fz_context* ctx) {
  std::string kind = fz_caught(ctx) == FZ_ERROR_MEMORY ? "MemoryError" : "RuntimeError";
  throw Error(kind, fz_caught_message(ctx));
}

// Runs f (MuPDF calls only) under fz_try; a MuPDF failure becomes an Error with its message.
template <class F>
auto _call(fz_context* ctx, F&& f) -> decltype(f()) {
  using R = decltype(f());
  if constexpr (std::is_void_v<R>) {
    if (_failed(ctx, f)) _fail(ctx);
  } else {
    // The value lives in this frame, not in the one that calls setjmp, so longjmp cannot
    // clobber it.
    R r{};
    auto store = [&] { r = f(); };
    if (_failed(ctx, store)) _fail(ctx);
    return r;
  }
}

const char* const NO_CONTEXT = "cannot create the document library context";

fz_context* _new_base() {
  fz_context* ctx = fz_new_context(nullptr, &LOCKING, FZ_STORE_DEFAULT);
  if (!ctx) throw Error("MemoryError", NO_CONTEXT);
  // Damaged files make MuPDF chatter on stderr; failures reach us as errors anyway. Clones copy
  // these callbacks.
  fz_set_warning_callback(ctx, _quiet, nullptr);
  fz_set_error_callback(ctx, _quiet, nullptr);
  try {
    _call(ctx, [&] { fz_register_document_handlers(ctx); });
  } catch (...) {
    fz_drop_context(ctx);
    throw;
  }
  return ctx;
}

// The base context, made by the first caller; a failure leaves it to the next call to try again.
fz_context* _base() {
  static fz_context* const BASE = _new_base();
  return BASE;
}

template <class T, void (*Drop)(fz_context*, T*)>
MuHandle _own(fz_context* ctx, T* p) {
  return MuHandle(ctx, p, [](fz_context* c, void* q) { Drop(c, static_cast<T*>(q)); });
}

fz_stext_page* _stext(const MuHandle& h) { return static_cast<fz_stext_page*>(h.get()); }
fz_page* _page(const MuHandle& h) { return static_cast<fz_page*>(h.get()); }
fz_document* _doc(const MuHandle& h) { return static_cast<fz_document*>(h.get()); }

// The text blocks of a text page in reading order (see MuText::plain).
std::vector<const fz_stext_block*> _reading_order(const fz_stext_page* text) {
  std::vector<const fz_stext_block*> blocks;
  for (const fz_stext_block* b = text->first_block; b; b = b->next)
    if (b->type == FZ_STEXT_BLOCK_TEXT) blocks.push_back(b);
  std::stable_sort(blocks.begin(), blocks.end(), [](auto* a, auto* b) {
    if (a->bbox.y1 != b->bbox.y1) return a->bbox.y1 < b->bbox.y1;
    return a->bbox.x0 < b->bbox.x0;
  });
  return blocks;
}

// True when the XObject resources hold an image, directly or inside form XObjects, looking at
// most 8 forms deep and at `budget` objects. MuPDF calls only: runs inside fz_try.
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

MuHandle _pixmap(const MuHandle& page, double scale, Colours colours) {
  fz_context* ctx = page.ctx();
  fz_colorspace* cs = colours == Colours::GREY ? fz_device_gray(ctx) : fz_device_rgb(ctx);
  const fz_matrix m = fz_scale(static_cast<float>(scale), static_cast<float>(scale));
  return _own<fz_pixmap, fz_drop_pixmap>(
      ctx, _call(ctx, [&] { return fz_new_pixmap_from_page(ctx, _page(page), m, cs, 0); }));
}

}  // namespace

MuHandle& MuHandle::operator=(MuHandle&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = o.ctx_;
    p_ = o.p_;
    drop_ = o.drop_;
    o.p_ = nullptr;
  }
  return *this;
}

void MuHandle::reset() noexcept {
  if (p_) drop_(ctx_, p_);
  p_ = nullptr;
}

Mu::Mu() : ctx_(fz_clone_context(_base())) {
  if (!ctx_) throw Error("MemoryError", NO_CONTEXT);
}

Mu::~Mu() { fz_drop_context(ctx_); }

MuDoc Mu::open(const std::filesystem::path& path) {
  const std::string p = text_of(path);  // MuPDF takes names in UTF-8
  fz_context* ctx = ctx_;
  return MuDoc(_own<fz_document, fz_drop_document>(
      ctx, _call(ctx, [&] { return fz_open_document(ctx, p.c_str()); })));
}

MuDoc Mu::open(const std::filesystem::path& read_from, const std::string& name) {
  const std::string p = text_of(read_from);
  fz_context* ctx = ctx_;
  MuHandle stream = _own<fz_stream, fz_drop_stream>(
      ctx, _call(ctx, [&] { return fz_open_file(ctx, p.c_str()); }));
  // The document holds its own reference to the stream.
  return MuDoc(_own<fz_document, fz_drop_document>(ctx, _call(ctx, [&] {
                                                     return fz_open_document_with_stream(
                                                         ctx, name.c_str(),
                                                         static_cast<fz_stream*>(stream.get()));
                                                   })));
}

MuPixels Mu::image_pixels(const std::filesystem::path& path) {
  const std::string p = text_of(path);  // MuPDF takes names in UTF-8
  fz_context* ctx = ctx_;
  MuHandle image = _own<fz_image, fz_drop_image>(
      ctx, _call(ctx, [&] { return fz_new_image_from_file(ctx, p.c_str()); }));
  const fz_image* im = static_cast<const fz_image*>(image.get());
  return {im->w, im->h};
}

bool MuDoc::needs_password() const {
  fz_context* ctx = h_.ctx();
  return _call(ctx, [&] { return fz_needs_password(ctx, _doc(h_)); }) != 0;
}

int MuDoc::page_count() const {
  fz_context* ctx = h_.ctx();
  return _call(ctx, [&] { return fz_count_pages(ctx, _doc(h_)); });
}

MuPage MuDoc::page(int i) const {
  fz_context* ctx = h_.ctx();
  return MuPage(
      _own<fz_page, fz_drop_page>(ctx, _call(ctx, [&] { return fz_load_page(ctx, _doc(h_), i); })));
}

MuRect MuPage::bounds() const {
  fz_context* ctx = h_.ctx();
  const fz_rect r = _call(ctx, [&] { return fz_bound_page(ctx, _page(h_)); });
  return {r.x0, r.y0, r.x1, r.y1};
}

MuText MuPage::text() const {
  fz_context* ctx = h_.ctx();
  fz_stext_options opts{};
  opts.flags = TEXT_FLAGS;
  return MuText(_own<fz_stext_page, fz_drop_stext_page>(
      ctx, _call(ctx, [&] { return fz_new_stext_page_from_page(ctx, _page(h_), &opts); })));
}

bool MuPage::has_images() const {
  fz_context* ctx = h_.ctx();
  return _call(ctx, [&] {
           pdf_page* pp = pdf_page_from_fz_page(ctx, _page(h_));
           if (!pp) return 0;
           int budget = 10000;
           return _xobjects_have_image(ctx, pdf_page_resources(ctx, pp), 0, &budget);
         }) != 0;
}

void MuPage::save_png(const std::filesystem::path& out, double scale, Colours colours) const {
  MuHandle pix = _pixmap(h_, scale, colours);
  fz_context* ctx = pix.ctx();
  const std::string o = text_of(out);
  _call(ctx, [&] { fz_save_pixmap_as_png(ctx, static_cast<fz_pixmap*>(pix.get()), o.c_str()); });
}

std::string MuPage::png(double scale) const {
  MuHandle pix = _pixmap(h_, scale, Colours::RGB);
  fz_context* ctx = pix.ctx();
  MuHandle buf = _own<fz_buffer, fz_drop_buffer>(ctx, _call(ctx, [&] {
                                                   return fz_new_buffer_from_pixmap_as_png(
                                                       ctx, static_cast<fz_pixmap*>(pix.get()),
                                                       fz_default_color_params);
                                                 }));
  unsigned char* data = nullptr;
  const size_t n = fz_buffer_storage(ctx, static_cast<fz_buffer*>(buf.get()), &data);
  return std::string(reinterpret_cast<const char*>(data), n);
}

std::string MuText::plain() const {
  std::string out;
  for (const auto* b : _reading_order(_stext(h_))) {
    for (const fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      for (const fz_stext_char* c = l->first_char; c; c = c->next)
        utf8_append(out, static_cast<char32_t>(c->c));
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

std::vector<MuWord> MuText::words() const {
  std::vector<MuWord> words;
  for (const auto* b : _reading_order(_stext(h_))) {
    for (const fz_stext_line* l = b->u.t.first_line; l; l = l->next) {
      bool open = false;  // the last word takes further characters
      for (const fz_stext_char* c = l->first_char; c; c = c->next) {
        const char32_t ch = static_cast<char32_t>(c->c);
        if (is_space(ch)) {
          open = false;
          continue;
        }
        const fz_rect r = fz_rect_from_quad(c->quad);
        if (!open) {
          words.push_back({"", {r.x0, r.y0, r.x1, r.y1}});
          open = true;
        }
        MuWord& w = words.back();
        utf8_append(w.text, ch);
        w.box = {std::min(w.box.x0, r.x0), std::min(w.box.y0, r.y0), std::max(w.box.x1, r.x1),
                 std::max(w.box.y1, r.y1)};
      }
    }
  }
  return words;
}

}  // namespace qlm
