// What ranking needs to know of each segment without a B-tree lookup per matching row: the file
// a rowid belongs to (files' segments are contiguous rowid ranges, seg_lo..seg_hi) and the
// segment's length in tokens (the row size bm25 divides by the average).
//
// A SegMap keeps the latest Snap and builds a new one when asked for a version of the segment
// table it does not hold (an indexing run commits batches while searches run). A build reads every
// row's size (about half a second at 2.6 million rows); it is not incremental because file ids and
// rowids are given out again after the highest ones are deleted, so a range that looks unchanged
// may hold new text. Ownership and threads: one per Searcher; current() may be called from any
// thread at once. A Snap is immutable and shared; a caller keeps the one it got for as long as it
// ranks with it.
#pragma once
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/db.h"

namespace qlm {

class SegMap {
 public:
  struct Snap {
    std::string version;  // the segment table's version this describes (SegMap::version)
    // Files with segments, ascending and disjoint: file[i] owns rowids lo[i]..hi[i].
    std::vector<long long> lo, hi, file;
    std::vector<uint32_t> size;  // tokens of each row, by rowid; 0 outside every range
    // Every row of the table lies in a file's range. False when rows were written by something
    // other than the segment writer: ranking from this map is then not exact, and callers rank
    // through the engine instead.
    bool whole = false;
    long long rows = 0;  // rows of the table
    // The file owning `rowid`, or -1.
    long long file_of(long long rowid) const;
  };

  // The version of the segment table as `db` sees it now: changes with every committed write to
  // the table. Call inside the read transaction the ranking will use. Throws DbError.
  static std::string version(Db& db);

  // The number of rows of the segment table as `db` sees it now: one record read. Throws DbError.
  static long long rows(Db& db);

  // The snapshot for `version`, read through `db` (inside the same read transaction) when the
  // one held is older; one build at a time, the others wait for it. Throws DbError; the held
  // snapshot stays then.
  std::shared_ptr<const Snap> current(Db& db, const std::string& version);
  // The held snapshot when it describes `version`, else nullptr. Never waits for a build.
  std::shared_ptr<const Snap> ready(const std::string& version);

 private:
  std::shared_ptr<const Snap> _build(Db& db, const std::string& version) const;
  std::mutex build_;  // one build at a time
  std::mutex lock_;   // guards snap_; readers of a finished Snap need none
  std::shared_ptr<const Snap> snap_;
};

}  // namespace qlm
