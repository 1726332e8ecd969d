// Search benchmark over a generated index of about 100,000 files and 2.5 million segments.
//
//   bench_search [--db PATH] [--runs N] [--engine-snippets] [--cache-mb N] [--repeat QUERY]
//
// The index is built on first use (several minutes) at PATH, by default
// ~/.cache/quillmere-bench/search.db, and reused afterwards. For each query class it prints the
// median of the search as it ranks now (the Ranker) with two threads and with one, of the old
// search whose rows the engine's single ranked statement gives, and of that bare statement, all
// timed in alternation in the same run; their ratios to the bare statement; the speed-up from one
// thread to two; the ratio of the same search asked again, with what the first one kept (phrase
// counts; the new columns forget them before each run, as after a change of the index); the
// ratio of the ranking alone (two threads, the rows the bare statement gives, before any file's
// metadata or snippet is read); and whether the new answers equal the old ones field by field.
// Then `context` over 1,000 files. With --engine-snippets it also times the engine's own
// snippet() for the shown segments of one query, the way search used to make them. --repeat QUERY
// only times that query's search, for a profiler.
#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/index.h"

namespace fs = std::filesystem;
using namespace qlm;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int FILES = 100000;
constexpr int MAX_SEGS = 49;  // 1..49 segments per file, 25 on average

// Real words at fixed frequency ranks, so the query classes know what they ask for.
const std::vector<std::pair<int, std::string>> PLACED = {
    {60, "market"}, {90, "old"}, {200, "town"}, {400, "river"}, {700, "harbour"},
    {40000, "kestrel"}};

std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  const char* common[] = {"the", "of", "and", "to", "a", "in", "is", "that", "for", "it", "as",
                          "was", "with", "be", "by", "on", "not", "he", "this", "are", "or",
                          "his", "from", "at", "which", "but", "have", "an", "had", "they"};
  const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                          "v", "w", "br", "ch", "st", "tr", "sh", "pl", "gr", "th"};
  const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ea", "ou", "é", "ö"};
  const char* codas[] = {"", "", "", "n", "r", "s", "t", "l", "nd", "rk", "st"};
  std::vector<std::string> v(std::begin(common), std::end(common));
  std::vector<std::string> seen = v;
  std::sort(seen.begin(), seen.end());
  while (v.size() < 80000) {
    std::string w;
    int syl = 1 + rng() % 4;
    for (int s = 0; s < syl; ++s) {
      w += onsets[rng() % std::size(onsets)];
      w += vowels[rng() % std::size(vowels)];
    }
    w += codas[rng() % std::size(codas)];
    auto it = std::lower_bound(seen.begin(), seen.end(), w);
    if (it != seen.end() && *it == w) continue;
    seen.insert(it, w);
    v.push_back(w);
  }
  for (auto& [rank, word] : PLACED) v[rank] = word;
  return v;
}

