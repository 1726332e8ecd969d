#include "core/change_queue.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

using namespace std::chrono_literals;
const LiveTime T0{};

TEST(ChangeQueue, APlaceIsDueOnceQuietAndAtLatestAfterTheLongestWait) {
  ChangeQueue q;
  EXPECT_FALSE(q.next_due());
  const Scope a{1, "a.txt"}, b{1, "b.txt"};
  // a written in steps 300 ms apart: never quiet for 500 ms until the steps end.
  for (int step = 0; step < 5; ++step) {
    q.note(a, T0 + step * 300ms);
    EXPECT_TRUE(q.take_due(T0 + step * 300ms + 299ms).empty()) << step;
  }
  q.note(b, T0 + 1300ms);
  EXPECT_EQ(*q.next_due(), T0 + 1200ms + ChangeQueue::QUIET);
  EXPECT_TRUE(q.take_due(T0 + 1699ms).empty());
  EXPECT_EQ(q.take_due(T0 + 1700ms), std::vector<Scope>{a}) << "read once, after it settles";
  EXPECT_EQ(q.take_due(T0 + 1800ms), std::vector<Scope>{b});
  EXPECT_EQ(q.size(), 0u);

  // A file written without pause is read at the longest wait all the same.
  for (auto t = 0ms; t <= ChangeQueue::MAX_WAIT; t += 100ms) {
    auto due = q.take_due(T0 + t);
    if (!due.empty()) {
      EXPECT_EQ(t, ChangeQueue::MAX_WAIT);
      EXPECT_EQ(due, std::vector<Scope>{a});
    }
    q.note(a, T0 + t);
  }
}

TEST(ChangeQueue, CheckIntervalFollowsSizeAndCost) {
  struct Case {
    size_t files;
    milliseconds walk, want;
  };
  const Case CASES[] = {
      {0, 0ms, 10s},       {5000, 10ms, 15s},     {100000, 100ms, 110s},
      {100000, 20s, 400s}, {10000000, 0ms, 600s}, {10, 1h, 600s},
  };
  for (const Case& c : CASES)
    EXPECT_EQ(check_interval(c.files, c.walk), c.want) << c.files << " files, " << c.walk.count();
}

TEST(Scopes, MergedAndMatched) {
  const std::vector<Scope> in = {{1, "a/b/c.txt"}, {1, "a b"}, {1, "a"},   {2, "x"},    {1, "a"},
                                 {2, ""},          {1, "ab"},  {3, "d/e"}, {3, "d/e/f"}};
  const std::vector<Scope> want = {{1, "a"}, {1, "a b"}, {1, "ab"}, {2, ""}, {3, "d/e"}};
  EXPECT_EQ(merge_scopes(in), want);
  struct Case {
    Scope scope;
    FileKey key;
    bool in;
  };
  const Case CASES[] = {
      {{1, ""}, {1, "any/thing"}, true}, {{1, "a"}, {1, "a"}, true},
      {{1, "a"}, {1, "a/b"}, true},      {{1, "a"}, {1, "ab"}, false},
      {{1, "a"}, {1, "a b/c"}, false},   {{1, "a"}, {2, "a/b"}, false},
      {{1, "a/b"}, {1, "a"}, false},
  };
  for (const Case& c : CASES)
    EXPECT_EQ(in_scope(c.scope, c.key), c.in) << c.scope.second << " / " << c.key.second;
}

}  // namespace
}  // namespace qlm
