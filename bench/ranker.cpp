#include "ranker.h"

#include <algorithm>
#include <cmath>

#include "query/query.h"

namespace qlm {
namespace {

// A part met rows its snapshot does not know: the table changed under it.
struct Stale {};

// Worse rows first, so that a heap built with it keeps its worst row on top. Equal ranks keep
// rowid order, as the engine's stable sort of rows visited in rowid order does.
bool _better(const Ranker::Row& a, const Ranker::Row& b) {
  return a.rank < b.rank || (a.rank == b.rank && a.rowid < b.rowid);
}

// bm25 with the engine's constants and whole-table figures, in the engine's order of operations,
// so that every score is the same double the built-in function returns.
class Bm25 {
 public:
  explicit Bm25(const FtsTableStats& st) : avgdl_((double)st.tokens / (double)st.rows) {
    for (long long hits : st.phrase_rows) {
      // Phrases in more than half of the rows would get a negative weight; the engine holds them
      // at a small positive one.
      double idf = std::log((st.rows - hits + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;
      idf_.push_back(idf);
    }
  }
  // The one phrase's term of the sum, for an expression of one phrase: the rank is then
  // single(part, matching rows), which orders rows as the part does, reversed.
  double part(int count, double D) const {
    const double k1 = 1.2;
    const double b = 0.75;
    double f = count;
    return (f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl_));
  }
  static double single(double part, long long rows, long long hits) {
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;
    double score = 0.0;
    score += idf * part;
    return -1.0 * score;
  }
  double rank(const int* counts, int nphrase, double D) const {
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    for (int i = 0; i < nphrase; i++) {
      double f = counts[i];
      score +=
          idf_[static_cast<size_t>(i)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl_)));
    }
    return -1.0 * score;
  }

 private:
  double avgdl_;
  std::vector<double> idf_;
};

// The phrases of an expression in the engine's phrase order, each as it stands quoted (with its
// "*"), when the expression has only the forms Query writes. Nothing otherwise.
std::optional<std::vector<std::string>> _phrases(const std::string& fts) {
  auto items = read_fts(fts);
  if (!items) return std::nullopt;
  std::vector<std::string> out;
  for (const FtsItem& it : *items) {
    if (it.phrase) out.push_back("\"" + it.text + (it.prefix ? "\"*" : "\""));
  }
  return out;
}

}  // namespace

// With one phrase, rows are kept by the phrase's term of the sum (Bm25::part) until the number of
// matching rows, and so the weight, is known; Row::rank holds minus that term meanwhile, so the
// heap's order is the same. The rows left out are remembered by their two best distinct terms:
// enough to prove afterwards that none of them belongs among the best (see Ranker::top).
struct Ranker::Part {
  long long lo, hi;
  std::atomic<bool> taken{false};
  std::vector<Row> heap;
  long long matched = 0;
  double out1 = -1, out2 = -1;  // best and second-best distinct term left out; -1: none
  std::exception_ptr error;
  bool stale = false;
};

struct Ranker::Search {
  std::string fts, version;
  std::shared_ptr<const SegMap::Snap> snap;
  size_t max_rows = 0;
  const std::atomic<bool>* cancel = nullptr;
  std::atomic<bool> abandon{false};  // the searching thread has given up: parts stop
  FtsStatsOnce stats;
  std::vector<std::unique_ptr<Part>> parts;
  std::mutex m;
  std::condition_variable done_cv;
  size_t done = 0;
};

Ranker::Ranker(Store& store, int threads, long long split_rows, long long wait_map_rows)
    : store_(store), split_rows_(split_rows), wait_map_rows_(wait_map_rows) {
  set_threads(threads);
}

Ranker::~Ranker() {
  quitting_ = true;
  _stop_helpers();
}

void Ranker::settle() {
  std::unique_lock<std::mutex> g(map_lock_);
  map_built_.wait(g, [&] { return !map_building_; });
}

void Ranker::_build_map_aside() {
  {
    std::lock_guard<std::mutex> g(map_lock_);
    if (map_building_) return;
    map_building_ = true;
  }
  _post(
      [this](Db* hdb) {
        try {
          if (hdb && !hdb->in_transaction()) {
            ReadTxn txn(*hdb);
            DbWatch watch(*hdb, &quitting_);
            map_.current(*hdb, SegMap::version(*hdb));
          }
        } catch (...) {
          // The held map stays; the next search that finds it old asks again.
        }
        std::lock_guard<std::mutex> g(map_lock_);
        map_building_ = false;
        map_built_.notify_all();
      },
      1);
}

