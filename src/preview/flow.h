// Reflowable and web documents in the preview: the flow preview (the document extracted again,
// cached, its blocks wrapped and marked) and the web preview (the page cleaned of active content
// and marked), with the part URLs that point flow documents' images at "/api/part".
//
// Threads: any connection thread may call these at once. The flow cache has its own lock, held
// only for lookups and insertions; extraction and the web page's cleaning hold one preview work
// slot (work_slots.h). Files are checked after opening (opened_file.h) and read as opened. The
// web preview keeps nothing.
#pragma once
#include <cstddef>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/index.h"
#include "extract/doc.h"
#include "query/query.h"
#include "util/json.h"

namespace qlm {

namespace fs = std::filesystem;

// The style element of every web preview: it colours the marks and the current mark, and sets a
// marked image (a hit in its description) apart.
extern const char* const WEB_STYLE;
// The policy every web preview opens with (after a leading document type declaration): nothing
// is loaded from any other origin than ours and data URLs, no script runs, no referrer is sent.
extern const char* const WEB_POLICY;

// Extracted flow documents by (path, modification time), first in, first out: a lookup does not
// change the order, and after each insertion the earliest entries are dropped while more than
// `capacity` remain. Cached documents carry no marks. Every member may be called from any thread.
class FlowCache {
 public:
  static constexpr size_t MAX_DOCS = 8;
  explicit FlowCache(size_t capacity = MAX_DOCS) : capacity_(capacity) {}
  FlowCache(const FlowCache&) = delete;
  FlowCache& operator=(const FlowCache&) = delete;

  // The document under the key, or null. A document extracted for another file id counts as
  // missing: its part URLs name that id, which a rebuilt index no longer has.
  std::shared_ptr<const Doc> find(const std::string& path, double mtime, long long id) const;
  // Inserts (or replaces in place) the document under the key, then trims.
  void insert(const std::string& path, double mtime, long long id, std::shared_ptr<const Doc> doc);
  // The keys in insertion order (for tests).
  std::vector<std::pair<std::string, double>> keys() const;

 private:
  struct Entry {
    std::string path;
    double mtime;
    long long id;
    std::shared_ptr<const Doc> doc;
  };
  size_t capacity_;
  mutable std::mutex m_;
  std::deque<Entry> entries_;
};

// The process's flow cache.
FlowCache& _flow();

// "/api/part?id={id}&part={name}" with the name percent-encoded as UTF-8: letters, digits and
// "_.-~/" stay, every other byte becomes "%" and two upper-case hexadecimal digits.
std::string part_url(long long id, const std::string& name);

// The flow fields of a preview record: "type" ("flow"), "html", and "notice" when the extracted
// document has a non-empty one. `f` is a record of `index`, its path a regular file. The document
// comes from `cache` or is extracted with the index's settings and inserted. Throws what
// extraction or opening the file throws; nothing is cached then.
Json _flowdoc(Index& index, const FileRecord& f, const Query& q, FlowCache& cache = _flow());

// The web fields of a preview record: "type" ("web") and "html", the cleaned page with marks,
// WEB_POLICY and WEB_STYLE. Throws what opening, reading or cleaning the page throws.
Json _web(const fs::path& path, const Query& q);

}  // namespace qlm