void build(const fs::path& db) {
  std::printf("building the benchmark index at %s (once)...\n", db.c_str());
  std::fflush(stdout);
  auto t0 = Clock::now();
  fs::create_directories(db.parent_path());
  fs::path tmp = db;
  tmp += ".building";
  fs::remove(tmp);
  std::mt19937_64 rng(42);
  auto vocab = vocabulary(rng);
  // Zipf-like frequencies (exponent 1.05) by cumulative weights.
  std::vector<double> cum(vocab.size());
  double total = 0;
  for (size_t i = 0; i < vocab.size(); ++i) cum[i] = total += 1.0 / std::pow(i + 1.0, 1.05);
  std::uniform_real_distribution<double> u(0, total);
  auto word = [&]() -> const std::string& {
    return vocab[std::lower_bound(cum.begin(), cum.end(), u(rng)) - cum.begin()];
  };
  long long segs = 0;
  {
    Index ix(tmp);
    ix.store().db().exec("PRAGMA journal_mode=OFF");
    ix.store().db().rows("INSERT INTO roots(path) VALUES('/bench')");
    const int BATCH = 500;
    for (int f0 = 0; f0 < FILES; f0 += BATCH) {
      ix.store().write([&](Db& d) {
        Stmt file(d, "INSERT INTO files(root_id, rel, name, ext, type, size, mtime, kind, pages, "
                     "status) VALUES(1,?,?,'txt','text',?,1700000000.0,'flow',?,'ok')");
        Stmt seg(d, "INSERT INTO segs(body, file_id, loc) VALUES(?,?,?)");
        Stmt range(d, "UPDATE files SET seg_lo=?, seg_hi=? WHERE id=?");
        for (int f = f0; f < std::min(FILES, f0 + BATCH); ++f) {
          std::string name = word() + "_" + word() + "_" + std::to_string(f) + ".txt";
          std::string rel = "docs/" + std::to_string(f % 97) + "/" + name;
          int n = 1 + static_cast<int>(rng() % MAX_SEGS);
          file.reset();
          file.bind(1, rel).bind(2, name).bind(3, 1000LL * n).bind(4, static_cast<long long>(n));
          file.run();
          long long id = d.last_rowid();
          std::string nb = "docs " + std::to_string(f % 97) + " " + name;
          std::replace(nb.begin(), nb.end(), '_', ' ');
          std::replace(nb.begin(), nb.end(), '.', ' ');
          seg.reset();
          seg.bind(1, nb).bind(2, id).bind(3, -1LL);
          seg.run();
          long long lo = d.last_rowid();
          for (int s = 0; s < n; ++s) {
            std::string body;
            int words = 120 + static_cast<int>(rng() % 100);
            for (int w = 0; w < words; ++w) {
              body += word();
              unsigned r = rng() % 40;
              body += r == 0 ? ". " : r == 1 ? ", " : r == 2 ? "\n" : " ";
            }
            seg.reset();
            seg.bind(1, body).bind(2, id).bind(3, static_cast<long long>(s));
            seg.run();
          }
          range.reset();
          range.bind(1, lo).bind(2, d.last_rowid()).bind(3, id);
          range.run();
          segs += n + 1;
        }
      });
      if ((f0 / BATCH) % 20 == 0) {
        std::printf("  %d files, %lld segments, %.0f s\n", f0 + BATCH, segs,
                    std::chrono::duration<double>(Clock::now() - t0).count());
        std::fflush(stdout);
      }
    }
    std::printf("  optimizing...\n");
    std::fflush(stdout);
    ix.store().write([](Db& d) { d.exec("INSERT INTO segs(segs) VALUES('optimize')"); });
    ix.store().db().exec("PRAGMA journal_mode=WAL");
  }
  fs::rename(tmp, db);
  std::printf("built: %lld segments in %.0f s\n", segs,
              std::chrono::duration<double>(Clock::now() - t0).count());
}

struct Stats {
  double median, p95;
};

Stats stats(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))]; };
  return {at(0.5), at(0.95)};
}

template <class F>
Stats time_runs(int runs, F&& f) {
  f();  // warm the page cache and the statement paths
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return stats(ms);
}