void Ranker::forget() {
  std::lock_guard<std::mutex> g(lock_);
  counts_.clear();
}

void Ranker::set_threads(int threads) {
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  quitting_ = true;
  _stop_helpers();
  quitting_ = false;
  threads_ = threads;
  _start_helpers(threads - 1);
}

void Ranker::_start_helpers(int n) {
  std::lock_guard<std::mutex> g(lock_);
  stopping_ = false;
  for (int i = 0; i < n; ++i) helpers_.emplace_back([this] { _helper(); });
}

void Ranker::_stop_helpers() {
  {
    std::lock_guard<std::mutex> g(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : helpers_) t.join();
  helpers_.clear();
}

void Ranker::_helper() {
  for (;;) {
    std::function<void(Db*)> job;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      job = std::move(queue_.front());
      queue_.pop_front();
    }
    Db* db = nullptr;
    try {
      db = &store_.db();
      db->set_cache_mb(32);  // as the searching thread's connection
    } catch (...) {
      db = nullptr;
    }
    job(db);
  }
}

void Ranker::_post(std::function<void(Db*)> job, size_t copies) {
  {
    std::lock_guard<std::mutex> g(lock_);
    for (size_t i = 0; i < copies; ++i) queue_.push_back(job);
  }
  wake_.notify_all();
}

void Ranker::together(Db& db, const std::function<void(Db&)>& work) {
  struct Shared {
    std::mutex m;
    std::condition_variable cv;
    bool closed = false;
    int active = 0;
    std::exception_ptr error;
  };
  auto sh = std::make_shared<Shared>();
  if (!helpers_.empty()) {
    // The job holds `work` by reference: it only calls it while the board is open, and the
    // calling thread does not return before every call has.
    _post(
        [sh, &work](Db* hdb) {
          if (!hdb) return;  // no connection here: the calling thread does the work
          {
            std::lock_guard<std::mutex> g(sh->m);
            if (sh->closed) return;
            ++sh->active;
          }
          try {
            work(*hdb);
          } catch (...) {
            std::lock_guard<std::mutex> g(sh->m);
            if (!sh->error) sh->error = std::current_exception();
          }
          std::lock_guard<std::mutex> g(sh->m);
          --sh->active;
          sh->cv.notify_all();
        },
        helpers_.size());
  }
  std::exception_ptr mine;
  try {
    work(db);
  } catch (...) {
    mine = std::current_exception();
  }
  std::unique_lock<std::mutex> g(sh->m);
  sh->closed = true;
  sh->cv.wait(g, [&] { return sh->active == 0; });
  if (mine) std::rethrow_exception(mine);
  if (sh->error) std::rethrow_exception(sh->error);
}

void Ranker::_run_part(Db& db, Search& s, Part& p, bool own_connection) {
  std::optional<ReadTxn> txn;
  if (own_connection) {
    if (db.in_transaction()) {
      p.stale = true;
      return;
    }
    txn.emplace(db);
    if (SegMap::version(db) != s.version) {
      p.stale = true;
      return;
    }
  }
  DbWatch watch(db, s.cancel);
  const SegMap::Snap& snap = *s.snap;
  std::optional<Bm25> bm25;
  auto& heap = p.heap;
  heap.reserve(std::min<size_t>(s.max_rows, 4096));
  auto left_out = [&](const Row& r) {
    double t = -r.rank;
    if (t > p.out1)
      p.out2 = p.out1, p.out1 = t;
    else if (t < p.out1 && t > p.out2)
      p.out2 = t;
  };
  try {
    FtsScan::run(db, s.fts, p.lo, p.hi, s.stats, [&](long long rowid, const int* counts, int n) {
      if (s.abandon.load(std::memory_order_relaxed)) throw Stale{};
      if (!bm25) bm25.emplace(s.stats.get());
      if (rowid < 0 || static_cast<size_t>(rowid) >= snap.size.size()) throw Stale{};
      double D = static_cast<double>(snap.size[rowid]);
      bool one = n == 1;
      Row r{rowid, 0, one ? -bm25->part(counts[0], D) : bm25->rank(counts, n, D)};
      ++p.matched;
      if (heap.size() < s.max_rows) {
        heap.push_back(r);
        std::push_heap(heap.begin(), heap.end(), _better);
      } else if (_better(r, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), _better);
        if (one) left_out(heap.back());
        heap.back() = r;
        std::push_heap(heap.begin(), heap.end(), _better);
      } else if (one) {
        left_out(r);
      }
    });
  } catch (const Stale&) {
    p.stale = true;
  }
}

