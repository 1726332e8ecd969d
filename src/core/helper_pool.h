// The helper threads a search borrows: a few threads, each with its own connection, that join the
// searching thread on work cut into units (snippets of the page's segments, phrase walks).
//
// Ownership and threads: one per Searcher, created with it; the helpers live as long as the pool
// and wait on a queue between jobs. together() may be called from any thread, by several at once;
// a job a helper has not taken when the caller finishes is skipped, so a busy helper never holds
// a search up.
#pragma once
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "core/store.h"

namespace qlm {

class HelperPool {
 public:
  // `threads` counts the calling thread: threads - 1 helpers; 0 means one per processor, at most 8.
  HelperPool(Store& store, int threads = 0);
  ~HelperPool();
  HelperPool(const HelperPool&) = delete;
  HelperPool& operator=(const HelperPool&) = delete;

  int threads() const { return static_cast<int>(helpers_.size()) + 1; }
  // Calls `work` on the calling thread with `db` and, at the same time, on each helper that is
  // free before the calling thread's call returns, with the helper's own connection; returns once
  // every call has, rethrowing the first exception. `work` should take units from a shared counter
  // until none is left, so that however many threads join, each unit is done once.
  void together(Db& db, const std::function<void(Db&)>& work);
  // Runs `job` on the next free helper with its connection (nullptr when it could not open one).
  // Without helpers: false, and nothing runs.
  bool post(std::function<void(Db*)> job);

 private:
  void _helper();
  Store& store_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void(Db*)>> queue_;  // jobs for the helpers, oldest first
  bool stopping_ = false;
  std::vector<std::thread> helpers_;
};

}  // namespace qlm
