// Files that could stall a run, and workers that could outlive the application, with the real
// binary: pipes and devices among the documents, a worker busy for minutes when the application
// is killed or quits.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <optional>

#include "app_process.h"
#include "core/index.h"
#include "core/worker_pool.h"
#include "http_client.h"
#include "processes.h"

namespace qlm::test {
namespace {

TEST(RunawayFiles, SelftestPassesOverPipesAndDevices) {
  TempDir tmp;
  const fs::path docs = tmp / "docs";
  for (int i = 0; i < 20; ++i)
    write_file(docs / ("note" + std::to_string(i) + ".txt"), "harbour note " + std::to_string(i));
  ASSERT_EQ(mkfifo((docs / "stuck.txt").c_str(), 0600), 0);  // nobody ever writes to it
  fs::create_symlink("/dev/stdin", docs / "a.txt");
  const fs::path out = tmp / "out.json";

  auto r = run_binary(
      {"--selftest", docs.string(), "--query", "harbour", "--selftest-out", out.string()},
      {{"QLM_DATA", (tmp / "data").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  Json summary = parse_json(read_file(out));
  EXPECT_EQ(summary["files"], 20);
  EXPECT_EQ(summary["by_type"], (Json{{"text", 20}}));
  EXPECT_EQ(summary["indexed"], 20);
  EXPECT_EQ(summary["errors"], 0);
  Index ix(tmp / "data/index.db");
  EXPECT_TRUE(
      ix.store().db().rows("SELECT rel FROM files WHERE rel IN ('stuck.txt', 'a.txt')").empty());
}

// The application serving, with an indexing run whose only file keeps its worker busy for
// minutes: 300,000 open elements, each end tag of an element that is not among them looked for
// through all of them, take the HTML parser that long.
class BusyWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path docs = tmp_ / "docs";
    const int depth = 300000;
    std::string html = "<html><body>";
    for (int i = 0; i < depth; ++i) html += "<b>";
    html += "deep";
    for (int i = 0; i < depth; ++i) html += "</div>";
    write_file(docs / "deep.html", html + "</body></html>");
    fs::create_directories(data());
    fs::permissions(data(), fs::perms::owner_all, fs::perm_options::replace);
    Index(data() / "index.db").add_root(docs.string());  // the run starts with the application

    app_.emplace(data(), std::vector<std::string>{"--no-browser", "--port",
                                                  std::to_string(some_free_port())});
    ASSERT_TRUE(app_->wait_serving()) << app_->log();
    ASSERT_TRUE(eventually([&] {
      workers_ = children_with_arg(app_->pid(), WORKER_FLAG);
      return !workers_.empty();
    })) << app_->log();
    // Well into the file: a second of processor time is far past the worker's start-up (where it
    // would still notice a lost parent by itself), and far from the parse's end.
    for (const auto& w : workers_)
      ASSERT_TRUE(eventually([&] {
        auto st = proc_stat(w.pid);
        return st && st->cpu_s >= 1.0;
      }));
    // Still on the file, so only the end of the application can end the worker now.
    auto status = http(app_->port(), "GET", "/api/status", auth());
    ASSERT_TRUE(status);
    Json run = parse_json(status->body)["status"];
    ASSERT_EQ(run["running"], true) << status->body;
    ASSERT_EQ(run["done"], 0) << status->body;
  }

  void TearDown() override {
    // A worker that outlived a failed test is ended here, not left running for minutes.
    for (const auto& w : workers_)
      if (!has_ended(w)) ::kill(w.pid, SIGKILL);
  }

  fs::path data() const { return tmp_ / "data"; }
  std::vector<std::pair<std::string, std::string>> auth() const {
    return {{"X-Token", app_->token()}};
  }
  void expect_workers_end() {
    for (const auto& w : workers_)
      EXPECT_TRUE(eventually([&] { return has_ended(w); }))
          << "worker " << w.pid << " outlived the application";
  }

  TempDir tmp_;
  std::optional<AppProcess> app_;
  std::vector<SeenProcess> workers_;
};

TEST_F(BusyWorker, EndsWhenTheApplicationIsKilled) {
  ASSERT_EQ(::kill(app_->pid(), SIGKILL), 0);
  EXPECT_EQ(app_->wait_exit(60), -SIGKILL);
  expect_workers_end();
}

TEST_F(BusyWorker, EndsWhenTheApplicationQuits) {
  auto r = http(app_->port(), "POST", "/api/quit", auth(), "{}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(app_->wait_exit(60), 0);
  expect_workers_end();
}

}  // namespace
}  // namespace qlm::test
