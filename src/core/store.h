// The index store: the SQLite file with its schema, the per-thread connections, the one write
// lock, the settings, the roots and the file rows. Everything else in core reads and writes the
// database through it; SQL outside core does not exist.
//
// Ownership and threads: one Store per database file, owned by the Index of the process (tests
// may make their own). Any thread may call any member; each thread gets its own connection,
// opened on first use and closed when the thread ends (or when the Store is destroyed, for the
// destroying thread). Reads run concurrently under write-ahead logging; writes are serialised by
// write(), whose lock is held only for the length of one transaction.
//
// Invariants: the segments of one file occupy exactly the rowid range seg_lo..seg_hi of `segs`,
// its name segment first; a file's OCR rows and segments are deleted together with its row.
#pragma once
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/db.h"
#include "extract/doc.h"
#include "util/json.h"

namespace qlm {

namespace fs = std::filesystem;

// A root row with its file count, as stored (path in its stored, possibly portable, form).
struct RootRow {
  long long id = 0;
  std::string stored;
  long long files = 0;
};

// A file row as the indexing run compares it with the disk, with what decides whether an
// unchanged file is read again (table `reread`).
struct FileRow {
  long long id = 0;
  long long root_id = 0;
  std::string rel;
  long long size = 0;
  double mtime = 0;
  std::optional<long long> seg_lo, seg_hi;
  // The OCR settings its text depends on, when it does (an image, a scanned page).
  std::optional<std::string> ocr;
  // For a failed read (error row or failed OCR): the program and settings it failed with.
  std::optional<std::string> failed;
  // Read again on the next run whatever changed: a failure that may pass, or a retry asked for.
  bool again = false;
};

// True when the path `rel` lies at or beneath `scope` ("" holds everything), both relative to the
// same root.
bool rel_under(const std::string& scope, const std::string& rel);

// Why the scan left a file out, in the order the status lists them.
extern const std::vector<std::string> SKIP_REASONS;

// A file (or a folder not entered) the scan left out, with the size and time it had then.
struct SkipRow {
  std::string reason;
  long long size = 0;
  double mtime = 0;
};

// The error text stored for a file whose extraction crashed a worker, or ran past its time
// limit, in two passes.
extern const char* const CRASH_TEXT;

// Every column of a file row, plus its full path (root folder resolved, then rel).
struct FileRecord {
  long long id = 0, root_id = 0;
  std::string rel, name, ext, type;
  long long size = 0;
  double mtime = 0;
  std::string kind;
  long long pages = 0;
  std::optional<long long> seg_lo, seg_hi;
  std::string status;
  std::optional<std::string> error;
  std::string path;
  // The record in column order, `path` last.
  Json to_json() const;
  // True when the file's extraction crashed a worker: the file is not to be opened again in a
  // process that must stay up.
  bool crashed() const { return status == "error" && error && *error == CRASH_TEXT; }
};

// A file that failed or carries a notice.
struct ErrorRow {
  long long id = 0;
  std::string name, rel;
  std::optional<std::string> error;
  long long root_id = 0;
};

// A file's segment range; seg_lo is missing only for rows written by something else than the
// segment writer.
struct SegRange {
  std::optional<long long> lo, hi;
};

// The write transaction open on the calling thread's connection: made only by Store::write and
// handed to its function for the length of the transaction. Operations that may run only inside
// one take it, so that rule is the compiler's to keep. It converts to the connection, so a
// function given to write() may take a Db& as well.
class WriteTxn {
 public:
  WriteTxn(const WriteTxn&) = delete;
  WriteTxn& operator=(const WriteTxn&) = delete;
  Db& db() const { return db_; }
  operator Db&() const { return db_; }

 private:
  friend class Store;
  explicit WriteTxn(Db& d) : db_(d) {}
  Db& db_;
};

class Store {
 public:
  // Opens (creating when missing) the database at `path`, runs the schema and makes the file and
  // its side files readable by their owner only. Throws DbError.
  explicit Store(fs::path path);
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  const fs::path& path() const { return path_; }

  // The calling thread's connection.
  Db& db();

