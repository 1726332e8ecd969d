// Paged documents in the preview: page sizes and hit rectangles for the preview record, page
// images for "/api/render", a page's words for "/api/words", and members of ZIP-based documents
// for "/api/part".
//
// Threads: every function may be called from any connection thread at once. _paged, render and
// page_words hold the lock of their one document (doc_cache.h) for their library work, the
// database reads coming first, outside it; render, page_words and zip_part's stream hold one
// preview work slot (work_slots.h) while they work. zip_part opens its own archive each time.
//
// A file whose extraction crashed a worker during indexing is never opened here: render and
// zip_part give nothing for it (the preview builder answers with the stored error instead).
#pragma once
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/index.h"
#include "preview/work_slots.h"
#include "query/query.h"
#include "util/json.h"

namespace qlm {

namespace fs = std::filesystem;
class Zip;
class ZipMember;

// The most hit pages one preview searches for rectangles.
constexpr size_t MAX_HIT_PAGES = 500;
// From this page count on, every page is given the first page's size instead of being measured.
constexpr int SIZED_PAGES_LIMIT = 3000;
// The bounds of a wanted page image's scale, and the caps on the image itself whatever the page
// size: a poster-sized page at the highest scale would otherwise ask for gigabytes.
constexpr double MIN_SCALE = 0.2, MAX_SCALE = 8.0;
constexpr double MAX_IMAGE_SIDE = 10000, MAX_IMAGE_PIXELS = 50e6;

// The paged fields of a preview record: "type" ("paged"), "pages", "hits", "hit_pages". `f` is
// a record of `index`, its path a regular file. Throws what the database or the library throws,
// and what DocCache::open throws (the document's lock is released on the way out).
Json _paged(Index& index, const FileRecord& f, const Query& q, const std::string& text,
            bool prefix);

// The scale at which a page of `width` x `height` points is rendered for a wanted image width:
// width / page width (1 for a page of no width), held within MIN_SCALE..MAX_SCALE, then lowered
// where needed so the image (pixel edges rounded outwards) stays within MAX_IMAGE_SIDE on each
// side and MAX_IMAGE_PIXELS in all.
double render_scale(double width, double height, double wanted);

// PNG bytes (RGB, no alpha) of page `page` (from 0) about `wanted` pixels wide, or nothing for a
// file that left the index or the disk, a crashed file, a negative page or one at or past the
// page count. Throws what the library throws for a damaged document.
std::optional<std::string> render(Index& index, long long id, long long page, double wanted);

// The words of page `page` (from 0) as [text, x0, y0, x1, y1] with coordinates as fractions of the
// page, in reading order: the OCR words when the page was recognised, else the document's own text
// layer (empty for a page without one). Nothing for the same cases as render. Throws what the
// library throws for a damaged document.
std::optional<Json> page_words(Index& index, long long id, long long page);

// The largest document part handed out: far above any picture a document shows, far below what
// a small archive can inflate to.
constexpr long long MAX_PART_BYTES = 64LL << 20;

// One member of a ZIP-based document, read piece by piece while it is sent. It holds a preview
// work slot and its own handle on the archive as long as it lives. One thread at a time.
class PartStream {
 public:
  // Opens the archive at `path` (checked after opening: a regular file only) and the member
  // called exactly `name`. Throws Error("OSError", ...) for a missing or non-regular file,
  // Error("BadZipFile", ...) for a file that is no ZIP archive, Error("ValueError", ...) for a
  // member larger than MAX_PART_BYTES, Error("TimeoutError", ...) when no work slot frees.
  PartStream(const fs::path& path, const std::string& name);
  ~PartStream();
  PartStream(const PartStream&) = delete;
  PartStream& operator=(const PartStream&) = delete;

  // Whether the archive has the member.
  bool found() const { return member_ != nullptr; }
  // The member's size as the archive records it: exactly the bytes read() gives in all, or it
  // throws Error("BadZipFile", ...) when the data inflates past it or is damaged.
  long long size() const { return size_; }
  size_t read(char* buf, size_t n);

 private:
  std::unique_ptr<WorkSlots::Slot> slot_;
  std::unique_ptr<Zip> zip_;
  std::unique_ptr<ZipMember> member_;  // after the archive it reads from
  long long size_ = 0;
};

// The member called exactly `name` (letter case included) of the file's ZIP container, ready to
// be read, or nothing for an unknown or crashed file or a member it lacks. Throws as PartStream.
std::unique_ptr<PartStream> zip_part(Index& index, long long id, const std::string& name);

// Every byte of a part (for tests and small parts).
std::optional<std::string> read_part(PartStream& part);

}  // namespace qlm
