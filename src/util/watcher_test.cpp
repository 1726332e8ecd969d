#include "util/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "test_support.h"

namespace qlm {
namespace {

using K = WatchEvent::Kind;
using namespace std::chrono_literals;

// Waits (at most a minute, returning early) until an event of `kind` about `name` arrives.
bool await(Watcher& w, K kind, const std::string& name, std::vector<WatchEvent>* seen = nullptr) {
  for (int i = 0; i < 600; ++i) {
    for (const WatchEvent& ev : w.wait(100ms)) {
      if (seen) seen->push_back(ev);
      if (ev.kind == kind && ev.name == name) return true;
    }
  }
  return false;
}

TEST(Watcher, TellsWritesMovesAndDeletesInOneFolder) {
  test::TempDir tmp;
  auto w = make_watcher();
  ASSERT_TRUE(w);
  const int wd = w->add(tmp.path());
  ASSERT_GE(wd, 0);
  EXPECT_EQ(w->add(tmp.path()), wd) << "the same folder keeps its watch";

  test::write_file(tmp / "a.txt", "one");
  EXPECT_TRUE(await(*w, K::created, "a.txt"));
  EXPECT_TRUE(await(*w, K::changed, "a.txt"));
  fs::create_directory(tmp / "sub");
  std::vector<WatchEvent> seen;
  ASSERT_TRUE(await(*w, K::created, "sub", &seen));
  EXPECT_TRUE(seen.back().folder);
  EXPECT_EQ(seen.back().watch, wd);
  fs::rename(tmp / "a.txt", tmp / "b.txt");
  EXPECT_TRUE(await(*w, K::moved_out, "a.txt"));
  fs::remove(tmp / "b.txt");
  EXPECT_TRUE(await(*w, K::removed, "b.txt"));

  // The watched folder itself goes: gone, then the watch is forgotten.
  const int sub = w->add(tmp / "sub");
  ASSERT_GE(sub, 0);
  EXPECT_EQ(w->watches(), 2u);
  fs::remove(tmp / "sub");
  seen.clear();
  ASSERT_TRUE(await(*w, K::forgotten, "", &seen));
  bool gone = false;
  for (const WatchEvent& ev : seen) gone = gone || (ev.kind == K::gone && ev.watch == sub);
  EXPECT_TRUE(gone);
  EXPECT_EQ(w->watches(), 1u);
}

TEST(Watcher, LimitFailureAndWake) {
  test::TempDir tmp;
  fs::create_directories(tmp / "a");
  fs::create_directories(tmp / "b");
  auto w = make_watcher(2);
  ASSERT_TRUE(w);
  EXPECT_GE(w->add(tmp.path()), 0);
  const int a = w->add(tmp / "a");
  EXPECT_GE(a, 0);
  EXPECT_EQ(w->add(tmp / "b"), Watcher::LIMIT);
  EXPECT_EQ(w->add(tmp / "a"), a) << "a folder already watched is answered at the limit too";
  EXPECT_EQ(w->add(tmp / "missing"), Watcher::LIMIT);
  w->remove(a);
  EXPECT_GE(w->add(tmp / "b"), 0);
  EXPECT_EQ(w->add(tmp / "missing"), Watcher::LIMIT);

  auto free = make_watcher();
  EXPECT_EQ(free->add(tmp / "missing"), Watcher::FAILED);
  test::write_file(tmp / "file", "x");
  EXPECT_EQ(free->add(tmp / "file"), Watcher::FAILED) << "only folders are watched";

  // wake() ends a wait without end, from another thread.
  std::thread t([&] {
    std::this_thread::sleep_for(50ms);
    free->wake();
  });
  EXPECT_TRUE(free->wait(std::nullopt).empty());
  t.join();
  // A wake before the wait makes it return at once.
  free->wake();
  EXPECT_TRUE(free->wait(std::nullopt).empty());
}

TEST(Watcher, LocalFileSystemsAreTrusted) {
  test::TempDir tmp;
  std::string why = "unchanged";
  EXPECT_TRUE(notices_reliable(tmp.path(), &why));
  EXPECT_EQ(why, "unchanged");
  EXPECT_TRUE(notices_reliable(tmp / "not there"));
}

}  // namespace
}  // namespace qlm