  // Runs `f(txn)` as one write transaction under the write lock (BEGIN IMMEDIATE ... COMMIT);
  // `f` takes a WriteTxn& or the connection, Db&. On a failure: rolls back, releases the lock and
  // rethrows.
  template <class F>
  void write(F&& f) {
    std::lock_guard<std::mutex> g(wlock_);
    Db& d = db();
    d.exec("BEGIN IMMEDIATE");
    try {
      WriteTxn txn(d);
      f(txn);
      d.exec("COMMIT");
    } catch (...) {
      try {
        d.exec("ROLLBACK");
      } catch (...) {
      }
      throw;
    }
  }

  // Runs the full-text 'optimize' under the write lock. Throws DbError.
  void optimize();

  // Settings: every key of DEFAULTS in its order, stored values overriding defaults. Flags are
  // read by the one truth test and whole numbers by the one whole-number rule (util/json.h), so
  // every reader sees a boolean, a whole number or a text of the allowed size. A stored value
  // that cannot serve (not JSON, a text of the wrong type or size, a number out of range) leaves
  // the default, and its key and the reason go into `problems` when asked for.
  Json settings(Json* problems = nullptr);
  // Stores the known keys of `values` (a JSON object) as JSON text; other keys are ignored.
  // Every known key is checked before anything is stored: flags must be booleans,
  // `ocr_pdf_pages` a whole number from 0 to 100000, `ocr_lang` a text of at most 200 and
  // `exclude` of at most 10000 characters. Throws Error("ValueError", "setting {key} must be
  // ...") for the first value that is not, and Error("ValueError") when `values` is not an
  // object; nothing is stored then.
  void set_settings(const Json& values);
  static const Json& DEFAULTS();

  // Root rows ordered by stored path.
  std::vector<RootRow> root_rows();
  // Root records: id, path (resolved), files, exists, portable, skipped (a count per reason of
  // SKIP_REASONS, from the last complete scan); ordered by stored path.
  Json roots();
  // Registers a folder ("~" expanded, made absolute). Throws Error("FileNotFoundError",
  // "Folder not found: {abs}") when it is not an existing folder.
  void add_root(const std::string& folder);
  // Deletes the root, its file rows, segments and OCR rows. Unknown id: nothing.
  void remove_root(long long id);
  // Deletes one file's segments, OCR rows and row, inside the transaction `t`.
  static void _delete_file(const WriteTxn& t, long long id, std::optional<long long> seg_lo,
                           std::optional<long long> seg_hi);

  // Every file row, for the run's comparison with the disk.
  std::vector<FileRow> file_rows();
  // The file rows of one root at or beneath `rel` ("" for the whole root).
  std::vector<FileRow> file_rows_under(long long root_id, const std::string& rel);

  // What the last complete scan left out, by (root id, rel).
  std::map<std::pair<long long, std::string>, SkipRow> skipped_rows();
  // Replaces the skipped entries of one root, inside the transaction `t`.
  static void _replace_skipped(const WriteTxn& t, long long root_id,
                               const std::vector<std::pair<std::string, SkipRow>>& rows);
  // Replaces the skipped entries of one root at or beneath `rel` with those of `rows` that lie
  // there, inside the transaction `t`.
  static void _replace_skipped_under(const WriteTxn& t, long long root_id, const std::string& rel,
                                     const std::vector<std::pair<std::string, SkipRow>>& rows);
  // {"files": [{"path", "reason"}], "total": n}: the root's skipped entries in path order, at most
  // `limit`, of one reason when given; total counts them all. Throws Error("ValueError") for an
  // unknown root or reason.
  Json skipped(long long root_id, const std::optional<std::string>& reason, int limit = 500);
  // Marks files to be read again on the next run: the given ids (unknown ones ignored), or every
  // file whose read failed. Returns how many were marked.
  long long mark_again(const std::optional<std::vector<long long>>& ids);
  // One file with its path, or nothing when there is no such file (or its root is gone).
  std::optional<FileRecord> file_record(long long id);
  // The file record as JSON, or null.
  Json file(long long id);
  // The stored OCR pages of one file by page number, words in stored order; none for an unknown
  // file. Throws DbError, or Error("ValueError") for a word list that is not valid JSON.
  std::map<long long, OcrPage> ocr_pages(long long file_id);
  // The segment range of one file, or nothing when there is no such file.
  std::optional<SegRange> seg_range(long long file_id);
  // Files whose extraction failed or left a notice, by name, at most `limit`.
  std::vector<ErrorRow> error_rows(int limit = 500);
  // {files, bytes, types}.
  Json stats();

 private:
  fs::path path_;
  long long serial_;
  std::mutex wlock_;
};

}  // namespace qlm
