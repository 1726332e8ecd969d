// The segment writer: a batch of extraction results becomes file rows, a name segment and
// content segments per file (one contiguous rowid range), and stored OCR word boxes.
//
// Threads: write() may be called from any thread; the Store's write lock serialises it with every
// other writer. A SegmentWriter holds no state of its own beyond the Store it writes to.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/store.h"
#include "core/worker_result.h"

namespace qlm {

// A scanned file: full path, type, size, modification time.
struct ScanEntry {
  fs::path path;
  std::string type;
  long long size = 0;
  double mtime = 0;
};

// One entry of a batch: where the file belongs, what the scan saw, what the worker returned, and
// the row it replaces (as the scan saw it), if any.
struct BatchEntry {
  long long root_id = 0;
  std::string rel;
  ScanEntry scan;
  WorkerResult result;
  std::optional<FileRow> old;
  std::string ocr_key;   // stored when the result's text depends on OCR settings
  std::string fail_key;  // stored when the read failed (an error or failed OCR)
};

// What a committed batch added.
struct WriteCounts {
  long long added = 0;   // file rows written
  long long errors = 0;  // of them, rows of failed extractions
};

// The body of a file's name segment: its rel path with every run of \ / _ . - as one blank.
std::string name_body(const std::string& rel);

// A file row as the writer lays it out. Its name and extension come from `rel`.
struct NewFile {
  Value id = nullptr;  // the row's id; null takes the next one
  long long root_id = 0;
  std::string rel, type;
  long long size = 0;
  double mtime = 0;
  std::string kind = "flow";
  long long pages = 0;
  std::string status = "ok";         // "ok" or "error"
  std::optional<std::string> error;  // the failure, or the notice of a read that succeeded
};

// The layout of files in the tables, used inside one write transaction: each file's row, then
// its name segment (location -1, body name_body(rel)), then its content segments in the order
// given, one contiguous run of rowids recorded as the row's seg_lo..seg_hi. Files are laid out
// one after another: begin(), add() for each segment, end().
class FileLayout {
 public:
  explicit FileLayout(const WriteTxn& t);
  // Writes the file row and its name segment; returns the file's id.
  long long begin(const NewFile& f);
  // Adds a content segment at location `loc` to the file begun last.
  void add(const std::string& body, long long loc);
  // Records the range of the file begun last.
  void end();

 private:
  long long _seg(const std::string& body, long long loc);
  Db& db_;
  Stmt file_, seg_, range_;
  long long id_ = 0, lo_ = 0, hi_ = 0;
};

class SegmentWriter {
 public:
  explicit SegmentWriter(Store& store) : store_(store) {}

  // Writes one batch as a single transaction under the write lock and returns what it added.
  // A re-indexed file gets a new id; an entry whose root is gone by now writes nothing. Empty
  // batch: does nothing. Throws DbError after rolling back (nothing of the batch is kept).
  WriteCounts write(const std::vector<BatchEntry>& batch);

 private:
  Store& store_;
};

}  // namespace qlm
