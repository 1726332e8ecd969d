// The lifetime tracker: ends the process once the front-end has said goodbye and no page came
// back.
//
// States and transitions:
//   live         no bye pending. touch() keeps it live; bye() moves to "bye pending".
//   bye pending  bye() noted its time t in `last` and asked the clock for a look GRACE seconds
//                later. touch() or a newer bye() changes `last`, and that look (_look) then ends
//                the watcher without acting.
//   waiting      at the look `last` still equals t, but an indexing run is going: _look asks the
//                clock for another look POLL seconds later, for as long as `last` equals t.
//   quit         _look (no run going), the quit route or a closed window calls quit(), which
//                calls `end`: cancel indexing, remove running.json, end the process at once.
// Several watchers may live at once; only the one whose t is still `last` can act.
#pragma once
#include <functional>
#include <memory>

namespace qlm {

// Time and delayed calls for the lifetime tracker: the seam its tests drive by hand.
class LifetimeClock {
 public:
  virtual ~LifetimeClock() = default;
  // Seconds since the Unix epoch.
  virtual double now() = 0;
  // Calls `fn` once, `delay` seconds from now, never before after() has returned. The system
  // clock calls it on a detached thread of its own.
  virtual void after(double delay, std::function<void()> fn) = 0;
};

// The wall clock with sleeping detached threads. Stateless and never destroyed, so watchers may
// still use it while the process ends.
LifetimeClock& wall_clock();

class Lifetime {
 public:
  static constexpr double GRACE = 8.0;  // seconds from a bye to the first look
  static constexpr double POLL = 2.0;   // seconds between looks while an indexing run is going

  // `indexing` tells whether an indexing run is going; `end` performs the quit (cancel, remove
  // the instance file, exit). `indexing` is called by the looks, on the clock's threads; `end` by
  // a look or by quit()'s caller.
  // `clock` must outlive the tracker and every look it has asked for.
  Lifetime(std::function<bool()> indexing, std::function<void()> end,
           LifetimeClock& clock = wall_clock());

  // A sign of life: `last` becomes now. Any thread.
  void touch();
  // The front-end left: `last` becomes now, and a look GRACE seconds later is asked of the clock.
  // Any thread.
  void bye();
  // Ends the process through `end`. Any thread.
  void quit();

  // The time of the latest touch() or bye(), or of construction. Any thread.
  double last() const;

 private:
  struct State;
  static void _look(const std::shared_ptr<State>& s, double t);
  // Shared with the pending looks, so a look may come after the tracker is gone.
  std::shared_ptr<State> s_;
};

}  // namespace qlm
