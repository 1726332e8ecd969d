// The best rows of one full-text expression, exactly as "SELECT rowid, file_id, rank FROM segs
// WHERE segs MATCH ? ORDER BY rank LIMIT n" gives them, at a fraction of that statement's cost.
//
// Design. The engine's statement ranks every matching row with bm25, which reads the row's size
// from a B-tree, then sorts them all and reads file_id from another B-tree per returned row. Here
// the engine only walks the doclists and counts each row's phrase instances (FtsScan); the score
// is the engine's bm25 formula computed in the same order of operations from the same inputs (the
// whole-table figures, read once per search, and the row's size from SegMap), so it is the same
// double; the file comes from SegMap's rowid ranges; the best n rows are kept in a bounded heap,
// ordered by (rank, rowid) as the engine's stable sort leaves rows it visits in rowid order.
// The rowid range is split on file boundaries into one part per thread; every part runs on its
// own connection inside a read transaction whose table version is checked against the caller's,
// so all parts see one snapshot and merge exactly.
//
// The map is built again after every committed change of the table; on a large table a helper
// does that while searches are answered by the engine's statement (see the constructor).
// Ownership and threads: one per Searcher. top() may be called from any thread, by several at
// once; helper threads (threads - 1 of them, each with its own connection) live as long as the
// Ranker and take parts of whichever search asks first; a part no helper has taken yet is run by
// the searching thread itself, so a busy helper never holds a search up.
#pragma once
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/seg_map.h"
#include "core/store.h"

namespace qlm {

class Ranker {
 public:
  struct Row {
    long long rowid, file_id;
    double rank;
  };

  // `threads` 0: one per processor, at most 8. Tables of fewer than `split_rows` rows are ranked
  // by the searching thread alone: a second connection costs more than it saves there. When the
  // table has changed since the map was built, a table of fewer than `wait_map_rows` rows has
  // its map built again while the search waits (a tenth of a second per 100,000 rows); a larger
  // one has it built by a helper while the searches meanwhile go to the engine's statement.
  explicit Ranker(Store& store, int threads = 0, long long split_rows = 20000,
                  long long wait_map_rows = 100000);
  ~Ranker();
  Ranker(const Ranker&) = delete;
  Ranker& operator=(const Ranker&) = delete;

  // Threads a search uses from now on (1 = the searching thread alone); 0 as in the constructor.
  // Not while a search runs.
  void set_threads(int threads);
  int threads() const { return threads_; }
  // Calls `work` on the calling thread with `db` and, at the same time, on each helper thread
  // that is free before the calling thread's call returns, with the helper's own connection;
  // returns once every call has, rethrowing the first exception. `work` should take units from a
  // shared counter until none is left, so that however many threads join, each unit is done once.
  void together(Db& db, const std::function<void(Db&)>& work);
  // Waits until no map is being built aside.
  void settle();
  // Drops the phrase counts kept between searches of one table version, so that the next search
  // pays what the first one after a change does.
  void forget();

  // The best `max_rows` rows matching `fts`, best first, read through `db` (the calling thread's
  // connection, outside any transaction). Nothing when the index cannot be ranked exactly here
  // (rows outside every file's range, an open transaction, the table changing between the
  // parts' snapshots): the engine's own statement must answer then. `cancel`, when set, stops the
  // work within milliseconds with an interrupted DbError. Throws DbError as the engine's
  // statement would for the same expression (a malformed one is operational).
  std::optional<std::vector<Row>> top(Db& db, const std::string& fts, size_t max_rows,
                                      const std::atomic<bool>* cancel = nullptr);

 private:
  struct Part;
  struct Search;
  void _start_helpers(int n);
  void _stop_helpers();
  void _helper();
  void _post(std::function<void(Db*)> job, size_t copies);
  void _run_part(Db& db, Search& s, Part& p, bool own_connection);
  static bool _weigh_one(Search& s, std::vector<Row>& rows);
  void _count_phrases(Db& db, Search& s);
  void _build_map_aside();

  Store& store_;
  SegMap map_;
  int threads_ = 1;
  long long split_rows_, wait_map_rows_;
  std::atomic<bool> quitting_{false};  // helpers are being stopped: a map build aside gives up
  std::mutex map_lock_;
  std::condition_variable map_built_;
  bool map_building_ = false;  // a helper builds the map
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void(Db*)>> queue_;  // jobs for the helpers, oldest first
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
  // Rows each phrase matches alone (keyed by its quoted form), for one version of the table.
  std::string counts_version_;
  std::unordered_map<std::string, long long> counts_;
};

}  // namespace qlm
