/*
 * Checks the registry's eviction order and its bound on size, first step by step in one thread,
 * then with four threads inserting at once.
 */
#include "server/views.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace qlm {
namespace {

TEST(Views, OldestEvictedPastCapacity) {
  Views views;
  std::vector<std::string> ids;
  for (int i = 0; i < 30; ++i)
    ids.push_back(views.add({"t" + std::to_string(i), "<p>" + std::to_string(i)}));
  EXPECT_EQ(views.size(), 30u);
  EXPECT_EQ(ids[0].size(), 11u);
  EXPECT_EQ(views.get(ids[0])->html, "<p>0");
  // The 31st view pushes out ids[0], the first one in.
  std::string newest = views.add({"t30", "<p>30"});
  EXPECT_EQ(views.size(), 30u);
  EXPECT_FALSE(views.get(ids[0]));
  EXPECT_EQ(views.get(ids[1])->html, "<p>1");
  EXPECT_EQ(views.get(newest)->title, "t30");
  // Replacing an id keeps its place in the order: it is still the next to go.
  views.put(ids[1], {"again", "<p>again"});
  EXPECT_EQ(views.get(ids[1])->html, "<p>again");
  views.add({"t31", ""});
  EXPECT_FALSE(views.get(ids[1]));
  EXPECT_TRUE(views.get(ids[2]));
}

TEST(Views, ConcurrentInsertsNeverExceedCapacity) {
  Views views(5);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        views.add({"", ""});
        // Other threads may insert between add and this call; the bound still holds because put
        // evicts before it releases the lock.
        EXPECT_LE(views.size(), 5u);
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(views.size(), 5u);
}

}  // namespace
}  // namespace qlm
