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
//   any                             --failure-->             "failed"      (_finish, then rethrow)
// _finish runs however the run ends: the full-text 'optimize' unless cancelled, then running
// false, the final phase and `finished`; after a failure (a full disk) also `failed` true and
// `failure` its message. What was written before the failure stays, and the next run picks up
// the rest, which still differs from the index. `running` is true from the moment start()
// returns until _finish, so a status read right after start() says so.
//
// An unchanged file is read again when its last read may come out differently now: its failure
// may pass by itself (a helper killed, the file could not be opened) or a retry was asked for;
// its text depends on OCR settings that changed (ocr_key); or its read failed with another
// program or other settings than now (program_identity and the OCR settings).
//
// A run may also cover only some places (scopes, core/scan.h): the live index hands in what it
// saw change. Such a run takes the same road (scan of the scopes, size-and-time rule, workers,
// batches, status), but it shows in the status only when it has something to do (it then starts
// in "indexing" with `live` true), and it ends without the full-text 'optimize', which merges
// the whole index and would make every saved file cost as much as a large run. Scopes that
// arrive during a run are taken by the next one; a whole run asked for meanwhile covers them.
//
// Threads: at most one run at a time, on the run's own thread (start, start_soon, submit) or the
// caller's (run). Every member may be called from any thread. The status is read as a copied
// snapshot.
#pragma once
#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/scan.h"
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
  bool failed = false;  // the last run stopped on a failure
  std::string failure;  // its message, "" otherwise
  bool live = false;    // the run covered places the live index saw change
  // A run of scopes: full paths of the files it writes or removes, the first CHANGED_MAX of them.
  std::vector<std::string> changed;
  static constexpr size_t CHANGED_MAX = 200;
  // The fields in their order.
  Json to_json() const;
};

// The OCR settings a file's text depends on, as stored with it: "off" when OCR is off or there is
// no engine, else "on|{lang}" for images and "on|{lang}|{ocr_pdf_pages}" for other files.
std::string ocr_key(const Options& options, bool engine, const std::string& type);

// What identifies the programs that read files: the worker executable and the OCR engine (their
// paths, sizes and times, and the engine's languages). A failed read is tried again when it
// changes.
std::string program_identity();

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
  // callers. A failure of the run is printed on standard error. While a run of scopes is in
  // progress, a whole run is queued to follow it at once, and this answers true.
  bool start(bool rebuild = false);
  // Starts a run now, or, when one is in progress, another as soon as it ends (unless it is
  // cancelled). True when a run started now.
  bool start_soon();
  // A run of `scopes` now, or right after the run in progress.
  void submit(std::vector<Scope> scopes);
  // Asks a run in progress to stop, and drops what was queued to follow it; the run ends as
  // "cancelled" at its next look at the flag.
  void cancel();
  // Told of every walk from now on (core/scan.h); must outlive this run, or be reset first.
  void set_observer(WalkObserver* observer) { observer_ = observer; }
  // Performs a run in the calling thread; rethrows a failure after the final step. Throws
  // Error("RuntimeError") when a run is already in progress.
  void run(bool rebuild = false);

  RunStatus status() const;

 private:
  using Key = std::pair<long long, std::string>;  // root id, rel
  // What one run covers: everything (perhaps rebuilt), or the given scopes.
  struct Request {
    bool rebuild = false;
    std::optional<std::vector<Scope>> scopes;
  };
  struct Plan;
  // With queue_m_ held: launches the run thread with `first`, then whatever is queued.
  void _launch(Request first);
  // With queue_m_ held: the next queued request, if any.
  std::optional<Request> _next_queued();
  void _run_body(const Request& request);
  void _index_pass(const Request& request);
  bool _scan_stage(const Request& request, Plan& plan);
  void _purge_stage(const Request& request, Plan& plan);
  void _select_stage(const Request& request, Plan& plan);
  void _extract_stage(Plan& plan);
  void _begin_status(bool live);
  void _finish(const std::optional<std::string>& failure, bool optimize);
  bool _read_again(const FileRow& row, const std::string& type, const Options& options,
                   bool engine);
  // The program identity and OCR settings a failed read is stored with; made once per run.
  const std::string& _fail_key(const Options& options);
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
  std::atomic<bool> busy_live_{false};  // the run in progress covers scopes only
  std::atomic<WalkObserver*> observer_{nullptr};
  std::optional<std::string> fail_key_;  // run thread only
  bool shown_ = false;                   // run thread only: this run shows in the status
  // What is to follow the run in progress.
  std::mutex queue_m_;
  bool queued_whole_ = false;  // a whole run was asked for while one was going
  bool queued_rebuild_ = false;
  std::vector<Scope> queued_scopes_;
  std::mutex thread_m_;
  std::thread thread_;
};

}  // namespace qlm
