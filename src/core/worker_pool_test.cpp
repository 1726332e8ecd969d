#include "core/worker_pool.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <cstdlib>
#include <map>

#include "app_process.h"
#include "extract/options.h"
#include "test_support.h"
#include "util/process.h"

namespace qlm {
namespace fs = std::filesystem;
namespace {

// The pool's time, moved by the test. Standing still, wait() waits for the pipes in short real
// slices and time never reaches a deadline; flowing, it only looks at the pipes and, when none is
// ready, jumps to the moment the pool waits for.
struct DrivenClock : PoolClock {
  time_point t{};
  bool flowing = false;
  time_point now() override { return t; }
  int wait(time_point until, const std::function<int(int ms)>& look) override {
    int n = look(flowing ? 0 : 50);
    if (n == 0 && flowing) t = std::max(t, until);
    return n;
  }
};

// Jobs go through the stand-in that hangs on "stuck" files, for the scope of one test.
struct StandInWorkers {
  StandInWorkers() {
    setenv("QLM_REAL_WORKER", test::binary_path().c_str(), 1);
    set_worker_exe(test::source_dir() / "tests/support/crashing_worker.py");
  }
  ~StandInWorkers() { set_worker_exe(test::binary_path()); }
};

// The pool's timing with these limits, the rest as by default.
PoolTiming timing(double parse_s, double idle_s = PoolTiming{}.idle_s) {
  PoolTiming t;
  t.parse_s = parse_s;
  t.idle_s = idle_s;
  return t;
}

Options no_ocr() {
  Options o;
  o.ocr = false;
  return o;
}

// Every event but the idle ones, by tag; `idle` counts those.
std::map<size_t, WorkerPool::Event> drain(WorkerPool& pool, int* idle = nullptr) {
  std::map<size_t, WorkerPool::Event> out;
  while (auto ev = pool.next()) {
    if (ev->idle) {
      if (idle) ++*idle;
      continue;
    }
    out[ev->tag] = std::move(*ev);
  }
  return out;
}

std::string first_text(const WorkerPool::Event& ev) {
  return ev.result.texts.empty() ? "" : ev.result.texts[0];
}

}  // namespace

TEST(WorkerPool, TimeLimitFollowsTheOcrBudget) {
  struct Case {
    const char* path;
    bool ocr, engine;
    int pages;
    double limit;
  };
  // 10 s for the parse, 100 s per engine run.
  constexpr Case CASES[] = {
      {"a.txt", true, true, 30, 10},
      {"deep/page.html", true, true, 30, 10},
      {"report.docx", true, true, 30, 10},
      {"scan.pdf", true, true, 30, 10 + 30 * 100},
      {"SCAN.PDF", true, true, 7, 10 + 7 * 100},
      {"book.epub", true, true, 3, 10 + 3 * 100},
      {"comic.cbz", true, true, 3, 10 + 3 * 100},
      {"scan.pdf", true, true, 0, 10},
      {"scan.pdf", false, true, 30, 10},
      {"scan.pdf", true, false, 30, 10},
      {"photo.png", true, true, 30, 10 + 2 * 100},  // an image ignores the page budget
      {"photo.JPG", true, true, 0, 10 + 2 * 100},
      {"photo.png", false, true, 30, 10},
      {"photo.png", true, false, 30, 10},
  };
  PoolTiming tight = timing(10);
  tight.ocr_run_s = 100;
  for (const Case& c : CASES) {
    Options o;
    o.ocr = c.ocr;
    o.ocr_pdf_pages = c.pages;
    EXPECT_EQ(job_time_limit(c.path, o, c.engine, tight), c.limit)
        << c.path << " ocr=" << c.ocr << " engine=" << c.engine << " pages=" << c.pages;
  }
  // By default a page may take as long as the engine is allowed to run on it.
  Options o;
  EXPECT_EQ(job_time_limit("scan.pdf", o, true, {}), 120 + 30 * OCR_TIMEOUT_S);
}

TEST(WorkerPool, JobPastItsLimitIsKilledAndComesBackAsACrash) {
  StandInWorkers stand_in;
  test::TempDir tmp;
  test::write_file(tmp / "stuck.txt", "never answered");
  for (int i = 0; i < 3; ++i) test::write_file(tmp / ("ok" + std::to_string(i) + ".txt"), "word");
  DrivenClock clock;
  const auto t0 = clock.now();
  WorkerPool pool(2, no_ocr(), timing(10, 0.2), clock);
  pool.submit(0, (tmp / "stuck.txt").string());
  for (size_t i = 1; i <= 3; ++i)
    pool.submit(i, (tmp / ("ok" + std::to_string(i - 1) + ".txt")).string());

  // While no time passes, the other files are answered by the second worker, however slowly.
  for (int k = 0; k < 3; ++k) {
    auto ev = pool.next();
    ASSERT_TRUE(ev);
    ASSERT_FALSE(ev->idle || ev->crashed) << ev->tag;
    EXPECT_NE(ev->tag, 0u);
    EXPECT_EQ(ev->result.error, std::nullopt) << ev->tag;
    EXPECT_EQ(first_text(*ev), "word") << ev->tag;
  }
  EXPECT_EQ(pool.outstanding(), 1u);

  // Then time runs: idle events until the stuck job's limit, where it comes back as a crash.
  clock.flowing = true;
  int idle = 0;
  auto events = drain(pool, &idle);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].crashed);
  EXPECT_EQ(clock.now() - t0, std::chrono::seconds(10)) << "killed at its limit, not before";
  EXPECT_GE(idle, 10 / 0.2 - 1);
  EXPECT_EQ(pool.outstanding(), 0u);

  // The pool goes on with a fresh worker in place of the killed one.
  clock.flowing = false;
  pool.submit(9, (tmp / "ok0.txt").string());
  auto again = drain(pool);
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(first_text(again[9]), "word");
}

