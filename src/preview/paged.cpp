/*
 * Answers preview requests from the file on disk together with rows stored in the index: page
 * sizes and hit rectangles, page images, word boxes, and members of ZIP containers. The functions
 * that open a paged document read the database first, then lease the document from the shared
 * cache, then take a work slot. Words come from stored OCR or from the page's text layer, both as
 * page fractions, so matching and output treat them alike. PartStream bypasses the cache and takes
 * its slot before it opens the archive.
 */
#include "preview/paged.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "extract/zip.h"
#include "preview/doc_cache.h"
#include "preview/opened_file.h"
#include "query/highlight.h"
#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

// Scales up, rounds half away from zero and scales back: 0.123456 at 5 places gives 12345.6,
// 12346, then 0.12346.
double _round(double x, int places) {
  const double k = std::pow(10.0, places);
  return std::round(x * k) / k;
}

Json _size(const MuRect& r) { return Json::array({_round(r.width(), 1), _round(r.height(), 1)}); }

std::vector<WordBox> _ocr_words(const OcrPage& page) {
  std::vector<WordBox> out;
  out.reserve(page.words.size());
  for (const auto& w : page.words) out.push_back({w.text, {w.x0, w.y0, w.x1, w.y1}});
  return out;
}

// The library's words of a page in reading order, as fractions of the page rectangle.
std::vector<WordBox> _page_words(const MuPage& page) {
  // The page rectangle need not start at 0, so its corner is subtracted first: on a page from x 10
  // to 622, a word at 163 gets (163 - 10) / 612 = 0.25.
  const MuRect r = page.bounds();
  const double w = r.width() ? r.width() : 1.0, h = r.height() ? r.height() : 1.0;
  std::vector<WordBox> out;
  for (auto& word : page.text().words()) {
    const MuRect& b = word.box;
    out.push_back({std::move(word.text),
                   {(b.x0 - r.x0) / w, (b.y0 - r.y0) / h, (b.x1 - r.x0) / w, (b.y1 - r.y0) / h}});
  }
  return out;
}

}  // namespace

Json _paged(Index& index, const FileRecord& f, const Query& q, const std::string& text,
            bool prefix) {
  std::vector<long long> hit_pages = index.hit_locs(f.id, text, prefix);
  // The shortened list is also what goes out as "hit_pages".
  if (hit_pages.size() > MAX_HIT_PAGES) hit_pages.resize(MAX_HIT_PAGES);
  const std::map<long long, OcrPage> ocr = index.store().ocr_pages(f.id);

  Json pages = Json::array(), hits = Json::array();
  {
    // The document comes before the slot, so a request waiting for a busy document does not occupy
    // a slot meanwhile. Both are released at the end of this block, before the record is put
    // together.
    const DocCache::Lease lease = _docs().open(path_of(f.path));
    const WorkSlots::Slot slot(_slots());
    const MuDoc& doc = lease.doc();
    const int n = doc.page_count();
    if (n < SIZED_PAGES_LIMIT) {
      for (int i = 0; i < n; ++i) pages.push_back(_size(doc.page(i).bounds()));
    } else {
      const Json first = _size(doc.page(0).bounds());
      for (int i = 0; i < n; ++i) pages.push_back(first);
    }
    for (long long p : hit_pages) {
      if (p >= n) continue;
      auto stored = ocr.find(p);
      const std::vector<WordBox> words = stored != ocr.end()
                                             ? _ocr_words(stored->second)
                                             : _page_words(doc.page(static_cast<int>(p)));
      // One hit per match, so a page with three matches is listed three times.
      for (const auto& match : match_boxes(words, q.regex.get())) {
        Json rects = Json::array();
        for (const Rect& r : match)
          rects.push_back({_round(r.x0, 5), _round(r.y0, 5), _round(r.x1, 5), _round(r.y1, 5)});
        hits.push_back(Json{{"page", p}, {"rects", std::move(rects)}});
      }
    }
  }
  Json out;
  out["type"] = "paged";
  out["pages"] = std::move(pages);
  out["hits"] = std::move(hits);
  out["hit_pages"] = hit_pages;
  return out;
}

