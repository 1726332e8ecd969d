// Helper processes of the real binary die with whoever started them: the OCR engine with the
// extraction worker that runs it, and workers and engine with the application.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <sstream>

#include "app_process.h"
#include "http_client.h"

namespace qlm::test {
namespace {

// The process's parent and whether it still runs (a zombie has ended).
struct ProcInfo {
  bool alive = false;
  pid_t parent = 0;
};

ProcInfo proc_info(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return {};
  // "pid (comm) state ppid ...": the name may hold blanks and brackets; the last ')' ends it.
  std::istringstream rest(stat.substr(stat.rfind(')') + 2));
  char state = 0;
  long ppid = 0;
  rest >> state >> ppid;
  return {state != 'Z' && state != 'X', static_cast<pid_t>(ppid)};
}

// A fake OCR engine that records its process id (one file each) and then waits for ever.
struct WaitingEngine {
  TempDir bin;
  fs::path pids = bin / "pids";
  WaitingEngine() {
    fs::create_directories(pids);
    write_file(bin / "tesseract", "#!/bin/sh\ntouch '" + pids.string() + "'/$$\nexec sleep 600\n");
    fs::permissions(bin / "tesseract", fs::perms::owner_all);
  }
  std::vector<pid_t> started() const {
    std::vector<pid_t> out;
    for (auto& e : fs::directory_iterator(pids)) out.push_back(std::stoi(e.path().filename()));
    return out;
  }
};

TEST(HelperLifetime, TheEngineDiesWithItsWorkerAndBothWithTheApplication) {
  WaitingEngine engine;
  TempDir tmp;
  fs::create_directories(tmp / "docs");
  fs::copy_file(source_dir() / "tests/fixtures/paged/words.png", tmp / "docs/words.png");
  AppProcess app(tmp / "data", {"--no-browser", "--port", std::to_string(some_free_port())},
                 {{"PATH", engine.bin.path().string() + ":/usr/bin:/bin"}});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  auto add = http(app.port(), "POST", "/api/roots/add", {{"X-Token", app.token()}},
                  R"({"path": ")" + (tmp / "docs").string() + R"("})");
  ASSERT_TRUE(add && add->status == 200);

  // A worker runs the engine on the image; the worker is killed.
  ASSERT_TRUE(eventually([&] { return engine.started().size() == 1; }));
  const pid_t first = engine.started()[0];
  const pid_t worker = proc_info(first).parent;
  ASSERT_EQ(proc_info(worker).parent, app.pid());
  ::kill(worker, SIGKILL);
  EXPECT_TRUE(eventually([&] { return !proc_info(first).alive; }))
      << "the engine outlived its worker";

  // The file is tried again by a new worker; then the application itself is killed.
  ASSERT_TRUE(eventually([&] { return engine.started().size() == 2; }));
  pid_t second = 0;
  for (pid_t p : engine.started())
    if (p != first) second = p;
  const pid_t worker2 = proc_info(second).parent;
  ASSERT_EQ(proc_info(worker2).parent, app.pid());
  app.signal(SIGKILL);
  EXPECT_TRUE(eventually([&] { return !proc_info(worker2).alive; }))
      << "the worker outlived the application";
  EXPECT_TRUE(eventually([&] { return !proc_info(second).alive; }))
      << "the engine outlived the application";
}

}  // namespace
}  // namespace qlm::test