TEST(WorkerPool, IdleEventsWhileAJobRunsOn) {
  StandInWorkers stand_in;
  test::TempDir tmp;
  test::write_file(tmp / "stuck.txt", "never answered");
  DrivenClock clock;
  clock.flowing = true;
  const auto t0 = clock.now();
  WorkerPool pool(1, no_ocr(), timing(600, 1.5), clock);
  pool.submit(7, (tmp / "stuck.txt").string());
  for (int i = 1; i <= 2; ++i) {
    auto ev = pool.next();
    ASSERT_TRUE(ev);
    EXPECT_TRUE(ev->idle);
    EXPECT_FALSE(ev->crashed);
    EXPECT_EQ(clock.now() - t0, std::chrono::milliseconds(1500 * i));
    EXPECT_EQ(pool.outstanding(), 1u) << "the job is still held";
  }
  // Destruction kills the stuck worker: this test ends.
}

TEST(WorkerPool, WorkersRefusePipesAndDevicesWithoutOpeningThem) {
  set_worker_exe(test::binary_path());
  test::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "stuck.txt").c_str(), 0600), 0);
  // In a worker, standard input is the job pipe itself.
  fs::create_symlink("/dev/stdin", tmp / "a.txt");
  fs::create_symlink(tmp / "stuck.txt", tmp / "to-pipe.txt");
  const std::vector<fs::path> paths{tmp / "stuck.txt", tmp / "a.txt", tmp / "to-pipe.txt",
                                    "/dev/zero", tmp.path()};
  // Opening any of them would block or read without end; the limit ends such a job as a crash.
  WorkerPool pool(1, no_ocr(), timing(60));
  for (size_t i = 0; i < paths.size(); ++i) pool.submit(i, paths[i].string());
  auto events = drain(pool);
  ASSERT_EQ(events.size(), paths.size());
  for (size_t i = 0; i < paths.size(); ++i) {
    EXPECT_FALSE(events[i].crashed) << paths[i];
    EXPECT_EQ(events[i].result.error, "OSError: Not a regular file: " + paths[i].string())
        << paths[i];
  }
}

TEST(WorkerPool, WorkerRunsUnderTheAddressSpaceLimit) {
  if (WORKER_ADDRESS_SPACE == 0) GTEST_SKIP() << "sanitizer build: no limit";
  SpawnOptions so;
  so.search_path = false;
  so.in = so.out = Stdio::pipe;
  Child worker({test::binary_path().string(), WORKER_FLAG, std::to_string(getpid())}, so);
  // The limit is in place before the worker waits for its first job.
  const std::string want = "Max address space         " + std::to_string(WORKER_ADDRESS_SPACE);
  bool limited = test::eventually([&] {
    return test::read_file("/proc/" + std::to_string(worker.pid()) + "/limits").find(want) !=
           std::string::npos;
  });
  EXPECT_TRUE(limited) << test::read_file("/proc/" + std::to_string(worker.pid()) + "/limits");
  worker.close_in();
  EXPECT_EQ(worker.wait_for(60), 0) << "end of jobs ends the worker";
}

TEST(WorkerPool, WorkerWhoseParentIsAlreadyGoneLeaves) {
  SpawnOptions so;
  so.search_path = false;
  so.in = so.out = Stdio::pipe;
  // Started by us, but told another process started it: as if that one had ended and the worker
  // had been handed to another parent before it could ask to die with it. Its input stays open.
  Child worker({test::binary_path().string(), WORKER_FLAG, std::to_string(getppid())}, so);
  EXPECT_EQ(worker.wait_for(60), 0);
}

}  // namespace qlm

namespace qlm {

// A failure to open the file may pass by itself and is marked so; a file that opens but cannot
// be parsed is not.
TEST(WorkerPool, FailuresThatMayPassAreMarked) {
  set_worker_exe(test::binary_path());
  test::TempDir tmp;
  test::write_file(tmp / "garbage.pdf", "not a document at all");
  test::write_file(tmp / "broken.docx", "not a zip archive");
  struct Case {
    fs::path path;
    bool transient;
  };
  const Case cases[] = {
      {tmp / "missing.txt", true},   // the text reader's open error
      {tmp / "missing.pdf", true},   // the document library's
      {tmp / "missing.docx", true},  // the ZIP reader's
      {tmp / "garbage.pdf", false}, {tmp / "broken.docx", false},
  };
  WorkerPool pool(1, Options{}, {});
  for (size_t i = 0; i < std::size(cases); ++i) pool.submit(i, cases[i].path.string());
  size_t seen = 0;
  while (auto ev = pool.next()) {
    if (ev->idle) continue;
    ++seen;
    const Case& c = cases[ev->tag];
    ASSERT_TRUE(ev->result.error) << c.path;
    EXPECT_EQ(ev->result.transient, c.transient) << c.path << ": " << *ev->result.error;
  }
  EXPECT_EQ(seen, std::size(cases));
}

}  // namespace qlm
