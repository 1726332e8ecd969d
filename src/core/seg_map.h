// What search needs to know of each segment and file without a B-tree lookup per matching row: the
// file a rowid belongs to (files' segments are contiguous rowid ranges, seg_lo..seg_hi), the
// segment's length in tokens (the row size bm25 divides by the average), and the attributes the
// search filters and sorts by (root, type, size, modification time, place in name order).
//
// A SegMap keeps the latest Snap and makes a new one when asked for a version of the segment
// table it does not hold (an indexing run commits batches while searches run). The new one is
// made from the held one: every file row is read again (a file's attributes may change only with
// its row, but every row must be seen to know which are gone), while the row sizes and the name
// order of files whose row is unchanged are taken over, so that only the segments of new or
// changed files are read and only they are sorted into the name order. A file id and its rowids
// can be given out again once the files holding the highest ones are deleted, so a range that
// looks unchanged may hold new text: the sizes taken over must then still add up to the engine's
// own token total of the table, else every size is read again. Either way the Snap is exactly the
// one a build from nothing gives (about half a second at 2.6 million rows, most of it the sizes
// and the name order). Ownership and threads: one per Searcher; current() may be called from any
// thread at once. A Snap is immutable and shared; a caller keeps the one it got for as long as it
// ranks with it.
#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"

namespace qlm {

class SegMap {
 public:
  struct Snap {
    std::string version;  // the segment table's version this describes (SegMap::version)
    // Files with segments whose root exists, ascending and disjoint: file[i] owns rowids
    // lo[i]..hi[i]. Index i is the file's slot.
    std::vector<long long> lo, hi, file;
    // Per slot: root id, type (index into `types`, which is in ascending order), size in bytes,
    // modification time, and place in the order of names (case folded as SQLite's NOCASE, then
    // as stored, then by id).
    std::vector<long long> root, bytes;
    std::vector<uint8_t> type;
    std::vector<std::string> types;
    std::vector<double> mtime;
    std::vector<uint32_t> name_order;
    std::vector<std::string> name;  // per slot: the file's name, to place new files among them
    std::vector<uint32_t> size;     // tokens of each row, by rowid; 0 outside every range
    // Every row of the table lies in a file's range. False when rows were written by something
    // other than the segment writer (or a file's root is gone): rows outside every range belong
    // to no file, so a search by file drops them, but the Ranker cannot be exact then.
    bool whole = false;
    long long rows = 0;        // rows of the table
    long long tokens = 0;      // tokens of the table's body column, as the engine counts them
    long long sizes_read = 0;  // rows whose size was read for this snapshot, not taken over
    // The file owning `rowid`, or -1.
    long long file_of(long long rowid) const;
  };

  // The version of the segment table as `db` sees it now: changes with every committed write to
  // the table. Call inside the read transaction the ranking will use. Throws DbError.
  static std::string version(Db& db);

  // The number of rows of the segment table as `db` sees it now: one record read. Throws DbError.
  static long long rows(Db& db);

  // (rowid, body) of the given segment rows, in no particular order. Throws DbError.
  static std::vector<std::pair<long long, std::string>> bodies(
      Db& db, const std::vector<long long>& rowids);
  // Calls `read(rowid, loc, body)` for each of the given segment rows, in no particular order,
  // with the body only when `with_body` (else empty); the body's view is valid during the call.
  // Locations are read from the engine's content table (a tenth of what the same rows cost
  // through the full-text table), with the bodies when asked, for a caller that keeps some. Throws
  // DbError, and what `read` throws.
  static void each_row(Db& db, const std::vector<long long>& rowids, bool with_body,
                       const std::function<void(long long, long long, std::string_view)>& read);

  // The snapshot for `version`, read through `db` (inside the same read transaction) when the
  // one held is older, from the held one; one build at a time, the others wait for it. Throws
  // DbError; the held snapshot stays then.
  std::shared_ptr<const Snap> current(Db& db, const std::string& version);
  // The held snapshot when it describes `version`, else nullptr. Never waits for a build.
  std::shared_ptr<const Snap> ready(const std::string& version);
  // The held snapshot, whatever version it describes; nullptr before the first build.
  std::shared_ptr<const Snap> held();

 private:
  // The snapshot of the table as `db` sees it, taking over what it can of `from` (may be null).
  static std::shared_ptr<const Snap> _build(Db& db, const std::string& version, const Snap* from);
  std::mutex build_;  // one build at a time
  std::mutex lock_;   // guards snap_; readers of a finished Snap need none
  std::shared_ptr<const Snap> snap_;
};

}  // namespace qlm
