#include "app/lifetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace qlm {
namespace {

using namespace std::chrono_literals;

// A tracker with short delays (grace 0.4 s, poll 0.1 s) whose quit only counts.
struct Tracked {
  std::atomic<int> quits{0};
  std::atomic<bool> indexing{false};
  Lifetime life{[this] { return indexing.load(); }, [this] { ++quits; }, 0.4, 0.1};

  // True once a quit happened within `limit` seconds.
  bool quit_within(double limit) {
    auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
    while (quits == 0 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
    return quits > 0;
  }
};

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

TEST(Lifetime, ByeWithoutFurtherSignQuitsAfterTheGrace) {
  Tracked t;
  auto start = std::chrono::steady_clock::now();
  t.life.bye();
  EXPECT_TRUE(t.quit_within(3.0));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms);
  EXPECT_EQ(t.quits, 1);
}

TEST(Lifetime, TouchAfterByeKeepsTheProcess) {
  Tracked t;
  t.life.bye();
  sleep_s(0.1);
  t.life.touch();
  sleep_s(0.8);
  EXPECT_EQ(t.quits, 0);
}

TEST(Lifetime, OnlyTheLatestByeCounts) {
  Tracked t;
  auto start = std::chrono::steady_clock::now();
  t.life.bye();
  sleep_s(0.25);
  t.life.bye();
  EXPECT_TRUE(t.quit_within(3.0));
  // Not before the second bye's grace: 0.25 + 0.4 seconds after the first.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 650ms);
  sleep_s(0.3);
  EXPECT_EQ(t.quits, 1);  // once only
}

TEST(Lifetime, WaitsForTheIndexingRunToEnd) {
  Tracked t;
  t.indexing = true;
  t.life.bye();
  sleep_s(0.8);
  EXPECT_EQ(t.quits, 0);
  t.indexing = false;
  EXPECT_TRUE(t.quit_within(3.0));
}

TEST(Lifetime, TouchEndsAWaitingWatcher) {
  Tracked t;
  t.indexing = true;
  t.life.bye();
  sleep_s(0.6);  // past the grace, polling
  t.life.touch();
  t.indexing = false;
  sleep_s(0.4);
  EXPECT_EQ(t.quits, 0);
}

TEST(Lifetime, TouchMovesLastForward) {
  Tracked t;
  double before = t.life.last();
  sleep_s(0.01);
  t.life.touch();
  EXPECT_GT(t.life.last(), before);
  t.life.quit();
  EXPECT_EQ(t.quits, 1);
}

}  // namespace
}  // namespace qlm
