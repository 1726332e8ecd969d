/*
 * Runs the indexing run against real files on disk and checks what it leaves behind: the file
 * rows, the status record and the list of skipped files. A test fills a temporary folder, adds it
 * as a root and runs, often changing files or settings in between so that a second run shows what
 * is read again. Runs go through Index, or through an IndexRun made on the same store when a test
 * needs its own time limits; the status must then be read from that object. Background runs are
 * watched by polling. The worker executable is a process-wide setting, so a helper that replaces
 * it must be created after the Tree, whose constructor sets it to the test binary.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <sstream>
#include <thread>

#include "core/index.h"
#include "core/worker_pool.h"
#include "extract/formats.h"
#include "extract/ocr.h"
#include "index_rows.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

// Member order matters: the database and root take their paths from tmp, and tmp is destroyed
// last, after the index has closed. The database lies beside root, not inside it, so a scan never
// meets it.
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
  // Workers finish in no fixed order, so the paths are sorted to make them comparable. The order
  // is by bytes, with capitals before small letters: "Makefile" comes before "a.txt". Paths of
  // several roots are mixed together, each relative to its own root.
  std::vector<std::string> rels() {
    std::vector<std::string> out;
    for (const FileRecord& f : test::file_records(ix)) out.push_back(f.rel);
    std::sort(out.begin(), out.end());
    return out;
  }
  // The stored failure or notice of the file under `rel`; "" for none or no such file.
  std::string error_of(const std::string& rel) {
    for (const FileRecord& f : test::file_records(ix))
      if (f.rel == rel) return f.error.value_or("");
    return "";
  }

  // Splits t into whole seconds and nanoseconds: 1700000000.5 becomes 1700000000 s and 500000000
  // ns. Access and modification time get the same value.
  void set_mtime(const std::string& rel, double t) {
    fs::path p = root / rel;
    timespec ts[2] = {{static_cast<time_t>(t), static_cast<long>((t - (long long)t) * 1e9)},
                      {static_cast<time_t>(t), static_cast<long>((t - (long long)t) * 1e9)}};
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
  }
  // Tests the condition first, then every 20 ms for up to 60 seconds. ASSERT_LT returns only from
  // this helper, so after a timeout the test is marked failed but its remaining lines still run.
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
  // Folder names are excluded whole and without regard to case: Sub/Node_Modules is passed over,
  // while sub/node_modules.txt, a file whose name only begins alike, is listed.
  r.put("Sub/Node_Modules/x.txt");
  r.put("sub/node_modules.txt");
  r.put(".cache/c.txt");
  r.put(".notes.txt");
  r.put("~$report.docx");
  r.put(".git/config.txt");
  r.put("Makefile");
  r.put("deep/er/still.md");
  // A link to a folder is not walked, or still.md would turn up a second time under linked/. A
  // link to a file is listed under the link's own name, as alias.txt shows.
  fs::create_directory_symlink(r.root / "deep", r.root / "linked");
  fs::create_symlink(r.root / "a.txt", r.root / "alias.txt");
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"Makefile", "a.txt", "alias.txt",
                                                "deep/er/still.md", "sub/node_modules.txt"}));
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["total"], 5);
  EXPECT_EQ(st["done"], 5);
  EXPECT_EQ(st["added"], 5);
  EXPECT_EQ(st["failed"], false);
  EXPECT_EQ(st["current"], "");
  EXPECT_GE(st["finished"].get<double>(), st["started"].get<double>());

  r.ix.set_settings({{"skip_hidden", false}});
  r.ix.run();
  auto rels = r.rels();
  EXPECT_EQ(rels.size(), 8u);  // the three hidden ones join; .git stays excluded
  EXPECT_EQ(std::count(rels.begin(), rels.end(), ".git/config.txt"), 0);
  // `added` counts what this run wrote, not the size of the index: the five files already stored
  // are unchanged, so only three of the eight are counted.
  EXPECT_EQ(r.ix.status_json()["added"], 3);
}

TEST(Indexing, OnlyRegularFilesAreListed) {
  Tree r;
  r.put("a.txt");
  // These entries carry names ending in .txt or .log, so only their kind can keep them out, not
  // their type. The links test that the kind is taken from the target.
  ASSERT_EQ(mkfifo((r.root / "stuck.txt").c_str(), 0600), 0);
  fs::create_symlink(r.root / "stuck.txt", r.root / "to-pipe.txt");
  fs::create_symlink("/dev/null", r.root / "null.txt");
  fs::create_symlink("/dev/zero", r.root / "zero.log");
  int sock = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un at{};
  at.sun_family = AF_UNIX;
  const std::string sock_path = (r.root / "sock.txt").string();
  // The comparison is strict because the path needs a closing zero byte within sun_path. The
  // zero-initialised address supplies it, since copy() writes none.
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
  // Growing an empty file makes it sparse, so neither file takes up real space. 314572800 is 300 *
  // 1024 * 1024, and the limit is inclusive: this size is still listed, one byte more is not.
  fs::resize_file(r.root / "edge.log", 314572800);
  fs::resize_file(r.root / "over.log", 314572801);
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"edge.log"}));
  // The file consists of zero bytes. With a listed extension it still gets a row that carries the
  // failure, unlike a binary file of unlisted type, which only appears among the skipped.
  EXPECT_EQ(r.error_of("edge.log"), "Binary file");
  EXPECT_EQ(r.ix.skipped(r.ix.roots()[0]["id"], std::nullopt)["files"],
            Json::parse(R"([{"path": ")" + (r.root / "over.log").string() +
                        R"(", "reason": "too_large"}])"));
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
  // Two seconds later with the same size and text, so the time alone makes the run extract the
  // file again and count it in `added`.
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
  // Renaming the folder keeps the times of the files in it, so keep.txt and touch.txt still match
  // their rows and only new.txt is extracted.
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
  // `done` counts files, not attempts: crash.txt and flaky.txt are each handed out twice, yet the
  // total stays 6 + 2 = 8. Only crash.txt counts as an error, because flaky.txt succeeds in the
  // second pass.
  EXPECT_EQ(st["done"], 8);
  EXPECT_EQ(st["errors"], 1);
  EXPECT_EQ(r.rels().size(), 8u);
  EXPECT_EQ(r.error_of("crash.txt"), "Extraction crashed (file may be corrupt)");
  EXPECT_EQ(r.error_of("flaky.txt"), "");
  EXPECT_EQ(test::count_files(r.ix, [](const FileRecord& f) { return f.status == "ok"; }), 7);
}

// With a single file the first pass brings no result at all; the run must still go on to the
// retry, store the crash text and end as "done".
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
  // Its own IndexRun gives the worker 10 seconds for a file, so the two attempts at stuck.txt take
  // about 20 seconds together. It is declared after the Tree and so destroyed first, as the store
  // must outlive it.
  IndexRun run(r.ix.store(), timing(10, 0.2));
  run.run();  // killed at the limit in the first pass and again in the retry
  RunStatus st = run.status();
  EXPECT_EQ(st.phase, "done");
  EXPECT_EQ(st.done, 5);
  EXPECT_EQ(st.errors, 1);
  EXPECT_EQ(r.rels().size(), 5u);
  EXPECT_EQ(r.error_of("stuck.txt"), "Extraction crashed (file may be corrupt)");
  EXPECT_EQ(test::count_files(r.ix, [](const FileRecord& f) { return f.status == "ok"; }), 4);
}

TEST(Indexing, FinishedResultsAreCommittedWhileAFileIsStuck) {
  Tree r;
  CrashingWorkers crashing;
  // Fewer than a batch, so only the idle flush can write them before the stuck file ends.
  for (int i = 0; i < 20; ++i) r.put("f" + std::to_string(i) + ".txt", "finished words");
  r.put("stuck.txt", "never answered");
  r.ix.add_root(r.root.string());
  // The limit of 600 seconds lies far beyond the 60 that wait_until allows, so the stuck file
  // cannot be given up while the test is watching. The 0.2 seconds of idle time let the partial
  // batch out quickly.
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
  // Cancelling takes back nothing that was committed, and the stuck file gets no row, not even one
  // with the crash text.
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
  // One finished file means a.txt is through and slow.txt is still with a worker, which is the
  // moment to cancel: the index must then hold the first and not the second.
  r.wait_until([&] { return r.ix.status_json()["done"] == 1; });
  r.ix.cancel();
  r.wait_until([&] { return !r.ix.status().running; });
  Json st = r.ix.status_json();
  EXPECT_EQ(st["phase"], "cancelled");
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt"}));

  // The next run picks the unwritten file up.
  ASSERT_TRUE(r.ix.start());
  // start() sets `running` before it returns, so the "cancelled" phase left by the previous run
  // cannot satisfy this wait too early.
  r.wait_until([&] { return !r.ix.status().running && r.ix.status().phase != "scanning"; });
  r.wait_until([&] { return r.ix.status().phase == "done"; });
  EXPECT_EQ(r.rels(), (std::vector<std::string>{"a.txt", "slow.txt"}));
}

// The root goes while slow.txt is still being extracted. The run must end as "done" rather than
// fail, and leave neither a file row nor full-text segments for a root that no longer exists.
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
  EXPECT_EQ(test::row_count(r.ix, "segs"), 0);
}

TEST(Indexing, UnreadableRootLosesItsRows) {
  if (geteuid() == 0) GTEST_SKIP() << "root can list any folder";
  Tree r;
  r.put("a.txt");
  r.ix.add_root(r.root.string());
  r.ix.run();
  // A root that exists but cannot be listed loses its rows, whereas a root that is missing
  // altogether keeps them. The permissions are given back before the check, so that the temporary
  // folder can be removed whatever the outcome.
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
  // The trigger makes the database refuse one particular row; "disk full" is merely the text it
  // raises. A batch is written whole or not at all, so the results that share the second batch
  // with poison.txt are lost with it and exactly 25 rows remain.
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
  EXPECT_EQ(st["phase"], "failed");
  EXPECT_EQ(st["running"], false);
  EXPECT_EQ(st["failed"], true);
  // The status record puts the kind of error before the message, while the exception's what()
  // holds the message alone.
  EXPECT_EQ(st["failure"], "DbError: disk full");
  EXPECT_EQ(r.rels().size(), 25u);
  r.ix.store().db().exec("DROP TRIGGER poison");
  EXPECT_TRUE(run.start()) << "a failed run leaves the index free for the next";
  r.wait_until([&] { return !run.status().running && run.status().phase == "done"; });
  // The 16 files without a row, 41 less the 25 committed, still differ from the index, so an
  // ordinary run without a rebuild writes them.
  EXPECT_EQ(r.rels().size(), 41u) << "the next run picks up what the failed one left";
  EXPECT_EQ(run.status().to_json()["failed"], false);
  EXPECT_EQ(run.status().to_json()["failure"], "");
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
  auto status = [&](const std::string& rel) { return test::file_of(r.ix, rel).status; };
  EXPECT_EQ(status("text.pdf"), "ok");
  // A locked file counts as read: its status is "ok" and the error field holds only a notice. A
  // non-empty error field therefore does not by itself mean that the read failed.
  EXPECT_EQ(status("encrypted-user.pdf"), "ok");
  EXPECT_EQ(status("garbage.pdf"), "error");
  EXPECT_NE(r.error_of("garbage.pdf").find(": "), std::string::npos) << "{kind}: {message}";
  // A damaged PDF must come back as an error reported by a living worker. The crash text would
  // mean that the worker itself was lost.
  EXPECT_EQ(test::count_files(r.ix,
                              [](const FileRecord& f) {
                                return f.error.value_or("").rfind("Extraction crashed", 0) == 0;
                              }),
            0);
}

}  // namespace qlm

namespace qlm {

// Files of any name are indexed by what they hold; whatever the scan leaves out is counted by
// reason and listed.
TEST(Indexing, TextByContentAndSkippedReasons) {
  Tree r;
  r.put("README", "Read me first\n");
  r.put("Makefile", "all:\n\tcc -o x x.c\n");
  r.put("ChangeLog", "2024: caf\xE9 cr\xE8me\n");  // Windows-1252
  r.put("notes.bak", "backup of the notes\n");
  // The length is given because the text contains zero bytes, at which a plain C string would end:
  // two bytes of mark and three characters of two bytes make 8.
  r.put("NOTES", std::string("\xFF\xFEh\0i\0\n\0", 8));  // UTF-16 with its mark
  r.put("blob", std::string("text\0with zero bytes", 20));
  // Plain text inside, yet counted as unsupported: the extension settles it before the content is
  // looked at.
  r.put("pack.gz", "not even read");
  fs::copy_file("/bin/true", r.root / "prog");
  fs::create_symlink(r.root / "nowhere", r.root / "dangling");
  r.put("big.txt", "");
  fs::resize_file(r.root / "big.txt", MAX_SIZE + 1);
  r.put(".hidden", "hidden words");
  r.put(".config/a.txt");
  r.put("node_modules/m.js");
  ASSERT_EQ(mkfifo((r.root / "pipe").c_str(), 0600), 0);
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.rels(),
            (std::vector<std::string>{"ChangeLog", "Makefile", "NOTES", "README", "notes.bak"}));
  std::set<std::string> types;
  for (const FileRecord& f : test::file_records(r.ix)) types.insert(f.type);
  EXPECT_EQ(types.size(), 1u);
  // The query is UTF-8 while the file holds the single byte E8 for the accented letter, so a hit
  // proves that the text was converted when it was read.
  EXPECT_EQ(test::search(r.ix, "crème")["total_files"], 1);
  EXPECT_EQ(r.error_of("ChangeLog"), "");

  const long long id = r.ix.roots()[0]["id"];
  // Unsupported are blob, pack.gz, prog and the pipe. A folder left out counts once, whatever it
  // holds: .hidden and .config make the 2 hidden, node_modules the 1 excluded.
  EXPECT_EQ(r.ix.roots()[0]["skipped"],
            Json::parse(R"({"unsupported": 4, "too_large": 1, "hidden": 2, "excluded": 1,
                            "unreadable": 1})"));
  // The limit of 2 shortens the list but not the total, which still says 4.
  Json unsupported = r.ix.skipped(id, "unsupported", 2);
  EXPECT_EQ(unsupported["total"], 4);
  EXPECT_EQ(unsupported["files"],
            Json::parse(R"([{"path": ")" + (r.root / "blob").string() +
                        R"(", "reason": "unsupported"}, {"path": ")" +
                        (r.root / "pack.gz").string() + R"(", "reason": "unsupported"}])"));
  EXPECT_EQ(r.ix.skipped(id, std::nullopt)["total"], 9);
  EXPECT_EQ(r.ix.skipped(id, "excluded")["files"][0]["path"], (r.root / "node_modules").string());
  // The first round asks for an unknown reason in a known root, the second gives no reason but an
  // unknown root id. Both must be refused as a ValueError.
  for (auto bad : {std::optional<std::string>("nonsense"), std::optional<std::string>()}) {
    try {
      r.ix.skipped(bad ? id : id + 100, bad);
      ADD_FAILURE() << "accepted " << bad.value_or("an unknown root");
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
    }
  }

  // Content decides again when it changes: the binary turns to text, the text to binary.
  r.put("blob", "plain words now");
  // The literal is split after \x7f because the E of ELF would otherwise be read as another
  // hexadecimal digit.
  r.put("README", std::string("\x7f"
                              "ELF\x02\x01\x01\0\0\0",
                              10));
  r.ix.run();
  auto rels = r.rels();
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "blob"), 1);
  EXPECT_EQ(std::count(rels.begin(), rels.end(), "README"), 0);
  EXPECT_EQ(r.ix.status_json()["removed"], 1);
  // Still 4: blob has left the unsupported files and README has joined them.
  EXPECT_EQ(r.ix.roots()[0]["skipped"]["unsupported"], 4);

  // Removing the folder takes its list along.
  r.ix.remove_root(id);
  EXPECT_EQ(test::row_count(r.ix, "skipped"), 0);
}

// A copy of real documentation folders beside files of every sort: what is indexed and what is
// skipped agrees with the `file` program's verdict of text or binary.
TEST(Indexing, DocumentationFolderCopy) {
  Tree r;
  const fs::path docs = "/usr/share/doc";
  int copied = 0;
  for (const char* pkg : {"bash", "coreutils", "make", "git", "libxml2", "tesseract-ocr"}) {
    if (!fs::is_directory(docs / pkg)) continue;
    // Links are copied as links, so those whose target was not copied along dangle here and give
    // the expected count of unreadable entries something to count.
    fs::copy(docs / pkg, r.root / pkg,
             fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    ++copied;
  }
  if (copied < 3) GTEST_SKIP() << "too few documentation folders in " << docs;
  fs::copy_file("/bin/true", r.root / "true");
  r.put("README", "Top-level read-me\n");
  r.put("ChangeLog", "2026-12-17 Release\n");

  // The expectation, made without the program: listed types by extension, other files by `file`.
  std::set<std::string> want_indexed;
  long long want_unsupported = 0, want_unreadable = 0;
  std::vector<std::string> unlisted;
  // By default this iterator does not enter linked folders, which agrees with the scan.
  // is_regular_file() does follow links, so a link to a file is expected in the index.
  for (auto it = fs::recursive_directory_iterator(r.root); it != fs::end(it); ++it) {
    const fs::path& p = it->path();
    const std::string rel = p.lexically_relative(r.root).string();
    if (it->is_symlink() && !fs::exists(p)) {
      ++want_unreadable;
    } else if (it->is_regular_file()) {
      ASSERT_NE(p.filename().string()[0], '.') << "hidden files are beyond this test: " << rel;
      if (file_type(p))
        want_indexed.insert(rel);
      else
        unlisted.push_back(rel);
    }
  }
  ASSERT_FALSE(unlisted.empty());
  // With -b the names are left out and each argument yields one line, in the order given. The
  // verdicts are matched to the paths by position alone, so both loops must go through `unlisted`
  // in the same order.
  std::vector<std::string> argv = {"/usr/bin/file", "-b", "--mime-encoding"};
  for (const auto& rel : unlisted) argv.push_back((r.root / rel).string());
  test::RunResult verdicts = test::run_program(argv);
  ASSERT_EQ(verdicts.status, 0) << verdicts.err;
  std::istringstream lines(verdicts.out);
  for (const auto& rel : unlisted) {
    std::string encoding;
    ASSERT_TRUE(std::getline(lines, encoding));
    if (encoding == "binary")
      ++want_unsupported;
    else
      want_indexed.insert(rel);
  }

  r.ix.add_root(r.root.string());
  r.ix.run();
  auto rels = r.rels();
  EXPECT_EQ(std::set<std::string>(rels.begin(), rels.end()), want_indexed);
  Json skipped = r.ix.roots()[0]["skipped"];
  EXPECT_EQ(skipped["unsupported"], want_unsupported);
  EXPECT_EQ(skipped["unreadable"], want_unreadable);
  EXPECT_EQ(skipped["too_large"], 0);
  EXPECT_GT(want_unsupported, 5) << "compressed changelogs and the program are binary";
  const std::set<std::string> plain = {"README", "ChangeLog", "make/copyright"};
  EXPECT_EQ(test::count_files(
                r.ix, [&](const FileRecord& f) { return plain.count(f.rel) && f.type == "text"; }),
            3);
}

// A read that failed for a passing reason is tried again on the next run; one that failed for
// good waits for the file, the program or the settings to change, or for a retry.
TEST(Indexing, FailedReadsAreTriedAgainWhenTheyMayComeOutDifferently) {
  Tree r;
  CrashingWorkers crashing;
  r.put("vanish.txt", "back again");
  r.put("fine.txt", "fine words");
  fs::copy_file(test::source_dir() / "tests/fixtures/paged/garbage.pdf", r.root / "garbage.pdf");
  r.ix.add_root(r.root.string());
  r.ix.run();
  EXPECT_EQ(r.error_of("vanish.txt").rfind("OSError: Cannot open file", 0), 0u)
      << r.error_of("vanish.txt");
  EXPECT_NE(r.error_of("garbage.pdf"), "");
  EXPECT_EQ(r.ix.status_json()["errors"], 2);

  r.ix.run();  // the file that was away for a moment is read again, the damaged one is not
  EXPECT_EQ(r.ix.status_json()["added"], 1);
  EXPECT_EQ(r.error_of("vanish.txt"), "");
  EXPECT_EQ(test::search(r.ix, "back")["total_files"], 1);
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 0);

  // Another program: the failed file is read again, once.
  test::TempDir other;
  // A copy under another path changes program_identity() but reads files just as before.
  // garbage.pdf is therefore tried once more, fails again and is stored with the new identity,
  // which is why the run after that adds nothing.
  fs::copy_file(test::binary_path(), other / "quillmere");
  setenv("QLM_REAL_WORKER", (other / "quillmere").c_str(), 1);
  set_worker_exe(other / "quillmere");
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 1);
  EXPECT_EQ(r.ix.status_json()["errors"], 1);
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 0);

  // Asked for: every failed file, or the files named.
  EXPECT_EQ(r.ix.retry(std::nullopt), 1);
  r.wait_until([&] { return r.ix.status().phase == "done"; });
  EXPECT_EQ(r.ix.status_json()["added"], 1);
  const long long fine = test::file_id(r.ix, "fine.txt");
  // A healthy file may be named too and is then read again although nothing about it changed. The
  // unknown id is passed over and not counted.
  EXPECT_EQ(r.ix.retry(std::vector<long long>{fine, 999999}), 1);
  r.wait_until([&] { return r.ix.status().phase == "done"; });
  EXPECT_EQ(r.ix.status_json()["added"], 1);
  // One hit, not two: the second read replaced the old text of the file instead of adding to it.
  EXPECT_EQ(test::search(r.ix, "fine")["total_files"], 1);
}

}  // namespace qlm

namespace qlm {
namespace {

// A scripted OCR engine on the PATH of the workers and as this process's engine: it lists two
// languages, is killed (SIGKILL) on its first recognition, and prints `table` on later ones.
class KilledOnceEngine {
 public:
  explicit KilledOnceEngine(const std::string& table) {
    const std::string d = dir_.path().string();
    test::write_file(dir_ / "out.tsv", table);
    // Each call of the engine is a new process, so the memory of the first recognition is a marker
    // file. It must be created before the script kills itself, or every later call would be killed
    // as well.
    test::write_file(dir_ / "tesseract",
                     "#!/bin/sh\n"
                     "if [ \"$1\" = --list-langs ]; then\n"
                     "  printf 'List of available languages in \"" +
                         d +
                         "/\" (2):\\neng\\ndeu\\n'\n"
                         "  exit 0\n"
                         "fi\n"
                         "if [ ! -e '" +
                         d + "/killed' ]; then touch '" + d +
                         "/killed'; kill -9 $$; fi\n"
                         "cat '" +
                         d + "/out.tsv'\n");
    fs::permissions(dir_ / "tesseract", fs::perms::owner_all);
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // The folder goes in front of the old PATH, so the script is found before any installed
    // engine. This must happen before a run starts workers, as they inherit the environment of
    // that moment.
    setenv("PATH", (d + ":" + old_path_).c_str(), 1);
    _set_tesseract_path(dir_ / "tesseract");
  }
  ~KilledOnceEngine() {
    setenv("PATH", old_path_.c_str(), 1);
    _set_tesseract_path(std::nullopt);
  }

 private:
  test::TempDir dir_;
  std::string old_path_;
};

// Tesseract's table output: the level 1 row describes the page of 1000 by 500 pixels, and the
// level 5 rows hold one word each with its box and confidence.
const std::string TABLE =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_"
    "num\tleft\ttop\twidth\theight\tconf\ttext\n"
    "1\t1\t0\t0\t0\t0\t0\t0\t1000\t500\t-1\t\n"
    "5\t1\t1\t1\t1\t1\t100\t50\t200\t40\t96\tscanned\n"
    "5\t1\t1\t1\t1\t2\t320\t50\t200\t40\t96\twords\n";

}  // namespace

// A killed OCR engine is tried again on the next run; a change of the OCR settings reads again
// the files whose text depends on them, and no others.
TEST(Indexing, KilledOcrAndChangedOcrSettings) {
  Tree r;
  KilledOnceEngine engine(TABLE);
  fs::copy_file(test::source_dir() / "tests/fixtures/paged/words.png", r.root / "words.png");
  // Neither depends on OCR: a change of its settings leaves them be.
  fs::copy_file(test::source_dir() / "tests/fixtures/paged/text.pdf", r.root / "text.pdf");
  r.put("a.txt", "plain text");
  r.ix.add_root(r.root.string());
  r.ix.run();
  // The exit code is the negated signal number: SIGKILL is 9, hence -9.
  EXPECT_EQ(r.error_of("words.png").rfind("OCR failed (exit -9)", 0), 0u)
      << r.error_of("words.png");

  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 1);
  EXPECT_EQ(r.error_of("words.png"), "");
  EXPECT_EQ(test::search(r.ix, "scanned")["total_files"], 1);
  r.ix.run();
  EXPECT_EQ(r.ix.status_json()["added"], 0);

  struct Step {
    Json settings;
    int reread;
  };
  // The settings add up from step to step. The image's ocr_key becomes "on|deu", stays so when the
  // page budget changes, and turns to "off" in the third step. The last step switches off only
  // `prefix`, which is no part of the key, so nothing is read.
  const Step steps[] = {
      {{{"ocr_lang", "deu"}}, 1},
      {{{"ocr_pdf_pages", 5}}, 0},  // images do not depend on the page budget
      {{{"ocr", false}}, 1},
      {{{"prefix", false}, {"ocr", false}}, 0},
  };
  for (const auto& s : steps) {
    r.ix.set_settings(s.settings);
    r.ix.run();
    EXPECT_EQ(r.ix.status_json()["added"], s.reread) << s.settings.dump();
  }
  EXPECT_EQ(r.error_of("words.png"),
            "OCR disabled or tesseract not found - indexed by file name only");

  try {
    // The languages joined by "+" are checked one by one, even though OCR is switched off by now.
    // One unknown name refuses the whole value, so "deu" stays stored.
    r.ix.set_settings({{"ocr_lang", "eng+xyz"}});
    ADD_FAILURE() << "an unknown language was stored";
  } catch (const Error& e) {
    EXPECT_EQ(error_text(e),
              "ValueError: setting ocr_lang: unknown language 'xyz'; the OCR "
              "program has: eng, deu");
  }
  EXPECT_EQ(r.ix.settings()["ocr_lang"], "deu");
  r.ix.set_settings({{"ocr_lang", "eng+deu"}});
  EXPECT_EQ(r.ix.settings()["ocr_lang"], "eng+deu");
}

// A run that fills the disk says so, and the next one, with room again, completes the index.
TEST(Indexing, FullDiskFailsTheRunAndTheNextContinues) {
  test::TempDir tmp;
  const fs::path disk = tmp / "disk";
  fs::create_directories(disk);
  if (geteuid() != 0 || mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=400k") != 0)
    GTEST_SKIP() << "cannot mount a small tmpfs here (it needs root): " << strerror(errno);
  // Declared after tmp and before the index, so at the end the index closes first, then the disk
  // is unmounted, and only then is the temporary folder deleted. MNT_DETACH lets the unmount
  // succeed even while something still holds a file open.
  struct Unmount {
    fs::path at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{disk};
  set_worker_exe(test::binary_path());
  // The documents lie outside the small disk, so only the database can fill it.
  const fs::path root = tmp / "root";
  const int FILES = 200;
  for (int i = 0; i < FILES; ++i) {
    std::string text;
    // No word occurs twice, since w stays below the step of 1000: file 0 has w0 to w399, file 199
    // has w199000 to w199399. The 80000 different words make the index outgrow 400 KiB.
    for (int w = 0; w < 400; ++w) text += "w" + std::to_string(i * 1000 + w) + " ";
    test::write_file(root / ("f" + std::to_string(i) + ".txt"), text);
  }
  Index ix(disk / "index.db");
  ix.add_root(root.string());
  auto files = [&] { return test::row_count(ix, "files"); };
  try {
    ix.run();
    FAIL() << "the run filled " << files() << " files into 400 KiB without a failure";
  } catch (const DbError& e) {
    EXPECT_EQ(std::string(e.what()), "database or disk is full");
  }
  Json st = ix.status_json();
  EXPECT_EQ(st["phase"], "failed");
  EXPECT_EQ(st["failed"], true);
  EXPECT_EQ(st["failure"], "DbError: database or disk is full");
  EXPECT_LT(files(), FILES);

  // A remount raises the size limit and keeps the contents, so the open database goes on with the
  // rows committed before the failure.
  ASSERT_EQ(mount("tmpfs", disk.c_str(), "tmpfs", MS_REMOUNT, "size=64m"), 0) << strerror(errno);
  ix.run();
  EXPECT_EQ(ix.status_json()["phase"], "done");
  EXPECT_EQ(ix.status_json()["failed"], false);
  EXPECT_EQ(files(), FILES);
  EXPECT_EQ(test::search(ix, "w199399")["total_files"], 1);  // the last word of the last file
  // This is a command to SQLite's full-text index, not a row. It raises an error, and so fails the
  // test, if the index was left inconsistent by the interrupted writes.
  ix.store().db().exec("INSERT INTO segs(segs) VALUES('integrity-check')");
}

}  // namespace qlm
