#include "app/lifetime.h"

#include <gtest/gtest.h>

#include <map>

namespace qlm {
namespace {

// A clock that stands still until advance() moves it, running each delayed call at its own
// moment, in order, on the test's thread.
class FakeClock : public LifetimeClock {
 public:
  double now() override { return now_; }
  void after(double delay, std::function<void()> fn) override {
    due_.emplace(now_ + delay, std::move(fn));
  }

  void advance(double seconds) {
    const double until = now_ + seconds;
    while (!due_.empty() && due_.begin()->first <= until) {
      auto call = due_.extract(due_.begin());
      now_ = call.key();
      call.mapped()();
    }
    now_ = until;
  }
  size_t pending() const { return due_.size(); }

 private:
  double now_ = 1'700'000'000;
  std::multimap<double, std::function<void()>> due_;  // equal times keep their order
};

// A tracker with the real delays on a fake clock, whose quit only counts.
struct Tracked {
  FakeClock clock;
  int quits = 0;
  bool indexing = false;
  Lifetime life{[this] { return indexing; }, [this] { ++quits; }, clock};
};

constexpr double GRACE = Lifetime::GRACE, POLL = Lifetime::POLL;

TEST(Lifetime, ByeWithoutFurtherSignQuitsAfterTheGrace) {
  Tracked t;
  t.life.bye();
  t.clock.advance(GRACE - 0.5);
  EXPECT_EQ(t.quits, 0);
  t.clock.advance(0.5);
  EXPECT_EQ(t.quits, 1);
  t.clock.advance(10 * GRACE);
  EXPECT_EQ(t.quits, 1);
  EXPECT_EQ(t.clock.pending(), 0u);
}

TEST(Lifetime, TouchAfterByeKeepsTheProcess) {
  Tracked t;
  t.life.bye();
  t.clock.advance(GRACE - 1);
  t.life.touch();
  t.clock.advance(10 * GRACE);
  EXPECT_EQ(t.quits, 0);
  EXPECT_EQ(t.clock.pending(), 0u);  // the watcher looked once and ended
}

TEST(Lifetime, OnlyTheLatestByeCounts) {
  Tracked t;
  t.life.bye();
  t.clock.advance(3);
  t.life.bye();
  t.clock.advance(GRACE - 0.5);  // past the first bye's grace, not the second's
  EXPECT_EQ(t.quits, 0);
  t.clock.advance(0.5);
  EXPECT_EQ(t.quits, 1);
  t.clock.advance(10 * GRACE);
  EXPECT_EQ(t.quits, 1);  // once only
}

TEST(Lifetime, WaitsForTheIndexingRunToEndLookingEveryPoll) {
  Tracked t;
  t.indexing = true;
  t.life.bye();
  t.clock.advance(GRACE + 5 * POLL);  // the look at the grace and five more, all while indexing
  EXPECT_EQ(t.quits, 0);
  EXPECT_EQ(t.clock.pending(), 1u);
  t.indexing = false;
  t.clock.advance(POLL - 0.5);
  EXPECT_EQ(t.quits, 0);
  t.clock.advance(0.5);
  EXPECT_EQ(t.quits, 1);
}

TEST(Lifetime, TouchEndsAWaitingWatcher) {
  Tracked t;
  t.indexing = true;
  t.life.bye();
  t.clock.advance(GRACE + POLL / 2);  // past the grace, polling
  t.life.touch();
  t.indexing = false;
  t.clock.advance(10 * GRACE);
  EXPECT_EQ(t.quits, 0);
  EXPECT_EQ(t.clock.pending(), 0u);
}

TEST(Lifetime, LastFollowsTheClockAndQuitIsImmediate) {
  Tracked t;
  EXPECT_EQ(t.life.last(), t.clock.now());
  t.clock.advance(5);
  t.life.touch();
  EXPECT_EQ(t.life.last(), t.clock.now());
  t.life.quit();
  EXPECT_EQ(t.quits, 1);
}

}  // namespace
}  // namespace qlm
