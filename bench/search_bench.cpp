// Search benchmark over a generated index of about 100,000 files and 2.5 million segments.
//
//   bench_search [--db PATH] [--files N] [--runs N] [--repeat QUERY [--bare]] [--only CLASS,...]
//
// The index is built on first use (several minutes at 100,000 files) at PATH, by default
// ~/.cache/quillmere-bench/search.db (or search-N.db for another --files N), and reused afterwards.
// For each query class it prints the medians of: the search (whole-file matching, exact totals),
// the previous search (segments matched alone, the best 50,000 rows ranked: bench/previous_search),
// the bare ranked statement of the query's expression ("SELECT rowid, file_id, loc, rank ...
// ORDER BY rank LIMIT 50000"), and the same statement over the positive terms joined by OR (the
// rows a whole-file answer has to look at); all timed in alternation in one run, with the
// search's ratios to each. Then the files and matching segments each search counts, and
// `context` over 1,000 files. --repeat QUERY only times that query's search, for a profiler
// (with --bare: the bare ranked statement of its expression instead); --only times the named
// classes alone ("rare word,two words").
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
#include "core/schema.h"
#include "core/writer.h"
#include "previous_search.h"
#include "query/query.h"

namespace fs = std::filesystem;
using namespace qlm;
using Clock = std::chrono::steady_clock;

