/*
 * Counts free slots under one mutex: the constructor waits on the condition variable until the
 * count is above zero and takes one, and the destructor gives it back and wakes one waiter.
 */
#include "preview/work_slots.h"

#include <chrono>

#include "util/error.h"

namespace qlm {

WorkSlots::Slot::Slot(WorkSlots& slots, double wait_s) : slots_(slots) {
  std::unique_lock<std::mutex> g(slots.m_);
  const auto until = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>(wait_s));
  // On a timeout the count is untouched, and no destructor runs for the unfinished Slot, so
  // nothing is given back.
  if (!slots.freed_.wait_until(g, until, [&] { return slots.free_ > 0; }))
    throw Error("TimeoutError", "Too much preview work at once; try again");
  --slots.free_;
}

WorkSlots::Slot::~Slot() {
  {
    std::lock_guard<std::mutex> g(slots_.m_);
    ++slots_.free_;
  }
  slots_.freed_.notify_one();
}

int WorkSlots::free() const {
  std::lock_guard<std::mutex> g(m_);
  return free_;
}

WorkSlots& _slots() {
  // Never destroyed: connection threads may still hold slots while the process ends.
  static WorkSlots* const SLOTS = new WorkSlots();
  return *SLOTS;
}

}  // namespace qlm
