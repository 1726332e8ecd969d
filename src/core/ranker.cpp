#include "core/ranker.h"

#include <algorithm>
#include <cmath>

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
  double rank(const int* counts, int nphrase, double D) const {
    const double k1 = 1.2;
    const double b = 0.75;
    double score = 0.0;
    for (int i = 0; i < nphrase; i++) {
      double f = counts[i];
      score += idf_[static_cast<size_t>(i)] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl_)));
    }
    return -1.0 * score;
  }

 private:
  double avgdl_;
  std::vector<double> idf_;
};

// A read transaction on a connection, ended however the scope is left.
class ReadTxn {
 public:
  explicit ReadTxn(Db& db) : db_(db) { db_.exec("BEGIN"); }
  ~ReadTxn() {
    try {
      db_.exec("COMMIT");
    } catch (...) {
      try {
        db_.exec("ROLLBACK");
      } catch (...) {
      }
    }
  }

 private:
  Db& db_;
};

}  // namespace

struct Ranker::Part {
  long long lo, hi;
  std::atomic<bool> taken{false};
  std::vector<Row> heap;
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

Ranker::Ranker(Store& store, int threads) : store_(store) { set_threads(threads); }

Ranker::~Ranker() { _stop_helpers(); }

void Ranker::set_threads(int threads) {
  if (threads <= 0) {
    threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  }
  _stop_helpers();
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
    std::shared_ptr<Search> s;
    size_t i = 0;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;
      std::tie(s, i) = std::move(queue_.front());
      queue_.pop_front();
    }
    Part& p = *s->parts[i];
    if (p.taken.exchange(true)) continue;
    try {
      _run_part(store_.db(), *s, p, true);
    } catch (...) {
      p.error = std::current_exception();
    }
    std::lock_guard<std::mutex> g(s->m);
    ++s->done;
    s->done_cv.notify_all();
  }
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
  try {
    FtsScan::run(db, s.fts, p.lo, p.hi, s.stats, [&](long long rowid, const int* counts, int n) {
      if (s.abandon.load(std::memory_order_relaxed)) throw Stale{};
      if (!bm25) bm25.emplace(s.stats.get());
      if (rowid < 0 || static_cast<size_t>(rowid) >= snap.size.size()) throw Stale{};
      Row r{rowid, 0, bm25->rank(counts, n, static_cast<double>(snap.size[rowid]))};
      if (heap.size() < s.max_rows) {
        heap.push_back(r);
        std::push_heap(heap.begin(), heap.end(), _better);
      } else if (_better(r, heap.front())) {
        std::pop_heap(heap.begin(), heap.end(), _better);
        heap.back() = r;
        std::push_heap(heap.begin(), heap.end(), _better);
      }
    });
  } catch (const Stale&) {
    p.stale = true;
  }
}

std::optional<std::vector<Ranker::Row>> Ranker::top(Db& db, const std::string& fts,
                                                    size_t max_rows,
                                                    const std::atomic<bool>* cancel) {
  if (db.in_transaction()) return std::nullopt;
  auto s = std::make_shared<Search>();
  s->fts = fts;
  s->max_rows = max_rows;
  s->cancel = cancel;
  ReadTxn txn(db);
  s->version = SegMap::version(db);
  s->snap = map_.current(db, s->version);
  if (!s->snap->whole) return std::nullopt;
  if (max_rows == 0) return std::vector<Row>{};

  // One part per thread, cut at file boundaries into runs of about equal numbers of rows. Small
  // tables are not worth a second connection.
  const auto& snap = *s->snap;
  size_t nparts = snap.rows < 20000 ? 1 : static_cast<size_t>(threads_);
  size_t from = 0;
  for (size_t k = 0; k < nparts && from < snap.lo.size(); ++k) {
    long long goal = snap.lo[from] + (snap.hi.back() - snap.lo[from] + 1) /
                                         static_cast<long long>(nparts - k);
    size_t to = k + 1 == nparts ? snap.lo.size() - 1
                                : static_cast<size_t>(std::lower_bound(snap.hi.begin() + from,
                                                                       snap.hi.end(), goal) -
                                                      snap.hi.begin());
    to = std::min(to, snap.lo.size() - 1);
    auto p = std::make_unique<Part>();
    p->lo = snap.lo[from];
    p->hi = snap.hi[to];
    s->parts.push_back(std::move(p));
    from = to + 1;
  }
  if (s->parts.size() > 1) {
    {
      std::lock_guard<std::mutex> g(lock_);
      for (size_t i = 1; i < s->parts.size(); ++i) queue_.emplace_back(s, i);
    }
    wake_.notify_all();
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
  if (rows.size() > max_rows) rows.resize(max_rows);
  for (Row& r : rows) r.file_id = snap.file_of(r.rowid);
  return rows;
}

}  // namespace qlm
