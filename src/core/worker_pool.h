// Extraction worker processes: the same executable started with WORKER_FLAG, taking jobs and
// returning results over pipes as length-prefixed messages. A worker never opens the database.
#pragma once
#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/worker_result.h"
#include "extract/doc.h"
#include "extract/ocr.h"
#include "extract/options.h"

namespace qlm {

// The hidden first argument that starts worker mode (checked before the command line). The pool
// adds the id of the process that starts the worker as the second.
inline constexpr const char* WORKER_FLAG = "--qlm-extract-worker";

// Address space a worker may use, in bytes: 4 GiB. Room for the largest page the readers render
// for OCR and for the OCR engine, which the worker starts and which inherits the limit, several
// times over; a reader that needs more fails with an allocation error or dies, which costs its
// own file only. 0 (no limit) in sanitizer builds, whose shadow memory needs terabytes of address
// space.
extern const unsigned long long WORKER_ADDRESS_SPACE;

// The worker loop: reads jobs from stdin until end-of-file, writes one result per job to stdout.
// `argv` is the worker's own command line (WORKER_FLAG, then the starting process's id, if
// given). Before the first job the worker puts itself under WORKER_ADDRESS_SPACE and, on Linux,
// asks for SIGKILL when its parent ends; it exits at once (status 0) if the parent named on the
// command line is gone already. A job whose path is not a regular file is answered with an error
// without opening the file. Returns the process exit status.
int worker_main(const std::vector<std::string>& argv);

// The executable started as a worker: this process's own executable unless set (tests set the
// built application binary).
void set_worker_exe(const std::filesystem::path& exe);
// The executable the pool starts as a worker.
std::filesystem::path worker_exe();

// How long jobs may take and how often an idle pool speaks up.
struct PoolTiming {
  // What a reader may spend on one file apart from OCR.
  double parse_s = 120;
  // What one run of the OCR engine may take: the engine's own limit, after which it is killed.
  double ocr_run_s = OCR_TIMEOUT_S;
  // next() reports an idle event after this long without anything else to report.
  double idle_s = 1.5;
};

// The time a worker may spend on the file at `path` before it is killed: parse_s, plus ocr_run_s
// for every OCR engine run the file can cause. With OCR off in `options` or no engine found
// (`engine` false) no file causes any. Otherwise a paged document (is_paged_ext) can send
// `ocr_pdf_pages` pages to the engine; an image, which that budget does not bound, at most two
// runs (its rendering, then the file itself when the rendering fails); every other file none.
double job_time_limit(std::string_view path, const Options& options, bool engine,
                      const PoolTiming& timing);

// Time for the pool: the moment, and the wait on the workers' result pipes. The seam its tests
// drive by hand.
class PoolClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~PoolClock() = default;
  virtual time_point now() = 0;
  // Waits for the workers' result pipes until `until` at the latest: `look(ms)` waits for them at
  // most `ms` milliseconds (0: only looks) and returns how many are ready, or -1. Returns what
  // `look` returned last; it may return before `until` with none ready (the pool then looks
  // again).
  virtual int wait(time_point until, const std::function<int(int ms)>& look) = 0;
};

// The steady clock, waiting for the pipes until the moment asked. Stateless; any thread.
PoolClock& steady_pool_clock();

// Pool design notes.
//
// A pool of N worker processes, each either idle or holding exactly one job with a deadline
// (job_time_limit from the moment it was handed out). Jobs wait in a queue in submission order;
// next() hands queued jobs to idle workers and waits on every busy worker's result pipe at once,
// no longer than the nearest deadline, returning results in completion order.
//
// Events:
//   result arrives   -> the worker goes idle and takes the next queued job       (next)
//   worker dies      -> EOF on its pipe; it is reaped, its job comes back as a
//                       crash event, and a fresh worker replaces it while jobs
//                       remain queued; the other workers carry on               (next)
//   deadline passes  -> the worker is killed and reaped; its job comes back as
//                       a crash event, as if the worker had died                (next)
//   idle_s go by     -> next() returns an idle event, so the caller can act on
//   without an event    what it holds while a slow job runs on                  (next)
//   cancel flag set  -> next() returns a cancelled event                        (next)
//   withdraw()       -> queued jobs are dropped                                 (withdraw)
//   destruction      -> every worker is killed and reaped                       (~WorkerPool)
//
// Workers also die with this process (the death signal they ask for at start), so a pool lost to
// a crash, a SIGKILL or an _exit leaves none busy behind it. The signal comes when the thread that
// started the worker ends: a pool must be used, and destroyed, by the thread that made it.
class WorkerPool {
 public:
  // Throws nothing; workers start when jobs are handed out. `clock` must outlive the pool.
  WorkerPool(int workers, const Options& options, const PoolTiming& timing = {},
             PoolClock& clock = steady_pool_clock());
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; `tag` comes back with its event.
  void submit(size_t tag, const std::string& path);

  struct Event {
    size_t tag = 0;
    bool cancelled = false;  // the cancel flag was seen; no job attached
    bool idle = false;       // idle_s passed without another event; no job attached
    bool crashed = false;    // the worker holding the job died or passed the job's deadline
    WorkerResult result{};   // when none of the above
  };

  // The next event, or nothing when no job is queued or running. Throws Error when a worker
  // cannot be started.
  std::optional<Event> next(const std::atomic<bool>* cancel = nullptr);

  void withdraw();
  size_t outstanding() const;

 private:
  using time_point = PoolClock::time_point;
  struct Worker;
  time_point _after(double seconds);
  void _spawn(Worker& w);
  void _kill(Worker& w);
  void _dispatch();
  std::vector<Worker> workers_;
  std::deque<std::pair<size_t, std::string>> queue_;
  Options options_;
  std::string options_json_;
  PoolTiming timing_;
  PoolClock& clock_;
  bool engine_;  // an OCR engine was found: files may take engine runs
};

}  // namespace qlm
