// The real application killed at random moments of indexing runs: the index stays sound, every
// committed file stays searchable, and the next run completes.
#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <random>
#include <string>
#include <thread>

#include "app_process.h"
#include "core/db.h"
#include "core/index.h"
#include "http_client.h"
#include "index_rows.h"

namespace qlm::test {
namespace {

constexpr int FILES = 300;

std::string _word(int i) { return "uniq" + std::to_string(i) + "word"; }

// Checks the index a killed process left: both integrity checks, contiguous segment ranges, and
// every file row found by its own word. Returns how many files it holds.
size_t _check_index(const fs::path& db) {
  Index ix(db);
  Db& d = ix.store().db();
  Stmt ok(d, "PRAGMA integrity_check");
  EXPECT_TRUE(ok.step() && ok.text(0) == "ok");
  EXPECT_NO_THROW(d.exec("INSERT INTO segs(segs) VALUES('integrity-check')"));
  const std::vector<long long> ids = file_ids(ix);
  for (long long id : ids) {
    const FileRecord f = *ix.store().file_record(id);
    // Its segments fill its range and nothing else does.
    long long next = f.seg_lo.value_or(-1);
    for (const SegRow& s : segs_of(ix, id)) EXPECT_EQ(s.rowid, next++) << f.rel;
    EXPECT_EQ(next - 1, f.seg_hi.value_or(-1)) << f.rel;
    int n = std::stoi(f.rel.substr(f.rel.find('f') + 1));
    Json found = test::search(ix, _word(n));
    EXPECT_EQ(found["total_files"], 1) << f.rel;
    if (found["total_files"] == 1) {
      EXPECT_EQ(found["results"][0]["id"], id) << f.rel;
    }
  }
  return ids.size();
}

TEST(Crash, KilledAtRandomMomentsTheIndexStaysSoundAndComplete) {
  TempDir tmp;
  const fs::path docs = tmp / "docs", data = tmp / "data";
  std::mt19937 rng(20261216);
  for (int i = 0; i < FILES; ++i) {
    std::string body;
    for (int k = 0; k < 1 + static_cast<int>(rng() % 200); ++k)
      body += "river harbour market town\n";
    write_file(docs / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"),
               body + _word(i) + "\n");
  }
  for (int round = 0; round < 8; ++round) {
    AppProcess app(data, {"--no-browser", "--port", std::to_string(some_free_port())});
    ASSERT_TRUE(app.wait_serving()) << app.log();
    const std::vector<std::pair<std::string, std::string>> auth{{"X-Token", app.token()}};
    // In one round the test holds the database's write lock from before the run starts, so the
    // run is certainly still going (waiting to write its first rows) when it is killed, however
    // fast the machine. The other rounds kill at a random moment, which may fall after the run.
    std::optional<Db> holder;
    if (round == 2) {
      holder.emplace((data / "index.db").string());
      holder->exec("BEGIN IMMEDIATE");
    }
    if (round == 0) {
      auto r = http(app.port(), "POST", "/api/roots/add", auth,
                    R"({"path": ")" + docs.string() + R"("})");
      ASSERT_TRUE(r && r->status == 200);
    } else {
      // A rebuild rewrites every row, so each round has writes to interrupt.
      auto r = http(app.port(), "POST", "/api/index", auth, R"({"rebuild": true})");
      ASSERT_TRUE(r && r->status == 200);
    }
    if (holder) {
      auto st = http(app.port(), "GET", "/api/status", auth);
      ASSERT_TRUE(st);
      EXPECT_EQ(parse_json(st->body)["status"]["running"], true) << st->body;
    } else {
      // A random moment of the run: once it has finished a random number of files (scanning
      // included when that number is 0), or whenever it ends.
      const long long at = static_cast<long long>(rng() % FILES);
      eventually([&] {
        auto st = http(app.port(), "GET", "/api/status", auth);
        if (!st) return false;
        Json s = parse_json(st->body)["status"];
        return s["running"] == false || s["done"].get<long long>() >= at;
      });
    }
    app.signal(SIGKILL);
    ASSERT_EQ(app.wait_exit(HANG_GUARD_S), -SIGKILL);
    if (holder) holder->exec("ROLLBACK");
    holder.reset();
    _check_index(data / "index.db");
  }

  // The next run completes and leaves every file indexed.
  AppProcess app(data, {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  const std::vector<std::pair<std::string, std::string>> auth{{"X-Token", app.token()}};
  ASSERT_TRUE(http(app.port(), "POST", "/api/index", auth, "{}"));
  ASSERT_TRUE(eventually([&] {
    auto st = http(app.port(), "GET", "/api/status", auth);
    if (!st) return false;
    Json s = parse_json(st->body)["status"];
    return s["running"] == false && s["phase"] == "done";
  }));
  app.signal(SIGKILL);
  app.wait_exit(HANG_GUARD_S);
  EXPECT_EQ(_check_index(data / "index.db"), static_cast<size_t>(FILES));
}

}  // namespace
}  // namespace qlm::test
