// Paged documents in the preview: page sizes and hit rectangles for the preview record, page
// images for "/api/render", and members of ZIP-based documents for "/api/part".
//
// Threads: every function may be called from any connection thread at once. _paged and render
// take MU_LOCK for their library work (the database reads come first, outside it); zip_part takes
// no lock and opens its own archive each time.
//
// A file whose extraction crashed a worker during indexing is never opened here: render and
// zip_part give nothing for it (the preview builder answers with the stored error instead).
#pragma once
#include <optional>
#include <string>

#include "core/index.h"
#include "query/query.h"
#include "util/json.h"

namespace qlm {

// The most hit pages one preview searches for rectangles.
constexpr size_t MAX_HIT_PAGES = 500;
// From this page count on, every page is given the first page's size instead of being measured.
constexpr int SIZED_PAGES_LIMIT = 3000;
// The bounds of a wanted page image's scale, and the caps on the image itself whatever the page
// size: a poster-sized page at the highest scale would otherwise ask for gigabytes.
constexpr double MIN_SCALE = 0.2, MAX_SCALE = 8.0;
constexpr double MAX_IMAGE_SIDE = 10000, MAX_IMAGE_PIXELS = 50e6;

// The paged fields of a preview record: "type" ("paged"), "pages", "hits", "hit_pages". `f` is
// a record of `index`, its path a regular file. Throws what the database or the library throws
// (MU_LOCK is released on the way out).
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

// The uncompressed bytes of the member called exactly `name` (letter case included) of the
// file's ZIP container, or nothing for an unknown or crashed file or a member it lacks. Throws
// Error("OSError", ...) for a missing or non-regular file and Error("BadZipFile", ...) for a
// file that is no ZIP archive or a member past the reader's size bound.
std::optional<std::string> zip_part(Index& index, long long id, const std::string& name);

}  // namespace qlm
