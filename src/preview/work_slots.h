// The bound on preview work running at once: building previews, rendering page images and
// sending document parts each hold one slot while they work, so a burst of heavy requests
// (huge pages, large parts) uses a few cores and a bounded amount of memory, and the rest wait
// their turn for a limited time.
//
// Threads: any thread. One process-wide set (_slots()); tests make their own.
#pragma once
#include <condition_variable>
#include <mutex>

namespace qlm {

// Pieces of preview work that may run at once.
constexpr int PREVIEW_SLOTS = 4;
// Seconds a piece of preview work waits for a slot, or for a document another request is using,
// before it gives up with Error("TimeoutError", ...).
constexpr double PREVIEW_WAIT_S = 20.0;

class WorkSlots {
 public:
  explicit WorkSlots(int count = PREVIEW_SLOTS) : free_(count) {}
  WorkSlots(const WorkSlots&) = delete;
  WorkSlots& operator=(const WorkSlots&) = delete;

  // One slot, held until it is destroyed. Throws Error("TimeoutError", "Too much preview work at
  // once; try again") when none frees within `wait_s` seconds.
  class Slot {
   public:
    Slot(WorkSlots& slots, double wait_s = PREVIEW_WAIT_S);
    ~Slot();
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;

   private:
    WorkSlots& slots_;
  };

  int free() const;

 private:
  mutable std::mutex m_;
  std::condition_variable freed_;
  int free_;
};

// The process's slots.
WorkSlots& _slots();

}  // namespace qlm