// Times several things in alternation, so that all see the same load on a shared machine.
std::vector<Stats> time_all(int runs, const std::vector<std::function<void()>>& fs) {
  for (auto& f : fs) f();
  std::vector<std::vector<double>> ms(fs.size());
  for (int i = 0; i < runs; ++i) {
    for (size_t k = 0; k < fs.size(); ++k) {
      auto t0 = Clock::now();
      fs[k]();
      ms[k].push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
  }
  std::vector<Stats> out;
  for (auto& v : ms) out.push_back(stats(v));
  return out;
}

// An answer without its timing, for comparing two paths.
Json answer(Json a) {
  a.erase("ms");
  return a;
}

// Times two things in alternation, so that both see the same load on a shared machine.
template <class F, class G>
std::pair<Stats, Stats> time_pair(int runs, F&& f, G&& g) {
  f();
  g();
  std::vector<double> a, b;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    f();
    auto t1 = Clock::now();
    g();
    auto t2 = Clock::now();
    a.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    b.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  return {stats(a), stats(b)};
}

long long bare_ranked(Index& ix, const std::string& fts) {
  Stmt st(ix.store().db(), "SELECT rowid, file_id, loc, rank FROM segs WHERE segs MATCH ? ORDER BY rank "
                   "LIMIT 50000");
  st.bind(1, fts);
  long long n = 0;
  while (st.step()) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  fs::path db = fs::path(home ? home : "/tmp") / ".cache/quillmere-bench/search.db";
  int runs = 9;
  bool engine_snippets = false;
  std::string repeat;  // --repeat QUERY: only run that query's new search, `runs` times (profiling)
  long long cache_mb = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc) db = argv[++i];
    else if (a == "--runs" && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--engine-snippets") engine_snippets = true;
    else if (a == "--cache-mb" && i + 1 < argc) cache_mb = std::atoll(argv[++i]);
    else if (a == "--repeat" && i + 1 < argc) repeat = argv[++i];
    else {
      std::fprintf(stderr,
                   "usage: %s [--db PATH] [--runs N] [--engine-snippets] [--cache-mb N] "
                   "[--repeat QUERY]\n",
                   argv[0]);
      return 2;
    }
  }
  if (!fs::exists(db)) build(db);
  Index ix(db);
  // The connection's page cache (SQLite's default is 2 MB); larger values show how much of the
  // cost is reading pages through the operating system.
  if (cache_mb > 0) ix.store().db().exec("PRAGMA cache_size=-" + std::to_string(cache_mb * 1024));
  if (!repeat.empty()) {
    Searcher rep(ix.store(), {false, 0, 50000, 20000, LLONG_MAX});
    Stats st = time_runs(runs, [&] { rep.search(repeat); });
    std::printf("%s: median %.1f ms, p95 %.1f ms\n", repeat.c_str(), st.median, st.p95);
    return 0;
  }
  auto count = ix.store().db().rows("SELECT count(*) FROM files");
  auto nseg = ix.store().db().rows("SELECT max(rowid) FROM segs");
  std::printf("index: %lld files, %lld segments; %d runs per figure\n\n",
              std::get<long long>(count[0][0]), std::get<long long>(nseg[0][0]), runs);

  struct Class {
    const char* name;
    const char* query;
  };
  const Class classes[] = {
      {"common word", "market"},        {"rare word", "kestrel"},
      {"two words", "river harbour"},   {"two prefix words", "ha ri"},
      {"phrase", "\"old town\""},       {"OR query", "river OR harbour"},
      {"every row", "the OR docs"},
  };
  // The new search with one and with two threads, the old single-statement search (the engine
  // ranks), and the bare ranked statement, timed in alternation in one run.
  // Searches once the map is built: they build it while the first search waits.
  const long long wait = LLONG_MAX;
  Searcher one(ix.store(), {false, 1, 50000, 20000, wait});
  Searcher two(ix.store(), {false, 2, 50000, 20000, wait});
  Searcher old(ix.store(), {true, 1});
  Ranker ranker(ix.store(), 2, 20000, wait);  // the ranked rows alone, as the bare statement gives
  std::printf("medians in ms; ratios to the bare statement in the same run\n");
  std::printf("%-17s %-15s %7s %9s %9s %9s %9s %7s %7s %7s %7s %7s %7s %5s\n", "class", "query",
              "rows", "new 2thr", "new 1thr", "old", "bare", "2thr/b", "1thr/b", "old/b", "1->2",
              "again/b", "rank/b", "same");
  for (const auto& c : classes) {
    std::string fts = old.search(c.query, {}, std::nullopt, 0)["fts"].get<std::string>();
    long long rows = bare_ranked(ix, fts);
    bool same = answer(one.search(c.query)) == answer(old.search(c.query)) &&
                answer(two.search(c.query)) == answer(old.search(c.query));
    auto t = time_all(runs, {[&] { two.forget(), two.search(c.query); },
                             [&] { one.forget(), one.search(c.query); },
                             [&] { old.search(c.query); }, [&] { bare_ranked(ix, fts); },
                             [&] { two.search(c.query); },
                             [&] { ranker.forget(), ranker.top(ix.store().db(), fts, 50000); }});
    double bare = t[3].median;
    std::printf(
        "%-17s %-15s %7lld %9.1f %9.1f %9.1f %9.1f %6.2fx %6.2fx %6.2fx %6.2fx %6.2fx %6.2fx %5s\n",
        c.name, c.query, rows, t[0].median, t[1].median, t[2].median, bare, t[0].median / bare,
        t[1].median / bare, t[2].median / bare, t[1].median / t[0].median, t[4].median / bare,
        t[5].median / bare, same ? "yes" : "NO");
    std::fflush(stdout);
  }

  const char* kq = "river harbour";
  Json probe = ix.context(kq);
  Stats ctx = time_runs(runs, [&] { ix.context(kq); });
  std::printf("\ncontext \"%s\": %zu files, %lld hits; median %.1f ms, p95 %.1f ms "
              "(%.2fx of the 1 s budget)\n",
              kq, probe["files"].size(), probe["total"].get<long long>(), ctx.median, ctx.p95,
              ctx.median / 1000.0);

  if (engine_snippets) {
    const char* sq = "stou thea";
    Json a = ix.search(sq);
    std::vector<Value> params{a["fts"].get<std::string>()};
    std::string sql = "SELECT rowid, snippet(segs, 0, char(2), char(3), '…', 18) FROM segs "
                      "WHERE segs MATCH ? AND rowid IN (";
    auto rowids = ix.store().db().rows(
        "SELECT rowid FROM segs WHERE segs MATCH ? ORDER BY rank LIMIT 300", params);
    for (size_t i = 0; i < rowids.size(); ++i) {
      sql += i ? ",?" : "?";
      params.push_back(rowids[i][0]);
    }
    sql += ")";
    auto t0 = Clock::now();
    ix.store().db().rows(sql, params);
    double engine = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    Stats ours = time_runs(3, [&] { two.search(sq); });
    std::printf("\nengine snippet() for %zu rowids of \"%s\": %.0f ms; whole search with its "
                "own snippets: %.1f ms\n",
                rowids.size(), sq, engine, ours.median);
  }
  return 0;
}