double render_scale(double width, double height, double wanted) {
  double scale = width > 0 ? wanted / width : 1.0;
  scale = std::clamp(scale, MIN_SCALE, MAX_SCALE);
  // The library rounds the image's edges outwards, which may add a pixel on each side.
  const double side = std::max(width, height);
  // The caps follow the clamp and may push the scale below MIN_SCALE. A 5000 x 200 page at scale 2
  // would reach 5000 * 2 + 1 = 10001 pixels, so it drops to 9999 / 5000 = 1.9998.
  if (side > 0 && side * scale + 1 > MAX_IMAGE_SIDE) scale = (MAX_IMAGE_SIDE - 1) / side;
  // Takes the positive root of a quadratic. A square page of side 14400 leaves the side cap at
  // about 0.694, or 10000 x 10000 pixels; the root is about (7071 - 1) / 14400 = 0.491. This only
  // lowers the scale, so the side cap still holds.
  if (width > 0 && height > 0 && (width * scale + 1) * (height * scale + 1) > MAX_IMAGE_PIXELS) {
    // The largest scale s with (width s + 1)(height s + 1) <= MAX_IMAGE_PIXELS.
    const double a = width * height, b = width + height, c = 1 - MAX_IMAGE_PIXELS;
    // Taken a hair smaller, so that rounding cannot put it above the bound.
    scale = (-b + std::sqrt(b * b - 4 * a * c)) / (2 * a) * (1 - 1e-9);
  }
  return scale;
}

std::optional<std::string> render(Index& index, long long id, long long page, double wanted) {
  if (page < 0) return std::nullopt;
  auto f = index.store().file_record(id);
  if (!f || f->crashed() || !is_regular(path_of(f->path))) return std::nullopt;
  const DocCache::Lease lease = _docs().open(path_of(f->path));
  const WorkSlots::Slot slot(_slots());
  const MuDoc& doc = lease.doc();
  // Compared before the cast to int below, so a huge page number is turned away rather than
  // wrapped.
  if (page >= doc.page_count()) return std::nullopt;
  const MuPage pg = doc.page(static_cast<int>(page));
  const MuRect r = pg.bounds();
  return pg.png(render_scale(r.width(), r.height(), wanted));
}

std::optional<Json> page_words(Index& index, long long id, long long page) {
  if (page < 0) return std::nullopt;
  auto f = index.store().file_record(id);
  if (!f || f->crashed() || !is_regular(path_of(f->path))) return std::nullopt;
  const std::map<long long, OcrPage> ocr = index.store().ocr_pages(f->id);
  // Filled under the lock but formatted after it is released.
  std::vector<WordBox> words;
  {
    const DocCache::Lease lease = _docs().open(path_of(f->path));
    const WorkSlots::Slot slot(_slots());
    const MuDoc& doc = lease.doc();
    if (page >= doc.page_count()) return std::nullopt;
    auto stored = ocr.find(page);
    words = stored != ocr.end() ? _ocr_words(stored->second)
                                : _page_words(doc.page(static_cast<int>(page)));
  }
  Json out = Json::array();
  for (const auto& w : words)
    out.push_back({w.text, _round(w.box.x0, 5), _round(w.box.y0, 5), _round(w.box.x1, 5),
                   _round(w.box.y1, 5)});
  return out;
}

// The slot is taken before the archive is opened; if a later step throws, the members already
// built are destroyed and the slot is given back.
PartStream::PartStream(const fs::path& path, const std::string& name)
    : slot_(std::make_unique<WorkSlots::Slot>(_slots())) {
  const OpenedFile file(path);
  zip_ = std::make_unique<Zip>(file.reach());
  const std::optional<long long> size = zip_->size(name);
  // Leaves member_ null, so found() is false and read() returns 0.
  if (!size) return;
  if (*size > MAX_PART_BYTES)
    throw Error("ValueError",
                "Part '" + name + "' is larger than " + std::to_string(MAX_PART_BYTES) + " bytes");
  size_ = *size;
  // The size the archive records is what the answer announces: inflating more is a failure.
  member_ = std::make_unique<ZipMember>(*zip_, name, size_);
}

// Defined here because the header only forward-declares Zip and ZipMember, and unique_ptr needs
// complete types to delete them.
PartStream::~PartStream() = default;

size_t PartStream::read(char* buf, size_t n) { return member_ ? member_->read(buf, n) : 0; }

std::unique_ptr<PartStream> zip_part(Index& index, long long id, const std::string& name) {
  auto f = index.store().file_record(id);
  if (!f || f->crashed()) return nullptr;
  // A name with a NUL byte would be cut short by the archive library and so name another member.
  if (name.find('\0') != std::string::npos) return nullptr;
  auto part = std::make_unique<PartStream>(path_of(f->path), name);
  if (!part->found()) return nullptr;
  return part;
}

// Reads in 64 KiB pieces until read() returns 0; an error from read() passes through to the
// caller.
std::optional<std::string> read_part(PartStream& part) {
  std::string out;
  std::vector<char> buf(1 << 16);
  while (size_t got = part.read(buf.data(), buf.size())) out.append(buf.data(), got);
  return out;
}

}  // namespace qlm
