// The MuPDF layer: the one place that talks to the document library. Extraction and the preview
// open documents, read page text and word boxes and render pages through it, so both see a page's
// text the same way.
//
// Contexts. The process has one base context, made on first use (safely from any thread) with a
// mutex for each of the library's locks and the document handlers registered; it lives until the
// process ends and is never used directly. A `Mu` is a clone of it: it shares the base's resource
// store, fonts and locks and has its own error stack, so making one costs little.
//
// Threads. A Mu, and every handle made through it, is used by one thread at a time: give each
// thread its own Mu. A long-lived Mu may serve several threads in turn when one lock serialises
// every use of it and its handles (the preview's document cache keeps its documents and their Mu
// under its lock).
//
// Ownership. Each handle (MuDoc, MuPage, MuText) owns one library object and drops it with the
// context of the Mu that made it, so a handle must be destroyed before that Mu. Handles move and
// never copy; a moved-from handle owns nothing and may only be destroyed or assigned to. A page
// keeps its document alive inside the library; a text page needs neither its page nor its
// document once made.
//
// Errors. A library failure becomes Error("RuntimeError", <the library's own message>), or
// Error("MemoryError", ...) when the library ran out of memory; the layer throws nothing else.
// The messages are stored as files' error rows, so they are passed on unchanged.
#pragma once
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct fz_context;

namespace qlm {

// A rectangle in page units (points, 1/72 inch), origin at the page's top-left corner, in the
// library's own single precision (sizes computed from it match the library's to the bit).
struct MuRect {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  float width() const { return x1 - x0; }
  float height() const { return y1 - y0; }
};

// One word of a page: a run of characters without white space inside one line of text, and the
// box around their glyphs.
struct MuWord {
  std::string text;
  MuRect box;
};

// The structured-text flags of every text page the layer makes: white space kept as written,
// characters outside the page's media box dropped, ligatures expanded ("ﬁ" reads "fi"). The
// indexed text and the preview's word boxes both come from text pages made with these flags, so
// a word found in the index is found on the page.
extern const int TEXT_FLAGS;

enum class Colours { GREY, RGB };

// The size of an image in pixels.
struct MuPixels {
  int w = 0, h = 0;
};

// Owns one library object of any type and drops it with the context it was made in. The common
// part of the handles below; only the layer itself makes one.
class MuHandle {
 public:
  using Drop = void (*)(fz_context*, void*);
  MuHandle(fz_context* ctx, void* p, Drop drop) noexcept : ctx_(ctx), p_(p), drop_(drop) {}
  ~MuHandle() { reset(); }
  MuHandle(MuHandle&& o) noexcept : ctx_(o.ctx_), p_(o.p_), drop_(o.drop_) { o.p_ = nullptr; }
  MuHandle& operator=(MuHandle&& o) noexcept;
  MuHandle(const MuHandle&) = delete;
  MuHandle& operator=(const MuHandle&) = delete;
  fz_context* ctx() const { return ctx_; }
  void* get() const { return p_; }

 private:
  void reset() noexcept;
  fz_context* ctx_;
  void* p_;
  Drop drop_;
};

// The structured text of one page, made with TEXT_FLAGS. Reading it makes no library call, so
// plain() and words() throw nothing of the library's.
class MuText {
 public:
  // The page's plain text: its text blocks sorted top to bottom by their lower edge (so blocks
  // on one baseline but of different heights stay in line), then left to right; every line ends
  // with a line feed and every block with one more.
  std::string plain() const;
  // The words of plain(), in its order: plain() split at white space (is_space) gives exactly
  // these texts. Boxes are the union of the words' glyph boxes.
  std::vector<MuWord> words() const;

 private:
  friend class MuPage;
  explicit MuText(MuHandle h) : h_(std::move(h)) {}
  MuHandle h_;
};

// One loaded page.
class MuPage {
 public:
  // The page's rectangle (its width and height are the page size in points).
  MuRect bounds() const;
  MuText text() const;
  // Whether the page uses at least one image, directly or inside form XObjects (bounded in depth
  // and in the objects looked at, so hostile resource graphs end quickly). The library lists the
  // images of PDF pages only: pages of other formats report none.
  bool has_images() const;
  // Renders the page at `scale` in both directions, without alpha (white where the page has
  // nothing), and writes it to `out` as PNG.
  void save_png(const std::filesystem::path& out, double scale, Colours colours) const;
  // The same in RGB, as PNG bytes.
  std::string png(double scale) const;

 private:
  friend class MuDoc;
  explicit MuPage(MuHandle h) : h_(std::move(h)) {}
  MuHandle h_;
};

// One open document, laid out with the library's defaults (page numbers of reflowable formats
// then agree between the index and the preview).
class MuDoc {
 public:
  // True when the document cannot be read without a user password.
  bool needs_password() const;
  int page_count() const;
  // Page i (from 0); a page past the end is a library failure.
  MuPage page(int i) const;

 private:
  friend class Mu;
  explicit MuDoc(MuHandle h) : h_(std::move(h)) {}
  MuHandle h_;
};

// One clone of the process's base context; dropped on destruction. Making the first Mu of the
// process makes the base. Throws Error("MemoryError", ...) when the base or the clone cannot be
// made. Moving a Mu keeps the handles made through it valid; a moved-from Mu may only be
// destroyed.
class Mu {
 public:
  Mu();
  ~Mu();
  Mu(Mu&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }
  Mu& operator=(Mu&&) = delete;
  Mu(const Mu&) = delete;
  Mu& operator=(const Mu&) = delete;

  // Opens the document at `path`; the library recognises its format by name and content.
  MuDoc open(const std::filesystem::path& path);
  // Opens the bytes at `read_from` as the document `name` (whose extension and content choose the
  // format): for a file reached through another name than its own.
  MuDoc open(const std::filesystem::path& read_from, const std::string& name);

  // The size in pixels of the image file at `path` (its first image when it holds several), read
  // from the file's header: the pixels are not decoded, so a huge image costs no more than its
  // file. A format the library does not know, or a damaged header, is a library failure.
  MuPixels image_pixels(const std::filesystem::path& path);

 private:
  fz_context* ctx_;
};

}  // namespace qlm
