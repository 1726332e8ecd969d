#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "core/index.h"
#include "core/worker_pool.h"
#include "test_support.h"

namespace qlm {
namespace {

struct Tree {
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  fs::path root = tmp / "root";
  Tree() {
    fs::create_directories(root);
    set_worker_exe(test::binary_path());
  }
  void put(const std::string& rel, const std::string& text = "text") {
    test::write_file(root / rel, text);
  }
  std::vector<std::string> rels() {
    std::vector<std::string> out;
    for (auto& r : ix.store().db().rows("SELECT rel FROM files ORDER BY rel"))
      out.push_back(std::get<std::string>(r[0]));
    return out;
  }
  std::string error_of(const std::string& rel) {
    auto r = ix.store().db().rows("SELECT error FROM files WHERE rel=?", {rel});
    if (r.empty() || !std::holds_alternative<std::string>(r[0][0])) return "";
    return std::get<std::string>(r[0][0]);
  }
  void set_mtime(const std::string& rel, double t) {
    fs::path p = root / rel;
    timespec ts[2] = {{static_cast<time_t>(t), static_cast<long>((t - (long long)t) * 1e9)},
                      {static_cast<time_t>(t), static_cast<long>((t - (long long)t) * 1e9)}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  void wait_until(const std::function<bool()>& cond) {
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
      ASSERT_LT(std::chrono::steady_clock::now(), end) << "timed out";
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

// The pool's timing with these limits, the rest as by default.
PoolTiming timing(double parse_s, double idle_s = PoolTiming{}.idle_s) {
  PoolTiming t;
  t.parse_s = parse_s;
  t.idle_s = idle_s;
  return t;
}

// Worker processes go through the crash-injecting stand-in for the scope of one test.
struct CrashingWorkers {
  CrashingWorkers() {
    setenv("QLM_REAL_WORKER", test::binary_path().c_str(), 1);
    set_worker_exe(test::source_dir() / "tests/support/crashing_worker.py");
  }
  ~CrashingWorkers() { set_worker_exe(test::binary_path()); }
};

}  // namespace

TEST(Indexing, ScanRules) {
  Tree r;
  r.put("a.txt");
  r.put("Sub/Node_Modules/x.txt");
  r.put("sub/node_modules.txt");
  r.put(".cache/c.txt");
  r.put(".notes.txt");
  r.put("~$report.docx");
  r.put(".git/config.txt");
  r.put("Makefile");
  r.put("deep/er/still.md");
  fs::create_directory_symlink(r.root / "deep", r.root / "linked");
  fs::create_symlink(r.root / "a.txt", r.root / "alias.txt");
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt", "alias.txt", "deep/er/still.md",
                                                "sub/node_modules.txt"}));
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["total"], 4);
  EXPECT_EQ(st["done"], 4);
  EXPECT_EQ(st["added"], 4);
  EXPECT_EQ(st["current"], "");
  EXPECT_GE(st["finished"].get<double>(), st["started"].get<double>());

  r.ix.set_settings({{"skip_hidden", false}});
  r.ix.run();
  auto rels = r.rels();
  EXPECT_EQ(rels.size(), 7u);  // the three hidden ones join; .git stays excluded
  EXPECT_EQ(std::count(rels.begin(), rels.end(), ".git/config.txt"), 0);
  EXPECT_EQ(r.ix.status_json()["added"], 3);
}

TEST(Indexing, OnlyRegularFilesAreListed) {
  Tree r;
  r.put("a.txt");
  ASSERT_EQ(mkfifo((r.root / "stuck.txt").c_str(), 0600), 0);
  fs::create_symlink(r.root / "stuck.txt", r.root / "to-pipe.txt");
  fs::create_symlink("/dev/null", r.root / "null.txt");
  fs::create_symlink("/dev/zero", r.root / "zero.log");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string sock_path = (r.root / "sock.txt").string();
  ASSERT_LT(sock_path.size(), sizeof at.sun_path);
  sock_path.copy(at.sun_path, sock_path.size());
  ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  r.ix.add_root(r.root.string());
  r.ix.run();  // reading the pipe would block for ever, /dev/zero would never end
  close(sock);
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt"}));
  EXPECT_EQ(r.ix.status_json()["total"], 1);
}

TEST(Indexing, SizeLimit) {
  Tree r;
  r.put("edge.log", "");
  r.put("over.log", "");
  fs::resize_file(r.root / "edge.log", 314572800);
  fs::resize_file(r.root / "over.log", 314572801);
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"edge.log"}));
  EXPECT_EQ(r.error_of("edge.log"), "Binary file");
}

