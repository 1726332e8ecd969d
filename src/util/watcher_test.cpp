#include "util/watcher.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <thread>

#include "test_support.h"

namespace qlm {
namespace {

using K = WatchEvent::Kind;
using namespace std::chrono_literals;

// The events of one watcher, taken in order: await() waits (at most a minute, returning early)
// for an event of `kind` about `name`, and keeps the events after it for the next call.
struct Events {
  Watcher& w;
  std::deque<WatchEvent> backlog;
  std::vector<WatchEvent> passed;  // the events before the last match, and the match
  bool await(K kind, const std::string& name) {
    passed.clear();
    for (int i = 0; i < 600; ++i) {
      while (!backlog.empty()) {
        WatchEvent ev = backlog.front();
        backlog.pop_front();
        passed.push_back(ev);
        if (ev.kind == kind && ev.name == name) return true;
      }
      for (WatchEvent& ev : w.wait(100ms)) backlog.push_back(std::move(ev));
    }
    return false;
  }
};

TEST(Watcher, TellsWritesMovesAndDeletesInOneFolder) {
  test::TempDir tmp;
  auto w = make_watcher();
  ASSERT_TRUE(w);
  const int wd = w->add(tmp.path());
  ASSERT_GE(wd, 0);
  EXPECT_EQ(w->add(tmp.path()), wd) << "the same folder keeps its watch";

  Events e{*w, {}, {}};
  test::write_file(tmp / "a.txt", "one");
  EXPECT_TRUE(e.await(K::created, "a.txt"));
  EXPECT_TRUE(e.await(K::changed, "a.txt"));
  fs::create_directory(tmp / "sub");
  ASSERT_TRUE(e.await(K::created, "sub"));
  EXPECT_TRUE(e.passed.back().folder);
  EXPECT_EQ(e.passed.back().watch, wd);
  fs::rename(tmp / "a.txt", tmp / "b.txt");
  EXPECT_TRUE(e.await(K::moved_out, "a.txt"));
  EXPECT_TRUE(e.await(K::moved_in, "b.txt"));
  fs::remove(tmp / "b.txt");
  EXPECT_TRUE(e.await(K::removed, "b.txt"));

  // The watched folder itself goes: gone, then the watch is forgotten.
  const int sub = w->add(tmp / "sub");
  ASSERT_GE(sub, 0);
  EXPECT_EQ(w->watches(), 2u);
  fs::remove(tmp / "sub");
  ASSERT_TRUE(e.await(K::forgotten, ""));
  bool gone = false;
  for (const WatchEvent& ev : e.passed) gone = gone || (ev.kind == K::gone && ev.watch == sub);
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
