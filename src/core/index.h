// The index store of the process: the SQLite file with its FTS5 segment table, per-thread
// connections, the write lock, settings, roots, the indexing run and search.
#pragma once
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/db.h"
#include "core/worker_result.h"
#include "util/json.h"

namespace qlm {

namespace fs = std::filesystem;
class Query;

// Status record of the indexing run. Written field by field by the run thread, read by request
// threads at any moment: every access goes through the record's own small mutex, so a reader
// never sees a torn text field (it may see fields from different moments).
class Status {
 public:
  Json snapshot() const;  // the ten fields in their order
  bool running() const;
  std::string phase() const;
  long long errors() const;
  template <class F>
  void update(F&& f) {
    std::lock_guard<std::mutex> g(m_);
    f(*this);
  }
  // Fields; touch them only inside update().
  bool running_ = false;
  std::string phase_ = "idle";
  long long done_ = 0, total_ = 0;
  std::string current_;
  long long errors_ = 0;
  double started_ = 0, finished_ = 0;
  long long added_ = 0, removed_ = 0;

 private:
  mutable std::mutex m_;
};

// A scanned file: full path, type, size, modification time.
struct ScanEntry {
  fs::path path;
  std::string type;
  long long size = 0;
  double mtime = 0;
};

// An existing file row as the run reads it.
struct FileRow {
  long long id = 0;
  long long root_id = 0;
  std::string rel;
  long long size = 0;
  double mtime = 0;
  std::optional<long long> seg_lo, seg_hi;
};

// One entry of a batch for the segment writer.
struct BatchEntry {
  long long root_id = 0;
  std::string rel;
  ScanEntry scan;
  WorkerResult result;
  std::optional<FileRow> old;
};

class Index {
 public:
  // Opens (creating when missing) the database at `path`, or index.db in the data folder, and
  // runs the schema. Throws DbError.
  explicit Index(std::optional<fs::path> path = std::nullopt);
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const fs::path& path() const { return path_; }

  // The calling thread's connection, opened on first use and closed when the thread ends.
  Db& db();

  // Runs `f(db)` as one write transaction under the write lock (BEGIN IMMEDIATE ... COMMIT).
  // On a failure: rolls back, releases the lock and rethrows.
  template <class F>
  void write(F&& f) {
    std::lock_guard<std::mutex> g(wlock);
    Db& d = db();
    d.exec("BEGIN IMMEDIATE");
    try {
      f(d);
      d.exec("COMMIT");
    } catch (...) {
      try {
        d.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

  // Settings: every key of DEFAULTS in its order, stored values overriding defaults.
  Json settings();
  // Stores the known keys of `values` (a JSON object) as JSON text; other keys are ignored.
  void set_settings(const Json& values);
  static const Json& DEFAULTS();

  // Root records: id, path (resolved), files, exists, portable; ordered by stored path.
  Json roots();
  // Registers a folder ("~" expanded, made absolute). Throws Error("FileNotFoundError",
  // "Folder not found: {abs}") when it is not an existing folder.
  void add_root(const std::string& folder);
  // Deletes the root, its file rows, segments and OCR rows. Unknown id: nothing.
  void remove_root(long long id);
  // Deletes one file's segments, OCR rows and row; call inside write() only.
  void _delete_file(Db& d, long long id, std::optional<long long> seg_lo,
                    std::optional<long long> seg_hi);
  // File record (every column plus `path`), or null when there is no such file.
  Json file(long long id);
  // {files, bytes, types}.
  Json stats();

  // --- indexing run (indexing.cpp) ---
  // Launches a background run; false when one is in progress. Atomic against other callers.
  bool start(bool rebuild = false);
  void cancel();
  // The run itself in the calling thread; rethrows a failure after the final step.
  void _run(bool rebuild = false);
  Json status_json() const { return status.snapshot(); }
  Status status;

  // --- segment writer (writer.cpp) ---
  // Writes one batch as a single transaction under the write lock; empty batch: nothing.
  void _write(const std::vector<BatchEntry>& batch);

  // --- search (search.cpp) and the keyword-in-context listing (context.cpp) ---
  // Search answer {results, total_files, total_hits, ms, fts}. `types` empty means no filter.
  Json search(const std::string& q, const std::vector<std::string>& types = {},
              std::optional<long long> root = std::nullopt, int limit = 300, bool prefix = true);
  // Ascending matching locations of one file, name segment excluded.
  std::vector<long long> hit_locs(long long file_id, const std::string& q, bool prefix = true);
  // Listing answer {query, files, total}.
  Json context(const std::string& q, const std::vector<std::string>& types = {},
               std::optional<long long> root = std::nullopt, int words = 20, bool prefix = true,
               int max_files = 1000);

  std::mutex wlock;

 private:
  void _run_body(bool rebuild);
  void _index_pass(bool rebuild);
  void _finish();
  // Runs `sql`, whose first parameter is q.fts, with `params` after it and returns every row.
  // When the engine rejects the statement with an operational error (a malformed expression),
  // retries once with the fallback query (all the terms' words, prefix matching on), whose
  // expression then replaces q.fts; an empty fallback gives no rows. A second failure propagates.
  std::vector<std::vector<Value>> _match(std::string_view sql, Query& q,
                                         const std::vector<Value>& params = {});
  bool _scan(const Json& settings, std::vector<std::pair<std::pair<long long, std::string>,
                                                         ScanEntry>>& out);
  fs::path path_;
  long long serial_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> busy_{false};
  std::mutex thread_m_;
  std::thread thread_;
};

}  // namespace qlm