namespace {

int FILES = 100000;
constexpr int MAX_SEGS = 49;  // 1..49 segments per file, 25 on average

// Real words at fixed frequency ranks, so the query classes know what they ask for.
const std::vector<std::pair<int, std::string>> PLACED = {{60, "market"},   {90, "old"},
                                                         {200, "town"},    {400, "river"},
                                                         {700, "harbour"}, {40000, "kestrel"}};

std::vector<std::string> vocabulary(std::mt19937_64& rng) {
  const char* common[] = {"the",   "of",  "and",  "to",  "a",    "in",  "is",   "that",
                          "for",   "it",  "as",   "was", "with", "be",  "by",   "on",
                          "not",   "he",  "this", "are", "or",   "his", "from", "at",
                          "which", "but", "have", "an",  "had",  "they"};
  const char* onsets[] = {"b", "c", "d", "f", "g",  "h",  "k",  "l",  "m",  "n",  "p",  "r",
                          "s", "t", "v", "w", "br", "ch", "st", "tr", "sh", "pl", "gr", "th"};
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
    ix.store().db().exec("PRAGMA synchronous=OFF");
    // A bulk load: large in-memory term lists and merging left to the final optimize. The index
    // it leaves is the same one segment whatever the merging on the way.
    ix.store().db().rows(std::string(sql::SEGS_CONFIGURE), {"hashsize", 67108864LL});
    ix.store().db().rows(std::string(sql::SEGS_CONFIGURE), {"automerge", 0LL});
    ix.store().db().rows(std::string(sql::ROOT_ADD), {"/bench"});
    const int BATCH = 500;
    for (int f0 = 0; f0 < FILES; f0 += BATCH) {
      ix.store().write([&](WriteTxn& t) {
        // The writer's own layout: the row, the name segment, then the content segments.
        FileLayout layout(t);
        for (int f = f0; f < std::min(FILES, f0 + BATCH); ++f) {
          std::string name = word() + "_" + word() + "_" + std::to_string(f) + ".txt";
          std::string rel = "docs/" + std::to_string(f % 97) + "/" + name;
          int n = 1 + static_cast<int>(rng() % MAX_SEGS);
          layout.begin({nullptr, 1, rel, "text", 1000LL * n, 1700000000.0, "flow", n, "ok", {}});
          for (int s = 0; s < n; ++s) {
            std::string body;
            int words = 120 + static_cast<int>(rng() % 100);
            for (int w = 0; w < words; ++w) {
              body += word();
              unsigned r = rng() % 40;
              body += r == 0 ? ". " : r == 1 ? ", " : r == 2 ? "\n" : " ";
            }
            layout.add(body, s);
          }
          layout.end();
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
    ix.store().write([](Db& d) {
      d.exec(sql::SEGS_OPTIMIZE);
      d.rows(std::string(sql::SEGS_CONFIGURE), {"automerge", 4LL});
      d.rows(std::string(sql::SEGS_CONFIGURE), {"hashsize", 1048576LL});
    });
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

long long bare_ranked(Index& ix, const std::string& fts) {
  Stmt st(ix.store().db(),
          "SELECT rowid, file_id, loc, rank FROM segs WHERE segs MATCH ? "
          "ORDER BY rank LIMIT 50000");
  st.bind(1, fts);
  long long n = 0;
  while (st.step()) ++n;
  return n;
}

// The query's positive terms joined by OR.
std::string any_term(const std::string& q) {
  Query query(q);
  std::string out;
  for (const Term& t : query.terms) {
    std::string words;
    for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
    out += (out.empty() ? "" : " OR ") + ("\"" + words + "\"" + (t.prefix ? "*" : ""));
  }
  return out;
}

// Every answer the classes' queries give, as JSON lines (the time each took left out), for
// comparing two builds byte for byte: the first page, a later page, date order with the type
// counts, reversed relevance, name order, the page without snippets, and the in-context listing.
void print_answers(Index& ix) {
  const char* queries[] = {"market",       "kestrel",          "river harbour",  "ha ri",
                           "\"old town\"", "river OR harbour", "river -harbour", "market -town",
                           "docs",         "the OR docs"};
  for (const char* q : queries) {
    std::vector<SearchRequest> asks(6);
    for (auto& r : asks) r.q = q;
    asks[1].offset = 250;
    asks[2].sort = SortBy::date, asks[2].counts = true;
    asks[3].descending = false;
    asks[4].sort = SortBy::name, asks[4].limit = 40;
    asks[5].snippets = false;
    for (const SearchRequest& r : asks) {
      Json j = ix.search(r).to_json();
      j.erase("ms");
      std::printf("%s\n", j.dump().c_str());
    }
    ContextRequest kr;
    kr.search.q = q;
    Json k = ix.context(kr).to_json();
    k.erase("ms");
    std::printf("%s\n", k.dump().c_str());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const char* home = std::getenv("HOME");
  fs::path db;
  int runs = 9;
  std::string repeat, only;
  bool bare = false, answers = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--db" && i + 1 < argc)
      db = argv[++i];
    else if (a == "--files" && i + 1 < argc)
      FILES = std::max(100, std::atoi(argv[++i]));
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--repeat" && i + 1 < argc)
      repeat = argv[++i];
    else if (a == "--bare")
      bare = true;
    else if (a == "--answers")
      answers = true;
    else if (a == "--only" && i + 1 < argc)
      only = "," + std::string(argv[++i]) + ",";
    else {
      std::fprintf(stderr,
                   "usage: %s [--db PATH] [--files N] [--runs N] [--repeat QUERY] "
                   "[--bare] [--only CLASS,...] [--answers]\n",
                   argv[0]);
      return 2;
    }
  }
  if (db.empty()) {
    db = fs::path(home ? home : "/tmp") / ".cache/quillmere-bench" /
         (FILES == 100000 ? std::string("search.db") : "search-" + std::to_string(FILES) + ".db");
  }
  if (!fs::exists(db)) build(db);
  Index ix(db);
  auto ask = [&](const std::string& q) {
    SearchRequest r;
    r.q = q;
    return ix.search(r);
  };
  if (!repeat.empty()) {
    const std::string fts = ask(repeat).fts;
    Stats st = time_runs(runs, [&] { bare ? bare_ranked(ix, fts) : (ask(repeat), 0LL); });
    std::printf("%s%s: median %.1f ms, p95 %.1f ms\n", repeat.c_str(), bare ? " (bare)" : "",
                st.median, st.p95);
    return 0;
  }
  if (answers) {
    print_answers(ix);
    return 0;
  }
  Stmt count(ix.store().db(), sql::FILE_TOTALS), top(ix.store().db(), sql::SEGS_TOP_ROWID);
  count.step();
  top.step();
  std::printf("index: %lld files, %lld segments; %d runs per figure\n\n", count.int64(0),
              top.int64(0), runs);

  struct Class {
    const char* name;
    const char* query;
  };
  const Class classes[] = {
      {"common word", "market"},       {"rare word", "kestrel"},
      {"two words", "river harbour"},  {"two prefix words", "ha ri"},
      {"phrase", "\"old town\""},      {"OR query", "river OR harbour"},
      {"exclusion", "river -harbour"}, {"common exclusion", "market -town"},
      {"every file", "docs"},          {"every row", "the OR docs"},
  };
  // The previous search as the program had it: the Ranker with two threads, map kept built.
  PreviousSearch previous(ix.store(), {false, 2, 50000, 20000, LLONG_MAX});
  ask("warm");  // builds the segment map once
  std::printf("medians in ms\n");
  std::printf("%-17s %-15s %8s %8s %8s %8s %8s %7s %7s %7s %8s %8s %9s %9s\n", "class", "query",
              "new", "previous", "bare", "bare OR", "new p95", "new/pr", "new/b", "new/bOR",
              "files", "prev", "hits", "prev");
  for (const auto& c : classes) {
    if (!only.empty() && only.find("," + std::string(c.name) + ",") == std::string::npos) continue;
    SearchResult first = ask(c.query);
    std::string fts = first.fts, any = any_term(c.query);
    Json prev = previous.search(c.query);
    auto t = time_all(runs, {[&] { ask(c.query); }, [&] { previous.search(c.query); },
                             [&] { bare_ranked(ix, fts); }, [&] { bare_ranked(ix, any); }});
    std::printf(
        "%-17s %-15s %8.1f %8.1f %8.1f %8.1f %8.1f %6.2fx %6.2fx %6.2fx %8lld %8lld %9lld "
        "%9lld\n",
        c.name, c.query, t[0].median, t[1].median, t[2].median, t[3].median, t[0].p95,
        t[0].median / t[1].median, t[0].median / t[2].median, t[0].median / t[3].median,
        first.total_files, prev["total_files"].get<long long>(), first.total_hits,
        prev["total_hits"].get<long long>());
    std::fflush(stdout);
  }

  if (!only.empty()) return 0;
  ContextRequest kr;
  kr.search.q = "river harbour";
  const ContextListing probe = ix.context(kr);
  Stats ctx = time_runs(runs, [&] { ix.context(kr); });
  std::printf(
      "\ncontext \"%s\": %zu files, %lld hits%s; median %.1f ms, p95 %.1f ms "
      "(%.2fx of the 1 s budget)\n",
      kr.search.q.c_str(), probe.files.size(), probe.total.value_or(0), probe.cut ? " (cut)" : "",
      ctx.median, ctx.p95, ctx.median / 1000.0);
  return 0;
}