TEST(Indexing, ChangesRemovalsAndMissingRoots) {
  Tree r;
  r.put("keep.txt", "alpha");
  r.put("touch.txt", "beta");
  r.put("gone.txt", "gamma");
  r.set_mtime("keep.txt", 1700000000.0);
  r.set_mtime("touch.txt", 1700000000.0);
  r.ix.add_root(r.root.string());
  r.ix.run();
  ASSERT_EQ(r.rels().size(), 3u);

  r.set_mtime("keep.txt", 1700000000.5);  // within a second: unchanged
  r.set_mtime("touch.txt", 1700000002.0);
  fs::remove(r.root / "gone.txt");
  r.ix.run();
  Json st = r.ix.status_json();
  EXPECT_EQ(st["added"], 1);
  EXPECT_EQ(st["removed"], 1);
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"keep.txt", "touch.txt"}));

  // An unplugged drive: its rows stay; back again, only changed files are extracted.
  fs::rename(r.root, r.tmp / "away");
  r.ix.run();
  EXPECT_EQ(r.rels().size(), 2u);
  EXPECT_EQ(r.ix.status_json()["removed"], 0);
  fs::rename(r.tmp / "away", r.root);
  r.put("new.txt");
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 1);

  r.ix.run(true);  // rebuild: everything again
  EXPECT_EQ(r.ix.status_json()["added"], 3);
}

TEST(Indexing, NestedRootsIndexEachFileOncePerRoot) {
  Tree r;
  r.put("inner/x.txt");
  r.ix.add_root(r.root.string());
  r.ix.add_root((r.root / "inner").string());
  r.ix.run();
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"inner/x.txt", "x.txt"}));
}

TEST(Indexing, CrashedWorkersCostOnlyTheirOwnFile) {
  Tree r;
  CrashingWorkers crashing;
  for (int i = 0; i < 6; ++i) r.put("ok" + std::to_string(i) + ".txt", "healthy words");
  r.put("crash.txt", "never read");
  r.put("flaky.txt", "second time lucky");
  r.ix.add_root(r.root.string());
  r.ix.run();
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["done"], 8);
  EXPECT_EQ(st["errors"], 1);
  EXPECT_EQ(r.rels().size(), 8u);
  EXPECT_EQ(r.error_of("crash.txt"), "Extraction crashed (file may be corrupt)");
  EXPECT_EQ(r.error_of("flaky.txt"), "");
  EXPECT_EQ(r.ix.store().db().rows("SELECT * FROM files WHERE status='ok'").size(), 7u);
}

TEST(Indexing, SingleFileThatAlwaysCrashes) {
  Tree r;
  CrashingWorkers crashing;
  r.put("crash.txt");
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["phase"], "done");
  EXPECT_EQ(r.error_of("crash.txt"), "Extraction crashed (file may be corrupt)");
}

TEST(Indexing, FileThatNeverFinishesIsKilledAtItsLimitAndCountsAsCrashed) {
  Tree r;
  CrashingWorkers crashing;
  for (int i = 0; i < 4; ++i) r.put("ok" + std::to_string(i) + ".txt", "healthy words");
  r.put("stuck.txt", "never answered");
  r.ix.add_root(r.root.string());
  IndexRun run(r.ix.store(), timing(10, 0.2));
  run.run();  // killed at the limit in the first pass and again in the retry
  RunStatus st = run.status();
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.done, 5);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(r.rels().size(), 5u);
  EXPECT_EQ(r.error_of("stuck.txt"), "Extraction crashed (file may be corrupt)");
  EXPECT_EQ(r.ix.store().db().rows("SELECT * FROM files WHERE status='ok'").size(), 4u);
}

TEST(Indexing, FinishedResultsAreCommittedWhileAFileIsStuck) {
  Tree r;
  CrashingWorkers crashing;
  // Fewer than a batch, so only the idle flush can write them before the stuck file ends.
  for (int i = 0; i < 20; ++i) r.put("f" + std::to_string(i) + ".txt", "finished words");
  r.put("stuck.txt", "never answered");
  r.ix.add_root(r.root.string());
  IndexRun run(r.ix.store(), timing(600, 0.2));
  ASSERT_TRUE(run.start());
  // This thread reads through a connection of its own, so the rows it sees are committed.
  r.wait_until([&] { return r.rels().size() == 20; });
  RunStatus st = run.status();
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.phase, "indexing");
  EXPECT_EQ(st.done, 20);
  EXPECT_EQ(st.total, 21);
  EXPECT_EQ(r.error_of("f7.txt"), "");
  run.cancel();
  r.wait_until([&] { return !run.status().running; });
  EXPECT_EQ(run.status().phase, "cancelled");
  EXPECT_EQ(r.rels().size(), 20u);
}

