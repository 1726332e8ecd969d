// The indexing run: scan the roots, drop vanished files, extract new and changed files in worker
// processes, write the results in batches, and keep a status record that any thread can read.
// Only regular files (after following a link) are listed: pipes, sockets and devices are passed
// over by the scan without being opened. Results go to the writer in batches of BATCH, and a
// partial batch goes too whenever the worker pool has had nothing to report for a moment, so one
// slow file never holds back the results finished around it. A file whose worker dies or passes
// its time limit (core/worker_pool.h) is tried again in the next pass, and after a second loss
// stored with the crash error text.
//
// Run states (the status record's `phase`):
//   "idle" | "done" | "cancelled"  --start()/run()-->       "scanning"
//   "scanning"                      --scan complete-->       "indexing" (total set, maybe 0)
//   "scanning" | "indexing"         --cancel() seen-->       "cancelled"   (_finish)
//   "indexing"                      --passes finished-->     "done"        (_finish)
//   any                             --failure-->             "done"        (_finish, then rethrow)
// _finish runs however the run ends: the full-text 'optimize' unless cancelled, then running
// false, the final phase and `finished`. `running` is true from the moment start() returns until
// _finish, so a status read right after start() says so.
//
// Threads: at most one run at a time, on the run's own thread (start) or the caller's (run). Every
// member may be called from any thread. The status is read as a copied snapshot.
#pragma once
#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/store.h"
#include "core/worker_pool.h"
#include "core/writer.h"
#include "util/json.h"

namespace qlm {

// The status record of the indexing run at one moment.
struct RunStatus {
  bool running = false;
  std::string phase = "idle";  // "idle", "scanning", "indexing", "done", "cancelled"
  long long done = 0, total = 0;
  std::string current;  // the folder being scanned or the file last finished
  long long errors = 0;
  double started = 0, finished = 0;  // seconds since the Unix epoch
  long long added = 0, removed = 0;
  // The ten fields in their order.
  Json to_json() const;
};

class IndexRun {
 public:
  // The run works on `store`, which must outlive it. `timing` bounds each file's extraction and
  // sets how soon a partial batch is written while extraction waits (tests shorten it).
  explicit IndexRun(Store& store, const PoolTiming& timing = {});
  // Cancels a run in progress and waits for its thread.
  ~IndexRun();
  IndexRun(const IndexRun&) = delete;
  IndexRun& operator=(const IndexRun&) = delete;

  // Launches a run on the run's thread; false when one is in progress. Atomic against other
  // callers. A failure of the run is printed on standard error.
  bool start(bool rebuild = false);
  // Asks a run in progress to stop; it ends as "cancelled" at its next look at the flag.
  void cancel();
  // Performs a run in the calling thread; rethrows a failure after the final step. Throws
  // Error("RuntimeError") when a run is already in progress.
  void run(bool rebuild = false);

  RunStatus status() const;

 private:
  using Key = std::pair<long long, std::string>;  // root id, rel
  void _run_body(bool rebuild);
  void _index_pass(bool rebuild);
  void _finish();
  bool _scan(const Json& settings, std::vector<std::pair<Key, ScanEntry>>& out);
  template <class F>
  void _update(F&& f) {
    std::lock_guard<std::mutex> g(status_m_);
    f(status_);
  }

  Store& store_;
  SegmentWriter writer_;
  const PoolTiming timing_;
  mutable std::mutex status_m_;
  RunStatus status_;
  std::atomic<bool> cancel_{false};
  std::atomic<bool> busy_{false};
  std::mutex thread_m_;
  std::thread thread_;
};

}  // namespace qlm
