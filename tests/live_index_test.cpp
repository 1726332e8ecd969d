// The live index through the real binary: files written, appended in steps, renamed across
// folders, folders moved in and out, files deleted and replaced with links, a burst of new files,
// the watch limit reached, and a root on a file system that goes away and comes back. Every wait
// is for a state, never for a time.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "running_app.h"

namespace qlm::test {
namespace {

// Long enough for any machine; a state that never comes fails the test.
constexpr double PATIENCE = 60;

// The application with a data folder and a home of its own; the root lives in home/docs, and
// home/outside is beyond it.
struct LiveApp : RunningApp {
  TempDir home;
  fs::path docs = home / "docs";
  fs::path outside = home / "outside";

  explicit LiveApp(const std::map<std::string, std::string>& env = {})
      : RunningApp(RunningApp::Later{}, env) {
    fs::create_directories(docs);
    fs::create_directories(outside);
    start();
  }
  Json status() { return json("/api/status"); }
  // Adds `folder` as a root and waits for its first run to end.
  void add_root(const fs::path& folder) {
    Json body{{"path", folder.string()}};
    ASSERT_EQ(post("/api/roots/add", body.dump()).status, 200);
    ASSERT_TRUE(eventually(
        [&] {
          Json s = status();
          return s["status"]["phase"] == "done" && !s["status"]["running"].get<bool>();
        },
        PATIENCE));
  }
  // The paths of the files that match `word` (a plain word, no URL escaping needed).
  std::set<std::string> paths(const std::string& word) {
    std::set<std::string> out;
    const Json answer = json("/api/search?prefix=0&q=" + word);
    for (const Json& r : answer["results"]) out.insert(r["path"].get<std::string>());
    return out;
  }
  // Waits until `word` is found in exactly `want`.
  testing::AssertionResult finds(const std::string& word, const std::set<std::string>& want) {
    std::set<std::string> got;
    if (eventually([&] { return (got = paths(word)) == want; }, PATIENCE))
      return testing::AssertionSuccess();
    std::string shown;
    for (const auto& p : got) shown += " " + p;
    return testing::AssertionFailure()
           << word << " found in:" << shown << "; status " << status().dump();
  }
  Json root_state() {
    Json roots = status()["live"]["roots"];
    return roots.empty() ? Json() : roots[0];
  }
  long long handed() { return status()["live"]["handed"].get<long long>(); }
};

std::set<std::string> one(const fs::path& p) { return {p.string()}; }

void append(const fs::path& p, const std::string& text) {
  int fd = ::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
}

TEST(LiveIndex, FollowsEveryKindOfChangeInAWatchedFolder) {
  LiveApp a;
  fs::create_directories(a.docs / "sub");
  fs::create_directories(a.docs / "other");
  write_file(a.docs / "sub" / "a.txt", "alphaword");
  a.add_root(a.docs);
  ASSERT_TRUE(a.finds("alphaword", one(a.docs / "sub" / "a.txt")));
  EXPECT_TRUE(eventually([&] { return a.root_state()["mode"] == "watched"; }, PATIENCE))
      << a.status()["live"].dump();
  EXPECT_EQ(a.status()["live"]["watches"], 3) << "the root and its two folders";

  // A new file.
  write_file(a.docs / "new.txt", "bravoword");
  EXPECT_TRUE(a.finds("bravoword", one(a.docs / "new.txt")));

  // Appended in many steps: read once, after it settles, with its last text.
  const long long before = a.handed();
  for (int i = 0; i < 50; ++i) append(a.docs / "steps.txt", "charlie" + std::to_string(i) + " ");
  EXPECT_TRUE(a.finds("charlie49", one(a.docs / "steps.txt")));
  EXPECT_EQ(a.handed() - before, 1);

  // Renamed across folders: found at the new place only.
  fs::rename(a.docs / "sub" / "a.txt", a.docs / "other" / "a.txt");
  EXPECT_TRUE(a.finds("alphaword", one(a.docs / "other" / "a.txt")));

  // A folder moved in is indexed and watched; moved out, its files leave the index.
  fs::create_directories(a.outside / "ext" / "deep");
  write_file(a.outside / "ext" / "deep" / "d.txt", "deltaword");
  fs::rename(a.outside / "ext", a.docs / "moved");
  EXPECT_TRUE(a.finds("deltaword", one(a.docs / "moved" / "deep" / "d.txt")));
  write_file(a.docs / "moved" / "deep" / "e.txt", "echoword");
  EXPECT_TRUE(a.finds("echoword", one(a.docs / "moved" / "deep" / "e.txt")));
  fs::rename(a.docs / "moved", a.outside / "gone");
  EXPECT_TRUE(a.finds("deltaword", {}));
  EXPECT_TRUE(a.finds("echoword", {}));

  // A new folder and a file in it.
  fs::create_directories(a.docs / "fresh");
  write_file(a.docs / "fresh" / "f.txt", "foxtrotword");
  EXPECT_TRUE(a.finds("foxtrotword", one(a.docs / "fresh" / "f.txt")));

  // Deleted.
  fs::remove(a.docs / "new.txt");
  EXPECT_TRUE(a.finds("bravoword", {}));

  // Replaced with a link to a file outside: the link's target is read.
  write_file(a.outside / "target.txt", "golfword");
  fs::remove(a.docs / "other" / "a.txt");
  fs::create_symlink(a.outside / "target.txt", a.docs / "other" / "a.txt");
  EXPECT_TRUE(a.finds("golfword", one(a.docs / "other" / "a.txt")));
  EXPECT_TRUE(a.finds("alphaword", {}));

  // Hidden files stay out; a file written after one is indexed and the hidden one is not.
  write_file(a.docs / ".hidden.txt", "hotelword");
  write_file(a.docs / "marker.txt", "indiaword");
  EXPECT_TRUE(a.finds("indiaword", one(a.docs / "marker.txt")));
  EXPECT_TRUE(a.paths("hotelword").empty());

  // The status of the last live run names what it changed.
  Json st = a.status()["status"];
  EXPECT_TRUE(st["live"].get<bool>()) << st.dump();
  EXPECT_EQ(st["changed"], Json::array({(a.docs / "marker.txt").string()}));

  // Stop ends watching at once; the next run brings it back.
  a.call("POST", "/api/cancel", "{}");
  Json live = a.status()["live"];
  EXPECT_FALSE(live["active"].get<bool>());
  EXPECT_EQ(live["watches"], 0);
  a.call("POST", "/api/index", "{}");
  EXPECT_TRUE(eventually([&] { return a.status()["live"]["watches"] == 4; }, PATIENCE))
      << a.status()["live"].dump();

  // The setting turns watching off at once, and on again with a run that catches up.
  a.call("POST", "/api/settings", R"({"watch": false})");
  EXPECT_FALSE(a.status()["live"]["active"].get<bool>());
  write_file(a.docs / "while_off.txt", "julietword");
  a.call("POST", "/api/settings", R"({"watch": true})");
  EXPECT_TRUE(a.finds("julietword", one(a.docs / "while_off.txt")));
  EXPECT_TRUE(a.status()["live"]["active"].get<bool>());
}

TEST(LiveIndex, ABurstOfTenThousandNewFilesIsIndexedOnceEach) {
  LiveApp a;
  write_file(a.docs / "seed.txt", "seedword");
  a.add_root(a.docs);
  ASSERT_TRUE(eventually([&] { return a.root_state()["mode"] == "watched"; }, PATIENCE));
  const long long before = a.handed();
  const int N = 10000;
  fs::create_directories(a.docs / "burst");
  // The new folder is watched first, so that every file comes as a notice of its own.
  ASSERT_TRUE(eventually([&] { return a.status()["live"]["watches"] == 2; }, PATIENCE))
      << a.status()["live"].dump();
  for (int i = 0; i < N; ++i)
    write_file(a.docs / "burst" / ("f" + std::to_string(i) + ".txt"),
               "burstword n" + std::to_string(i));
  // The process answers while it works through them.
  int answered = 0;
  bool all = false;
  while (!all) {
    ASSERT_TRUE(http(a.port(), "GET", "/api/ping", a.auth()).has_value());
    ++answered;
    Json s = a.status();
    all = s["stats"]["files"] == N + 1 && !s["status"]["running"].get<bool>();
    ASSERT_LT(answered, 100000) << s.dump();
    if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(a.json("/api/search?prefix=0&q=burstword")["total_files"], N);
  // Each new file was handed on once, and the new folder once; had the system dropped notices
  // (the root looked at again instead), fewer.
  const long long handed = a.handed() - before;
  EXPECT_GE(handed, 2);
  EXPECT_LE(handed, N + 2);
}

TEST(LiveIndex, TheWatchLimitFallsBackToChecking) {
  LiveApp a(std::map<std::string, std::string>{{"QLM_WATCH_LIMIT", "2"}});
  fs::create_directories(a.docs / "one");
  fs::create_directories(a.docs / "two");
  write_file(a.docs / "one" / "k.txt", "kiloword");
  a.add_root(a.docs);
  Json root = a.root_state();
  EXPECT_EQ(root["mode"], "checked") << a.status()["live"].dump();
  EXPECT_EQ(root["why"], "the limit of watched folders is reached");
  EXPECT_EQ(a.status()["live"]["watches"], 0);
  // A change is found by the next check.
  write_file(a.docs / "two" / "l.txt", "limaword");
  EXPECT_TRUE(a.finds("limaword", one(a.docs / "two" / "l.txt")));
  fs::remove(a.docs / "one" / "k.txt");
  EXPECT_TRUE(a.finds("kiloword", {}));
}

TEST(LiveIndex, ARootOnAFileSystemThatGoesAwayAndComesBack) {
  TempDir mnt;
  if (geteuid() != 0 || ::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=8m") != 0)
    GTEST_SKIP() << "cannot mount a tmpfs here";
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{mnt.path()};
  const fs::path root = mnt / "docs";
  fs::create_directories(root);
  write_file(root / "m.txt", "mikeword");
  LiveApp a;
  a.add_root(root);
  ASSERT_TRUE(a.finds("mikeword", one(root / "m.txt")));
  ASSERT_TRUE(eventually([&] { return a.root_state()["mode"] == "watched"; }, PATIENCE));

  ASSERT_EQ(umount2(mnt.path().c_str(), 0), 0) << std::strerror(errno);
  EXPECT_TRUE(eventually([&] { return a.root_state()["mode"] == "missing"; }, PATIENCE))
      << a.status()["live"].dump();
  EXPECT_EQ(a.paths("mikeword"), one(root / "m.txt")) << "a missing root's files stay";

  // Back with one file changed and one new: both found, and the root is watched again.
  ASSERT_EQ(::mount("tmpfs", mnt.path().c_str(), "tmpfs", 0, "size=8m"), 0);
  fs::create_directories(root);
  write_file(root / "m.txt", "mikeword novemberword");
  write_file(root / "o.txt", "oscarword");
  EXPECT_TRUE(a.finds("oscarword", one(root / "o.txt")));
  EXPECT_TRUE(a.finds("novemberword", one(root / "m.txt")));
  EXPECT_TRUE(eventually([&] { return a.root_state()["mode"] == "watched"; }, PATIENCE));
  write_file(root / "p.txt", "papaword");
  EXPECT_TRUE(a.finds("papaword", one(root / "p.txt")));
}

}  // namespace
}  // namespace qlm::test
