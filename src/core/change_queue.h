// The live index's timing, apart from any clock: which changed places are due to be indexed
// (debouncing), and how often a root without change notices is checked. Times are passed in, so
// tests drive them without waiting.
#pragma once
#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <vector>

#include "core/scan.h"

namespace qlm {

using LiveClock = std::chrono::steady_clock;
using LiveTime = LiveClock::time_point;
using std::chrono::milliseconds;

// A place is due once no notice about it came for QUIET: a file written in many steps is read
// once, after it settles. One that never settles (a log written without pause) is due MAX_WAIT
// after its first notice all the same, and so is read now and then.
class ChangeQueue {
 public:
  static constexpr milliseconds QUIET{500};
  static constexpr milliseconds MAX_WAIT{10000};

  // A notice about `scope` at `now`.
  void note(const Scope& scope, LiveTime now);
  // The places due at `now`, taken from the queue, in order.
  std::vector<Scope> take_due(LiveTime now);
  // When the next place falls due; nothing when the queue is empty.
  std::optional<LiveTime> next_due() const;
  size_t size() const { return pending_.size(); }
  void clear() { pending_.clear(); }

 private:
  struct Times {
    LiveTime first, last;
  };
  static LiveTime _due(const Times& t) { return std::min(t.last + QUIET, t.first + MAX_WAIT); }
  std::map<Scope, Times> pending_;
};

// How long after a check of a root without notices the next one comes: 10 s for a small root,
// one second more per 1,000 files, and at least twenty times what the last walk took (so checking
// costs at most a twentieth of the time), up to 10 minutes.
milliseconds check_interval(size_t files, milliseconds last_walk);

// How often a missing root is looked for (one stat of its folder).
constexpr milliseconds MISSING_PROBE{5000};

}  // namespace qlm
