// The lifetime tracker: ends the process once the front-end has said goodbye and no page came
// back.
//
// States and transitions:
//   live         no bye pending. touch() keeps it live; bye() moves to "bye pending".
//   bye pending  a watcher for the bye's time t sleeps GRACE seconds. touch() or a newer bye()
//                changes `last`, and the watcher ends at its next look without acting.
//   waiting      GRACE has passed and `last` still equals t, but an indexing run is going: the
//                watcher looks again every POLL seconds while `last` equals t.
//   quit         the watcher (no run going), the quit route or a closed window calls quit(),
//                which cancels indexing, removes running.json and ends the process at once.
// Several watchers may live at once; only the one whose t is still `last` can act.
#pragma once
#include <atomic>
#include <functional>
#include <memory>

namespace qlm {

class Lifetime {
 public:
  // `indexing` tells whether an indexing run is going; `end` performs the quit (cancel, remove
  // the instance file, exit). `grace` and `poll` are the watcher's delays in seconds.
  Lifetime(std::function<bool()> indexing, std::function<void()> end, double grace = 8.0,
           double poll = 2.0);

  // A sign of life: `last` becomes now. Any thread.
  void touch();
  // The front-end left: `last` becomes now and a watcher for that moment starts on a detached
  // thread. Any thread.
  void bye();
  // Ends the process through `end`. Any thread.
  void quit();

  double last() const;

 private:
  struct State;
  static void _watch(std::shared_ptr<State> s, double t);
  // Shared with the watchers, so a watcher may outlive the tracker that started it.
  std::shared_ptr<State> s_;
};

// Wall-clock time in seconds since the Unix epoch.
double now_seconds();

}  // namespace qlm
