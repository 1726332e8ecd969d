// The cache of open documents behind the paged previews and page images, with a lock for each
// document. A request holds the lock of the one document it works on while it sizes, reads or
// renders it, so the documents it caches are never used by two threads at once, while requests
// for other documents go on beside it: one slow or huge document holds up only the requests for
// itself. Each document has a library context of its own (a clone of the process's base).
//
// Ownership: one process-wide cache (_docs), living as long as the process; tests make their
// own. Invariant: at most `capacity` documents are kept, the most recently used first; a document
// is closed when it has left the cache and the last request using it has ended.
#pragma once
#include <cstddef>
#include <filesystem>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "extract/mupdf.h"
#include "preview/work_slots.h"

namespace qlm {

namespace fs = std::filesystem;

// A file's modification time as a real number of seconds. Throws Error("OSError", ...) when the
// file cannot be asked.
double file_mtime(const fs::path& path);

// True when the path names a regular file (after following links). A first look only: whatever
// is opened is checked again after opening (opened_file.h).
bool is_regular(const fs::path& path);

class DocCache {
  struct Entry;

 public:
  static constexpr size_t MAX_DOCS = 6;
  explicit DocCache(size_t capacity = MAX_DOCS) : capacity_(capacity) {}
  DocCache(const DocCache&) = delete;
  DocCache& operator=(const DocCache&) = delete;

  // A document in use: its lock is held for as long as the lease lives. Move-only.
  class Lease {
   public:
    MuDoc& doc() const { return *entry_->doc; }

   private:
    friend class DocCache;
    Lease(std::shared_ptr<Entry> entry, std::unique_lock<std::timed_mutex> lock)
        : entry_(std::move(entry)), lock_(std::move(lock)) {}
    std::shared_ptr<Entry> entry_;
    std::unique_lock<std::timed_mutex> lock_;
  };

  // The open document for the path at its current modification time, opened on a miss from the
  // file as opened and checked here (then the least recently used documents beyond the capacity
  // leave the cache); it becomes the most recently used. Waits at most `wait_s` seconds for a
  // request that is using the same document. Throws Error("OSError", ...) for a file that cannot
  // be opened or is no regular file, Error("TimeoutError", ...) when the wait runs out, and what
  // the library throws (nothing is cached then).
  Lease open(const fs::path& path, double wait_s = PREVIEW_WAIT_S);

  // The keys held, most recently used first (for tests and the benchmark).
  std::vector<std::pair<std::string, double>> keys() const;

 private:
  struct Entry {
    Entry(std::string p, double t) : path(std::move(p)), mtime(t) {}
    std::string path;
    double mtime;
    std::timed_mutex lock;  // held by the one request using the document
    Mu mu;                  // declared before the document: dropped after it
    std::optional<MuDoc> doc;
  };
  void _forget(const std::shared_ptr<Entry>& e);
  size_t capacity_;
  mutable std::mutex m_;  // guards the list only, never held during library work
  std::list<std::shared_ptr<Entry>> entries_;
};

// The process's cache (_open of the design goes through it). Any thread.
DocCache& _docs();

}  // namespace qlm
