/*
 * Keeps threads that take jobs from one queue, each job getting the Db the store gives its thread.
 * together() queues one copy of a job per helper, works on the calling thread too, then closes its
 * board and waits for the helpers already inside. lock_ guards the queue and the stop flag, while
 * each together() call has its own lock and count.
 */
#include "core/helper_pool.h"

#include <algorithm>
#include <memory>

namespace qlm {

HelperPool::HelperPool(Store& store, int threads) : store_(store) {
  if (threads <= 0) {
    // hardware_concurrency() may be 0 when unknown; the clamp makes that 1, so no helper starts.
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  for (int i = 1; i < threads; ++i) helpers_.emplace_back([this] { _helper(); });
}

HelperPool::~HelperPool() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
}

void HelperPool::_helper() {
  for (;;) {
    std::function<void(Db*)> job;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      // Tests the queue, not stopping_, so jobs already queued still run before the thread ends.
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Db* db = nullptr;
    try {
      db = &store_.db();
    } catch (...) {
      db = nullptr;  // no connection here: the calling thread does the work
    }
    job(db);
  }
}

bool HelperPool::post(std::function<void(Db*)> job) {
  if (helpers_.empty()) return false;
  {
    std::lock_guard<std::mutex> g(lock_);
    queue_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

void HelperPool::together(Db& db, const std::function<void(Db&)>& work) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int active = 0;
    std::exception_ptr error;
  };
  // Shared, since a queued copy of the job may run after this call has returned and must still
  // find `closed`.
  auto sh = std::make_shared<Shared>();
  if (!helpers_.empty()) {
    // The job holds `work` by reference: it only calls it while the board is open, and the
    // calling thread does not return before every call has.
    auto job = [sh, &work](Db* hdb) {
      if (!hdb) return;
      {
        std::lock_guard<std::mutex> g(sh->m);
        if (sh->closed) return;
        // Counted under the same lock as the check of `closed`, so the caller cannot see zero in
        // between.
        ++sh->active;
      }
      try {
        work(*hdb);
      } catch (...) {
        std::lock_guard<std::mutex> g(sh->m);
        if (!sh->error) sh->error = std::current_exception();
      }
      std::lock_guard<std::mutex> g(sh->m);
      --sh->active;
      sh->cv.notify_all();
    };
    {
      std::lock_guard<std::mutex> g(lock_);
      for (size_t i = 0; i < helpers_.size(); ++i) queue_.push_back(job);
    }
    wake_.notify_all();
  }
  std::exception_ptr mine;
  try {
    work(db);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock<std::mutex> g(sh->m);
  sh->closed = true;
  sh->cv.wait(g, [&] { return sh->active == 0; });
  if (mine) std::rethrow_exception(mine);
  if (sh->error) std::rethrow_exception(sh->error);
}

}  // namespace qlm
