// Load run for the local server: many concurrent keep-alive clients on /api/search and
// /api/status while an indexing run writes, against an idle reference measured in the same run.
// Prints requests per second, latency percentiles, errors, and the ratio of search latency under
// load to idle (target: at most 3x, zero errors). Loopback only; every loop is bounded by time.
//
//   ninja -C build bench_load && build/bench/bench_load [--clients 32] [--seconds 5] [--files 3000]
//                                                 [--binary build/quillmere]
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/process.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using qlm::Json;
using qlm::test::HttpConn;
using qlm::test::raw_request;

namespace {

struct Options {
  int clients = 32;
  double seconds = 5;
  int files = 3000;
  fs::path binary;
};

// make_corpus picks with a literal `% 20`, so the table and that number must change together. The
// search target in main asks for "river" and "boat", which have to stay in the list for the query
// to find files.
const char* WORDS[] = {"river",   "boat",    "winter",  "harbour", "lantern", "meadow",  "copper",
                       "signal",  "orchard", "granite", "velvet",  "thunder", "compass", "saffron",
                       "glacier", "ember",   "willow",  "falcon",  "quarry",  "tide"};

// A folder of text files with a deterministic mix of words, so the indexing run has work.
void make_corpus(const fs::path& dir, int files) {
  // The fixed seed gives the same files for the same count on each run, as long as the order of
  // the draws below (length first, then the words) is kept.
  std::mt19937 rng(42);
  fs::create_directories(dir);
  for (int i = 0; i < files; ++i) {
    std::ofstream out(dir / ("doc" + std::to_string(i) + ".txt"));
    // Between 200 and 999 words a file.
    int words = 200 + static_cast<int>(rng() % 800);
    // Twelve words a line: w = 11, 23, 35 and so on are followed by a newline, the others by a
    // space.
    for (int w = 0; w < words; ++w) out << WORDS[rng() % 20] << (w % 12 == 11 ? "\n" : " ");
  }
}

struct Server {
  qlm::Child child;
  int port = 0;
  std::string token;
};

// The server with its own data folder and none of our QLM_ settings, its console on the null
// device.
Server start_server(const fs::path& binary, const fs::path& data) {
  qlm::SpawnOptions so;
  so.search_path = false;
  so.unset_env = {"QLM_*"};
  // The wait below looks for running.json in this same folder, so the server has to receive this
  // value.
  so.env = {{"QLM_DATA", data.string()}};
  so.in = so.out = so.err = qlm::Stdio::null;
  Server c{qlm::Child({binary.string(), "--no-browser"}, so), 0, ""};
  auto end = Clock::now() + std::chrono::seconds(20);
  while (Clock::now() < end) {
    // Opened afresh in each round, since the file may not exist yet or be half written. Whatever
    // parsing or converting throws ends in the empty catch, and the next round tries again after
    // the sleep.
    std::ifstream in(data / "running.json");
    std::stringstream ss;
    ss << in.rdbuf();
    try {
      Json j = qlm::parse_json(ss.str());
      // Port and token are taken only from a file that names the process just started.
      if (j["pid"] == c.child.pid()) {
        c.port = j["port"];
        c.token = j["token"];
        return c;
      }
    } catch (...) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("the server did not start");
}

// Each client thread fills its own Stats, so no lock is needed; run_phase merges them after the
// joins.
struct Stats {
  // Latency of each answer read, whatever its status; a failure adds no sample.
  std::vector<double> ms;
  long errors = 0;                    // answers other than 200
  long failures = 0;                  // broken connections, time-outs
  std::map<std::string, long> texts;  // error texts seen
};

// Sorts `v` in place and picks by rank without interpolation. With ten samples, p = 50 gives index
// 5, the sixth smallest; p = 100 gives 10, which the min brings back to 9, the maximum. No samples
// give 0.
double pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = std::min(v.size() - 1, static_cast<size_t>(p / 100.0 * static_cast<double>(v.size())));
  return v[i];
}

// One keep-alive client sending `target` until the deadline.
void client(int port, const std::string& token, const std::string& target, Clock::time_point end,
            Stats& stats) {
  std::unique_ptr<HttpConn> conn;
  std::string req = raw_request(port, "GET", target, {{"X-Token", token}});
  // A client sends its next request only after the last answer, so slower answers also lower the
  // request rate. The deadline is checked between requests: one already sent is still waited for,
  // and the phase can run a little longer than asked.
  while (Clock::now() < end) {
    try {
      // Connecting happens inside the try, so a refused connection counts as a failure, and before
      // t0, so latency leaves out the connection's setup.
      if (!conn) conn = std::make_unique<HttpConn>(port);
      auto t0 = Clock::now();
      if (!conn->send(req)) throw std::runtime_error("send failed");
      auto r = conn->read_response(10000);
      if (!r) throw std::runtime_error("no answer");
      stats.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (r->status != 200) {
        ++stats.errors;
        // The body is cut to 120 bytes to keep the report lines short and let similar answers
        // share a count.
        ++stats.texts[std::to_string(r->status) + " " + r->body.substr(0, 120)];
      }
    } catch (const std::exception& e) {
      ++stats.failures;
      ++stats.texts[e.what()];
      // A late answer on the old connection could be taken for the reply to the next request, so
      // the next pass connects anew.
      conn.reset();
    }
  }
}

void report(const char* name, Stats& s, double seconds) {
  std::printf(
      "  %-18s %8ld req %9.0f req/s  p50 %7.2f  p90 %7.2f  p99 %7.2f  max %8.2f ms  "
      "errors %ld  failures %ld\n",
      name, static_cast<long>(s.ms.size()), static_cast<double>(s.ms.size()) / seconds,
      pct(s.ms, 50), pct(s.ms, 90), pct(s.ms, 99), pct(s.ms, 100), s.errors, s.failures);
  for (auto& [text, n] : s.texts) std::printf("      %ldx %s\n", n, text.c_str());
}

// Client i sends targets[i % targets.size()] for the whole phase: 32 clients on two targets make
// 16 each. `per_target` is overwritten with one Stats per target; the return value sums all
// clients, without the error texts.
Stats run_phase(const Server& c, int clients, double seconds,
                const std::vector<std::string>& targets, std::vector<Stats>& per_target) {
  per_target.assign(targets.size(), Stats{});
  // Sized before the threads start and never resized, because each thread holds a reference to its
  // element.
  std::vector<Stats> each(static_cast<size_t>(clients));
  std::vector<std::thread> threads;
  auto end = Clock::now() +
             std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  for (int i = 0; i < clients; ++i)
    threads.emplace_back(client, c.port, c.token, targets[static_cast<size_t>(i) % targets.size()],
                         end, std::ref(each[static_cast<size_t>(i)]));
  for (auto& t : threads) t.join();
  Stats all;
  for (size_t i = 0; i < each.size(); ++i) {
    // Must use the same modulo as the thread start above, or samples land under the wrong route.
    Stats& into = per_target[i % targets.size()];
    into.ms.insert(into.ms.end(), each[i].ms.begin(), each[i].ms.end());
    into.errors += each[i].errors;
    into.failures += each[i].failures;
    for (auto& [k, v] : each[i].texts) into.texts[k] += v;
    all.ms.insert(all.ms.end(), each[i].ms.begin(), each[i].ms.end());
    all.errors += each[i].errors;
    all.failures += each[i].failures;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  // Built as build/bench/bench_load beside build/quillmere.
  o.binary = qlm::exe_dir().parent_path() / "quillmere";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--clients")
      o.clients = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--seconds")
      o.seconds = std::max(0.5, std::atof(argv[i + 1]));
    else if (a == "--files")
      o.files = std::max(1, std::atoi(argv[i + 1]));
    else if (a == "--binary")
      o.binary = argv[i + 1];
    else {
      std::cerr << "unknown option " << a << "\n";
      return 2;
    }
  }
  // The process id keeps concurrent runs apart; corpus and server data both lie below this folder,
  // so one removal at the end clears them.
  fs::path tmp = fs::temp_directory_path() / ("qlm-load-" + std::to_string(getpid()));
  fs::create_directories(tmp);
  std::printf("corpus: %d text files in %s\n", o.files, (tmp / "corpus").c_str());
  make_corpus(tmp / "corpus", o.files);
  Server c = start_server(o.binary, tmp / "data");
  std::printf("server: pid %d on port %d\n", c.child.pid(), c.port);

  // The order matters: the reports below read index 0 as search and index 1 as status.
  const std::vector<std::string> targets{"/api/search?q=river+boat", "/api/status"};
  auto status = [&] {
    auto st = qlm::test::http(c.port, "GET", "/api/status", {{"X-Token", c.token}});
    return st ? qlm::parse_json(st->body)["status"] : Json();
  };
  auto wait_idle = [&] {
    // Gives up after 6000 pauses of 50 ms, about five minutes plus the requests' own time. An
    // answer without "running" counts as still running.
    for (int i = 0; i < 6000 && status().value("running", true); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
  };

  // The corpus is indexed first, so every phase searches the same full index.
  std::string body = qlm::to_json(Json{{"path", (tmp / "corpus").string()}});
  auto added = qlm::test::http(c.port, "POST", "/api/roots/add", {{"X-Token", c.token}}, body);
  std::printf("roots/add: %s\n", added ? added->body.c_str() : "(no answer)");
  wait_idle();
  std::printf("first index: %s\n", qlm::to_json(status()).c_str());

  std::vector<Stats> idle, busy, load;
  std::printf("\nidle reference: 1 client per route, no indexing, %.1f s\n", o.seconds);
  // Two clients on two targets give one per route.
  run_phase(c, 2, o.seconds, targets, idle);
  report("search (idle)", idle[0], o.seconds);
  report("status (idle)", idle[1], o.seconds);

  std::printf("\nsame load without indexing: %d keep-alive clients, %.1f s\n", o.clients,
              o.seconds);
  // Same client count as the load phase, so the first ratio below shows what the indexing adds
  // rather than what the clients cost each other.
  run_phase(c, o.clients, o.seconds, targets, busy);
  report("search (clients)", busy[0], o.seconds);
  report("status (clients)", busy[1], o.seconds);

  // A rebuild re-extracts and rewrites every file while the clients go on.
  qlm::test::http(c.port, "POST", "/api/index", {{"X-Token", c.token}}, R"({"rebuild": true})");
  // Asked once, before the clients start; here a missing "running" counts as not indexing, the
  // opposite of wait_idle.
  bool indexing = status().value("running", false);
  std::printf("\nrebuild going: %s\n", indexing ? "yes" : "NO (load below has no writer)");
  std::printf("under load: %d keep-alive clients while indexing, %.1f s\n", o.clients, o.seconds);
  Stats all = run_phase(c, o.clients, o.seconds, targets, load);
  report("search (load)", load[0], o.seconds);
  report("status (load)", load[1], o.seconds);
  std::printf("  total %.0f req/s, %ld errors, %ld failures\n",
              static_cast<double>(all.ms.size()) / o.seconds, all.errors, all.failures);
  std::printf("index status after the load: %s\n", qlm::to_json(status()).c_str());

  // Median over median: 6 ms against 2 ms gives 3.00x. A reference without samples gives 0 instead
  // of a division by zero.
  auto ratio = [](Stats& a, Stats& b) {
    double x = pct(a.ms, 50), y = pct(b.ms, 50);
    return y > 0 ? x / y : 0;
  };
  std::printf("\nsearch p50 while indexing / same clients without indexing: %.2fx (target <= 3x)\n",
              ratio(load[0], busy[0]));
  std::printf("search p50 while indexing / one idle client: %.2fx (%d clients share %u cores)\n",
              ratio(load[0], idle[0]), o.clients, std::thread::hardware_concurrency());

  qlm::test::http(c.port, "POST", "/api/quit", {{"X-Token", c.token}}, "{}");
  // Killed (and reaped) when it has not ended within five seconds.
  if (!c.child.wait_for(5)) c.child.kill(SIGKILL);
  // The server must be gone before its data folder is removed below.
  c.child.wait();
  std::error_code ec;
  fs::remove_all(tmp, ec);
  // Only failures of the load phase set the exit code; other statuses and the ratios are just
  // printed.
  return all.failures == 0 ? 0 : 1;
}
