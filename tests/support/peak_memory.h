// How far a process's peak resident size rises while a test works it, read from /proc. Linux
// only. Header-only.
#pragma once
#include <gtest/gtest.h>
#include <sys/types.h>

#include <string>

#include "processes.h"

namespace qlm::test {

// Notes the peak resident size ("VmHWM") of `pid` when made; rose_less_than() compares the peak
// then with the one noted.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid), before_kb_(proc_status_kb(pid, "VmHWM")) {}

  // False when the peak could not be read (no such process, no /proc).
  bool known() const { return before_kb_ > 0; }

  // Success when the peak has risen by less than `kb` since this was made; the failure names
  // both peaks.
  ::testing::AssertionResult rose_less_than(long kb) const {
    const long after = proc_status_kb(pid_, "VmHWM");
    if (after >= 0 && after - before_kb_ < kb) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "peak rose from " << before_kb_ << " kB to " << after
                                         << " kB (limit " << kb << " kB)";
  }

 private:
  pid_t pid_;
  long before_kb_;
};

}  // namespace qlm::test