TEST(Indexing, BackgroundRunCancelAndStart) {
  Tree r;
  CrashingWorkers crashing;
  r.put("a.txt");
  r.put("slow.txt", "slow slow slow slow");  // larger: handed out second
  r.ix.add_root(r.root.string());
  ASSERT_TRUE(r.ix.start());
  EXPECT_TRUE(r.ix.status().running) << "in progress from the moment start returns";
  EXPECT_FALSE(r.ix.start()) << "a second start while running";
  r.wait_until([&] { return r.ix.status_json()["done"] == 1; });
  r.ix.cancel();
  r.wait_until([&] { return !r.ix.status().running; });
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "cancelled");
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt"}));

  // The next run picks the unwritten file up.
  ASSERT_TRUE(r.ix.start());
  r.wait_until([&] { return !r.ix.status().running && r.ix.status().phase != "scanning"; });
  r.wait_until([&] { return r.ix.status().phase == "done"; });
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt", "slow.txt"}));
}

TEST(Indexing, RootRemovedDuringRun) {
  Tree r;
  CrashingWorkers crashing;
  r.put("slow.txt");
  r.ix.add_root(r.root.string());
  ASSERT_TRUE(r.ix.start());
  r.wait_until([&] { return r.ix.status().phase == "indexing"; });
  r.ix.remove_root(r.ix.roots()[0]["id"]);
  r.wait_until([&] { return !r.ix.status().running; });
  EXPECT_EQ(r.ix.status().phase, "done");
  EXPECT_TRUE(r.rels().empty());
  EXPECT_TRUE(r.ix.store().db().rows("SELECT * FROM segs").empty());
}

TEST(Indexing, UnreadableRootLosesItsRows) {
  if (geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  Tree r;
  r.put("a.txt");
  r.ix.add_root(r.root.string());
  r.ix.run();
  fs::permissions(r.root, fs::perms::none);
  r.ix.run();
  fs::permissions(r.root, fs::perms::owner_all);
  EXPECT_TRUE(r.rels().empty());
}

}  // namespace qlm

namespace qlm {

TEST(Indexing, WriteFailureEndsRunKeepingCommittedBatches) {
  Tree r;
  // The poison file is the largest, so it is handed out last: after at least 40 - 8 results have
  // arrived, whatever the worker count, and so never in the first batch of 25.
  for (int i = 0; i < 40; ++i) r.put("f" + std::to_string(i) + ".txt", "x");
  r.put("poison.txt", "the largest file, so it lands in the second batch");
  r.ix.add_root(r.root.string());
  r.ix.store().db().exec(
      "CREATE TRIGGER poison BEFORE INSERT ON files WHEN NEW.rel='poison.txt' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  // No partial batch while workers are slow: the batches are exactly those of 25.
  IndexRun run(r.ix.store(), timing(120, 1e6));
  try {
    run.run();
    FAIL() << "the write failure was swallowed";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "disk full");
  }
  Json st = run.status().to_json();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(r.rels().size(), 25u);
  EXPECT_TRUE(run.start()) << "a failed run leaves the index free for the next";
  r.wait_until([&] { return !run.status().running && run.status().phase == "done"; });
}

}  // namespace qlm

namespace qlm {

TEST(Indexing, DamagedAndLockedPdfsBecomeRowsNotCrashes) {
  Tree r;
  for (const char* name :
       {"text.pdf", "truncated.pdf", "scribbled.pdf", "garbage.pdf", "encrypted-user.pdf"})
    fs::copy_file(test::source_dir() / "tests/fixtures/paged" / name, r.root / name);
  r.ix.add_root(r.root.string());
  r.ix.run();
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["done"], 5);
  EXPECT_EQ(r.rels().size(), 5u);
  EXPECT_EQ(r.error_of("encrypted-user.pdf"), "Password protected");
  auto status = [&](const std::string& rel) {
    return std::get<std::string>(
        r.ix.store().db().rows("SELECT status FROM files WHERE rel=?", {rel})[0][0]);
  };
  EXPECT_EQ(status("text.pdf"), "ok");
  EXPECT_EQ(status("encrypted-user.pdf"), "ok");
  EXPECT_EQ(status("garbage.pdf"), "error");
  EXPECT_NE(r.error_of("garbage.pdf").find(": "), std::string::npos) << "{kind}: {message}";
  EXPECT_EQ(
      r.ix.store().db().rows("SELECT * FROM files WHERE error LIKE 'Extraction crashed%'").size(),
      0u);
}

}  // namespace qlm