// The engine weighs each phrase of an expression by the number of rows it matches alone, which
// it counts by walking the phrase's rows with their positions. A count(*) of the phrase on the
// same snapshot reads rowids only, at a fraction of that cost, and the counts are kept for the
// table's version: typing adds a word while the others stay.
void Ranker::_count_phrases(Db& db, Search& s) {
  auto phrases = _phrases(s.fts);
  if (!phrases || phrases->size() < 2) return;
  const size_t n = phrases->size();
  std::vector<long long> rows(n, -1);
  {
    std::lock_guard<std::mutex> g(lock_);
    if (counts_version_ != s.version) counts_.clear(), counts_version_ = s.version;
    for (size_t i = 0; i < n; ++i) {
      auto it = counts_.find((*phrases)[i]);
      if (it != counts_.end()) rows[i] = it->second;
    }
  }
  // The phrases not known yet, counted by this thread and the helpers at once; a helper counts
  // only on this search's snapshot. What no one could count is left to the scan.
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  together(db, [&](Db& cdb) {
    std::optional<ReadTxn> txn;
    if (&cdb != &db) {
      if (cdb.in_transaction()) return;
      txn.emplace(cdb);
      if (SegMap::version(cdb) != s.version) return;
    }
    DbWatch watch(cdb, s.cancel);
    for (size_t i; !failed && (i = next++) < n;) {
      if (rows[i] >= 0) continue;
      try {
        Stmt st(cdb, "SELECT count(*) FROM segs WHERE segs MATCH ?");
        st.bind(1, (*phrases)[i]);
        if (st.step()) rows[i] = st.int64(0);
      } catch (const DbError& e) {
        if (e.interrupted()) throw;
        failed = true;
      }
    }
  });
  if (failed || std::count(rows.begin(), rows.end(), -1)) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (counts_version_ == s.version) {
      if (counts_.size() + n > 4096) counts_.clear();
      for (size_t i = 0; i < n; ++i) counts_.emplace((*phrases)[i], rows[i]);
    }
  }
  s.stats.know(std::move(rows));
}

// An expression of one phrase: `rows` holds the parts' best rows by the phrase's term (best
// first). Keeps the best max_rows of them, turns their terms into ranks now that the number of
// matching rows is known and orders them by rank. False when that cannot be proved exact: a left
// out row could tie with the last kept one only if two different terms gave the same rank after
// rounding, which is checked for here rather than assumed away.
bool Ranker::_weigh_one(Search& s, std::vector<Row>& rows) {
  long long hits = 0;
  double out1 = -1, out2 = -1;
  auto left_out = [&](double t) {
    if (t > out1)
      out2 = out1, out1 = t;
    else if (t < out1 && t > out2)
      out2 = t;
  };
  for (auto& p : s.parts) {
    hits += p->matched;
    if (p->out1 >= 0) left_out(p->out1);
    if (p->out2 >= 0) left_out(p->out2);
  }
  for (size_t i = s.max_rows; i < rows.size(); ++i) left_out(-rows[i].rank);
  if (rows.size() > s.max_rows) rows.resize(s.max_rows);
  double worst = -rows.back().rank;  // the smallest term kept
  std::vector<double> term(rows.size());
  const long long table = s.stats.get().rows;
  for (size_t i = 0; i < rows.size(); ++i) {
    term[i] = -rows[i].rank;
    rows[i].rank = Bm25::single(term[i], table, hits);
  }
  std::vector<size_t> order(rows.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return _better(rows[a], rows[b]); });
  std::vector<Row> sorted;
  sorted.reserve(rows.size());
  for (size_t i : order) sorted.push_back(rows[i]);
  bool exact = true;
  if (out1 >= 0) {
    // Every row left out has a term of at most `worst`; those with exactly `worst` come after
    // every kept row of that term in rowid order, so they are safe when the last kept row by rank
    // has that term too; those below must rank strictly worse.
    const Row& last = sorted.back();
    exact = term[order.back()] == worst;
    double below = out1 < worst ? out1 : out2;
    if (exact && below >= 0) exact = Bm25::single(below, table, hits) > last.rank;
  }
  rows = std::move(sorted);
  return exact;
}

