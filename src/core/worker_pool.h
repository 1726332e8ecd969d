// Extraction worker processes: the same executable started with WORKER_FLAG, taking jobs and
// returning results over pipes as length-prefixed messages. A worker never opens the database.
#pragma once
#include <atomic>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/worker_result.h"
#include "extract/doc.h"

namespace qlm {

// The hidden first argument that starts worker mode (checked before the command line).
inline constexpr const char* WORKER_FLAG = "--qlm-extract-worker";

// The worker loop: reads jobs from stdin until end-of-file, writes one result per job to stdout.
// Returns the process exit status.
int worker_main();

// The executable started as a worker: this process's own executable unless set (tests set the
// built application binary).
void set_worker_exe(const std::filesystem::path& exe);

// Pool design notes.
//
// A pool of N worker processes, each either idle or holding exactly one job. Jobs wait in a
// queue in submission order; next() hands queued jobs to idle workers and waits on every busy
// worker's result pipe at once, returning results in completion order.
//
// Events:
//   result arrives   -> the worker goes idle and takes the next queued job       (next)
//   worker dies      -> EOF on its pipe; it is reaped, its job comes back as a
//                       crash event, and a fresh worker replaces it while jobs
//                       remain queued; the other workers carry on               (next)
//   cancel flag set  -> next() returns a cancelled event                        (next)
//   withdraw()       -> queued jobs are dropped                                 (withdraw)
//   destruction      -> every worker is killed and reaped                       (~WorkerPool)
class WorkerPool {
 public:
  WorkerPool(int workers, const Options& options);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a job; `tag` comes back with its event.
  void submit(size_t tag, const std::string& path);

  struct Event {
    size_t tag = 0;
    bool cancelled = false;  // the cancel flag was seen; no job attached
    bool crashed = false;    // the worker holding the job died
    WorkerResult result{};   // when neither of the above
  };

  // The next event, or nothing when no job is queued or running. Throws Error when a worker
  // cannot be started.
  std::optional<Event> next(const std::atomic<bool>* cancel = nullptr);

  void withdraw();
  size_t outstanding() const;

 private:
  struct Worker;
  void _spawn(Worker& w);
  void _kill(Worker& w);
  void _dispatch();
  std::vector<Worker> workers_;
  std::deque<std::pair<size_t, std::string>> queue_;
  std::string options_json_;
};

}  // namespace qlm
