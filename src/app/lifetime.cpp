#include "app/lifetime.h"

#include <atomic>
#include <chrono>
#include <thread>

namespace qlm {

namespace {

// Each delayed call sleeps on a thread of its own; the process never waits for one.
class WallClock : public LifetimeClock {
 public:
  double now() override {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  void after(double delay, std::function<void()> fn) override {
    std::thread([delay, fn = std::move(fn)] {
      std::this_thread::sleep_for(std::chrono::duration<double>(delay));
      fn();
    }).detach();
  }
};

}  // namespace

LifetimeClock& wall_clock() {
  // Leaked on purpose: a detached watcher may still ask it for a look while statics are torn down.
  static auto* clock = new WallClock();
  return *clock;
}

struct Lifetime::State {
  State(std::function<bool()> i, std::function<void()> e, LifetimeClock& c)
      : indexing(std::move(i)), end(std::move(e)), clock(c), last(c.now()) {}
  const std::function<bool()> indexing;
  const std::function<void()> end;
  LifetimeClock& clock;
  std::atomic<double> last;
};

Lifetime::Lifetime(std::function<bool()> indexing, std::function<void()> end, LifetimeClock& clock)
    : s_(std::make_shared<State>(std::move(indexing), std::move(end), clock)) {}

double Lifetime::last() const { return s_->last.load(); }

void Lifetime::touch() { s_->last.store(s_->clock.now()); }

void Lifetime::bye() {
  double t = s_->clock.now();
  s_->last.store(t);
  s_->clock.after(GRACE, [s = s_, t] { _look(s, t); });
}

void Lifetime::_look(const std::shared_ptr<State>& s, double t) {
  if (s->last.load() != t) return;
  if (s->indexing && s->indexing()) {
    s->clock.after(POLL, [s, t] { _look(s, t); });
    return;
  }
  if (s->end) s->end();
}

void Lifetime::quit() {
  if (s_->end) s_->end();
}

}  // namespace qlm