std::optional<std::vector<Ranker::Row>> Ranker::top(Db& db, const std::string& fts, size_t max_rows,
                                                    const std::atomic<bool>* cancel) {
  if (db.in_transaction()) return std::nullopt;
  auto s = std::make_shared<Search>();
  s->fts = fts;
  s->max_rows = max_rows;
  s->cancel = cancel;
  ReadTxn txn(db);
  s->version = SegMap::version(db);
  s->snap = map_.ready(s->version);
  if (!s->snap) {
    if (!helpers_.empty() && SegMap::rows(db) >= wait_map_rows_) {
      _build_map_aside();
      return std::nullopt;
    }
    s->snap = map_.current(db, s->version);
  }
  if (!s->snap->whole) return std::nullopt;
  if (max_rows == 0) return std::vector<Row>{};
  _count_phrases(db, *s);

  // One part per thread, cut at file boundaries into runs of about equal numbers of rows. Small
  // tables are not worth a second connection.
  const auto& snap = *s->snap;
  size_t nparts = snap.rows < split_rows_ ? 1 : static_cast<size_t>(threads_);
  size_t from = 0;
  for (size_t k = 0; k < nparts && from < snap.lo.size(); ++k) {
    long long goal =
        snap.lo[from] + (snap.hi.back() - snap.lo[from] + 1) / static_cast<long long>(nparts - k);
    size_t to =
        k + 1 == nparts
            ? snap.lo.size() - 1
            : static_cast<size_t>(std::lower_bound(snap.hi.begin() + from, snap.hi.end(), goal) -
                                  snap.hi.begin());
    to = std::min(to, snap.lo.size() - 1);
    auto p = std::make_unique<Part>();
    p->lo = snap.lo[from];
    p->hi = snap.hi[to];
    s->parts.push_back(std::move(p));
    from = to + 1;
  }
  for (size_t i = 1; i < s->parts.size(); ++i) {
    _post(
        [s, i, this](Db* hdb) {
          Part& p = *s->parts[i];
          if (p.taken.exchange(true)) return;
          try {
            if (!hdb) throw DbError("no connection for a helper thread");
            _run_part(*hdb, *s, p, true);
          } catch (...) {
            p.error = std::current_exception();
          }
          std::lock_guard<std::mutex> g(s->m);
          ++s->done;
          s->done_cv.notify_all();
        },
        1);
  }

  // This thread runs the first part and every part no helper has taken yet, then waits for the
  // helpers' parts.
  std::exception_ptr failure;
  size_t own = 0;
  for (auto& p : s->parts) {
    if (p->taken.exchange(true)) continue;
    ++own;
    try {
      if (!failure) _run_part(db, *s, *p, false);
    } catch (...) {
      failure = std::current_exception();
      s->abandon = true;
    }
  }
  {
    std::unique_lock<std::mutex> g(s->m);
    s->done_cv.wait(g, [&] { return s->done + own == s->parts.size(); });
  }
  if (failure) std::rethrow_exception(failure);
  for (auto& p : s->parts) {
    if (p->error) std::rethrow_exception(p->error);
  }
  for (auto& p : s->parts) {
    if (p->stale) return std::nullopt;
  }

  std::vector<Row> rows;
  for (auto& p : s->parts) rows.insert(rows.end(), p->heap.begin(), p->heap.end());
  std::sort(rows.begin(), rows.end(), _better);
  bool one = !rows.empty() && s->stats.get().phrase_rows.empty();
  if (one && !_weigh_one(*s, rows)) return std::nullopt;
  if (rows.size() > max_rows) rows.resize(max_rows);
  for (Row& r : rows) r.file_id = snap.file_of(r.rowid);
  return rows;
}

}  // namespace qlm
