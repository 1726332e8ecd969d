// The document library's lock for previews and the cache of open documents behind it. Every use
// of the library in the server process (opening, sizing, reading words, rendering, extracting a
// flow document) happens while MU_LOCK is held, so the cached documents and the one library
// context they were opened with are never used by two threads at once.
//
// Ownership: one process-wide cache (_docs) and lock, living as long as the process; tests make
// their own caches. Invariant: at most `capacity` documents are open, the most recently used
// first; a document is closed when it leaves the cache or the cache is destroyed.
#pragma once
#include <cstddef>
#include <filesystem>
#include <list>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "extract/mupdf.h"

namespace qlm {

namespace fs = std::filesystem;

// Re-entrant, so that a holder may call further code that takes it again (the flow preview's
// extraction opens documents through the library too).
std::recursive_mutex& MU_LOCK();

// A file's modification time as a real number of seconds. Throws Error("OSError", ...) when the
// file cannot be asked.
double file_mtime(const fs::path& path);

// True when the path names a regular file (after following links). Pipes, sockets and devices
// are never opened by the preview: opening one would block or read without end.
bool is_regular(const fs::path& path);

class DocCache {
 public:
  static constexpr size_t MAX_DOCS = 6;
  explicit DocCache(size_t capacity = MAX_DOCS) : capacity_(capacity) {}
  DocCache(const DocCache&) = delete;
  DocCache& operator=(const DocCache&) = delete;

  // The open document for the path at its current modification time, opened on a miss (then
  // the least recently used documents beyond the capacity are closed); it becomes the most
  // recently used. The reference stays valid until the next open(). Only while MU_LOCK is held.
  // Throws what the library or file_mtime throws; nothing is cached then.
  MuDoc& open(const fs::path& path);

  // The keys held, most recently used first (for tests and the benchmark).
  std::vector<std::pair<std::string, double>> keys() const;

 private:
  struct Entry {
    std::string path;
    double mtime;
    MuDoc doc;
  };
  size_t capacity_;
  // Declared before the entries: documents are dropped with the context that opened them.
  Mu mu_;
  std::list<Entry> entries_;
};

// The process's cache (_open of the design goes through it). Only while MU_LOCK is held.
DocCache& _docs();

}  // namespace qlm
