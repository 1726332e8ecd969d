#include "core/search.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <unordered_map>

#include "core/data_dir.h"
#include "core/fts_expr.h"
#include "core/fts_tokens.h"
#include "core/schema.h"
#include "core/snippet.h"
#include "query/query.h"
#include "util/wide.h"

namespace qlm {
namespace {

// Page cache of a connection that searches: enough to keep the file rows and the upper levels of
// the segment table's B-trees between searches.
constexpr int SEARCH_CACHE_MB = 32;
constexpr size_t META_CHUNK = 250;
constexpr size_t SNIP_CHUNK = 500;
constexpr size_t SHOWN = 4;
constexpr size_t RANKED_TERMS = 8;  // positive terms with per-row instance counts

double _elapsed_ms(std::chrono::steady_clock::time_point t0) {
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return std::round(ms * 10) / 10;
}

// bm25 over the positive terms with the engine's constants, whole-table figures and order of
// operations, so that a row's value is the double the engine's rank gives it.
class Bm25 {
 public:
  Bm25(long long rows, long long tokens, const std::vector<long long>& phrase_rows)
      : avgdl_(rows ? static_cast<double>(tokens) / static_cast<double>(rows) : 1.0) {
    for (long long hits : phrase_rows) {
      double idf = std::log((static_cast<double>(rows - hits) + 0.5) / (hits + 0.5));
      if (idf <= 0.0) idf = 1e-6;  // phrases in more than half the rows, as the engine holds them
      idf_.push_back(idf);
    }
  }
  // One term's addend for `count` instances in a row of D tokens.
  double part(size_t term, int count, double D) const {
    const double k1 = 1.2, b = 0.75;
    double f = count;
    return idf_[term] * ((f * (k1 + 1.0)) / (f + k1 * (1 - b + b * D / avgdl_)));
  }

 private:
  double avgdl_;
  std::vector<double> idf_;
};

// A matching file as ranked: its slot in the SegMap, the distinct positive terms of its best
// segment, its score and its file id.
struct Ranked {
  uint32_t slot;
  int terms;
  double score;
  long long id;
};

// How far a phrase's walk has come (see WalkSink::front), on a cache line of its own: another
// thread's walk reads it while this one moves it.
// A walk in the word of file bits w tells the first row of word w - FRONT_LAG as its front: the
// words other walks then read lie at least 64 bytes back, on cache lines this walk no longer
// writes (eight words make a line).
constexpr size_t FRONT_LAG = 7;
struct alignas(64) Front {
  std::atomic<long long> at{LLONG_MIN};
};

// Where one thread's walk puts each row it is told of: the phrase's own arrays, so that threads
// walking different phrases never write the same byte.
struct WalkSink {
  const SegMap::Snap* snap;
  std::vector<std::vector<uint64_t>>* has;
  std::vector<std::vector<uint8_t>>* counts;
  std::vector<std::vector<uint64_t>>* rows_bits;  // per ranked term: a bit per row it matches
  std::vector<uint64_t>* other;    // shared by unranked terms: written by one thread (see _walk)
  const std::vector<int>* ranked;  // per phrase: its counts array, or -1
  const std::vector<char>* positive;
  const std::vector<size_t>* required;  // phrases every matching file holds
  const std::atomic<int>* pending;      // per phrase: units of its walk not yet done
  // Per phrase walked whole by one thread: while its last term is walked, every row of the phrase
  // below this one is told of (and its file's bit set); LLONG_MIN before that and for phrases
  // walked in parts, LLONG_MAX once the walk is done. Moved once per word of 64 files, to a row
  // FRONT_LAG words back.
  Front* front;
  size_t phrase = SIZE_MAX;  // the phrase being walked, as the searcher numbers it
  bool terms = false;        // walked as the terms under its prefix, one after another
  bool fronted = false;      // the walk moves the phrase's front, while it walks its last term
  size_t last_term = 0;
  size_t published = SIZE_MAX;  // the word of files the front was last moved in
  bool shared = false;          // one rowid range of several: a row bit's word may be another's
  size_t polled = SIZE_MAX;     // the word of slots `done` was found for
  std::vector<const uint64_t*> done = {};  // file bits of the required phrases walked whole
  // Required phrases whose walks were not done then, with their front as last read.
  std::vector<std::pair<size_t, long long>> walking = {};
  size_t term = 0;  // the walk's phrase (or term) of the last row
  size_t slot = 0;
  long long rows = 0;  // rows told of since the phrase was set
  // What a row of the phrase touches, found once per phrase by begin().
  const long long* lo = nullptr;
  const long long* hi = nullptr;
  size_t files = 0;
  int r = -1;              // its counts array, or -1
  uint8_t* cnt = nullptr;  // instances per rowid, and the rowids it holds
  size_t ncnt = 0;
  uint64_t* bits = nullptr;  // a bit per rowid
  uint64_t* file_bits = nullptr;
  bool pos = false;  // a positive phrase

  void begin(size_t p) {
    phrase = p, terms = false, term = 0, slot = 0, rows = 0, polled = SIZE_MAX;
    published = SIZE_MAX;
    lo = snap->lo.data(), hi = snap->hi.data(), files = snap->hi.size();
    r = (*ranked)[p];
    cnt = r >= 0 ? (*counts)[static_cast<size_t>(r)].data() : nullptr;
    ncnt = r >= 0 ? (*counts)[static_cast<size_t>(r)].size() : 0;
    bits = r >= 0 ? (*rows_bits)[static_cast<size_t>(r)].data() : nullptr;
    file_bits = (*has)[p].data();
    pos = (*positive)[p];
  }
};

// Sets row `at`'s bit in `bits`; atomically when another thread may write the same word.
void _set_bit(uint64_t* bits, size_t at, bool shared) {
  const uint64_t bit = 1ULL << (at & 63);
  if (shared)
    __atomic_fetch_or(&bits[at >> 6], bit, __ATOMIC_RELAXED);
  else
    bits[at >> 6] |= bit;
}

// False when the file of the sink's slot lacks a phrase every matching file holds, as that
// phrase's walk tells: once it is done, or while it runs beyond the file's last row (walks of
// two words side by side: the rarer one runs ahead). Such a file is never ranked, and its
// instances need no count. The finished walks are looked for again at each word of 64 slots.
inline __attribute__((always_inline)) bool _may_match(WalkSink& w) {
  if ((w.slot >> 6) != w.polled) {
    w.polled = w.slot >> 6;
    w.done.clear();
    w.walking.clear();
    for (size_t q : *w.required) {
      if (q == w.phrase) continue;
      if (w.pending[q].load(std::memory_order_acquire) == 0)
        w.done.push_back((*w.has)[q].data());
      else
        w.walking.emplace_back(q, LLONG_MIN);
    }
  }
  for (const uint64_t* bits : w.done) {
    if (!((bits[w.slot >> 6] >> (w.slot & 63)) & 1)) return false;
  }
  for (auto& [q, seen] : w.walking) {
    // A front only moves on: read again only when the one read last is not beyond the file.
    const long long hi = w.hi[w.slot];
    if (seen <= hi && (seen = w.front[q].at.load(std::memory_order_acquire)) <= hi) continue;
    const uint64_t bits = __atomic_load_n(&(*w.has)[q][w.slot >> 6], __ATOMIC_RELAXED);
    if (!((bits >> (w.slot & 63)) & 1)) return false;
  }
  return true;
}

void _on_row(void* p, size_t term, long long rowid, FtsPhraseWalk::Instances& inst) {
  auto& w = *static_cast<WalkSink*>(p);
  if (term != w.term) w.term = term, w.slot = 0;  // each term's rows ascend on their own
  const auto at = static_cast<size_t>(rowid);
  const long long* hi = w.hi;
  const size_t n = w.files;
  size_t slot = w.slot;
  if (slot < n && hi[slot] < rowid) {
    // Rows come in ascending order: the next file is near, or found by halving.
    if (slot + 8 < n && hi[slot + 8] < rowid) {
      slot = static_cast<size_t>(std::lower_bound(hi + slot, hi + n, rowid) - hi);
    } else {
      while (slot < n && hi[slot] < rowid) ++slot;
    }
    w.slot = slot;
  }
  if (w.fronted && term == w.last_term && (slot >> 6) != w.published) {
    w.published = slot >> 6;
    if (w.published >= FRONT_LAG)
      w.front[w.phrase].at.store(w.lo[(w.published - FRONT_LAG) * 64], std::memory_order_release);
  }
  const bool in_file = slot < n && w.lo[slot] <= rowid;
  if (w.terms && w.r >= 0 && at < w.ncnt) {
    // A row where several terms of the prefix stand is one row of the phrase, with the
    // instances of all of them.
    uint64_t& word = w.bits[at >> 6];
    const uint64_t bit = 1ULL << (at & 63);
    if (!(word & bit)) {
      ++w.rows;
      word |= bit;
    }
    if (in_file && _may_match(w)) {
      uint8_t& c = w.cnt[at];
      c = static_cast<uint8_t>(std::min(c + inst.count(), 255));
    }
  } else {
    ++w.rows;
  }
  if (!in_file) return;  // a row of no file
  // Read by other walks while this one runs (see _may_match); no other walk writes it. Written
  // only when the bit is new: a line written again and again is taken from its readers.
  uint64_t& has = w.file_bits[slot >> 6];
  if (const uint64_t v = __atomic_load_n(&has, __ATOMIC_RELAXED); !((v >> (slot & 63)) & 1))
    __atomic_store_n(&has, v | (1ULL << (slot & 63)), __ATOMIC_RELAXED);
  if (!w.pos) return;
  if (w.r < 0) {
    _set_bit(w.other->data(), at, false);
    return;
  }
  if (w.terms || !_may_match(w)) return;
  if (int count = inst.count(); count > 0) {
    w.cnt[at] = static_cast<uint8_t>(std::min(count, 255));
    _set_bit(w.bits, at, w.shared);
  }
}

// The phrases that every file where the expression holds must hold: the branches of an AND and
// the left side of a NOT, down from the root (nothing under an OR).
void _required(const FtsExpr& e, int node, std::vector<size_t>& out) {
  const FtsExpr::Node& x = e.nodes()[static_cast<size_t>(node)];
  switch (x.kind) {
    case FtsExpr::Kind::phrase:
      if (std::find(out.begin(), out.end(), static_cast<size_t>(x.phrase)) == out.end())
        out.push_back(static_cast<size_t>(x.phrase));
      break;
    case FtsExpr::Kind::and_:
      for (int k : x.kids) _required(e, k, out);
      break;
    case FtsExpr::Kind::or_:
      break;
    case FtsExpr::Kind::not_:
      _required(e, x.kids[0], out);
      break;
  }
}

// The terms under a prefix, each written as a phrase of its own, when they are few; nothing
// when they are many (the engine's merge of their lists is then the cheaper walk) or a term would
// not read back as itself.
std::optional<std::vector<std::string>> _prefix_terms(Db& db, const FtsTokenizer& tok,
                                                      const std::string& prefix) {
  constexpr size_t MOST = 16;
  auto terms = FtsPhraseWalk::terms(db, prefix, MOST);
  if (!terms) return std::nullopt;
  FtsTokens toks;
  for (std::string& term : *terms) {
    tok.tokens(term, toks, true);
    if (toks.size() != 1 || toks.text(0) != term) return std::nullopt;
    std::string quoted = "\"";
    for (char c : term) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
    term = quoted + "\"";
  }
  return terms;
}

}  // namespace

// Everything one search works on, stage after stage.
struct Searcher::State {
  State(const SearchRequest& r, Db& d, Searcher& s)
      : req(r), db(d), owner(s), t0(std::chrono::steady_clock::now()) {}
  ~State() {
    try {
      // Only the bytes of the rows a term was counted in were written: those are zeroed again.
      for (size_t k = 0; k < counts.size(); ++k) {
        if (k >= rows.size()) continue;  // its walk never began: nothing written
        uint8_t* c = counts[k].data();
        const auto& bits = rows[k];
        for (size_t w = 0; w < bits.size(); ++w) {
          for (uint64_t b = bits[w]; b; b &= b - 1)
            c[w * 64 + static_cast<size_t>(__builtin_ctzll(b))] = 0;
        }
        owner._give_back(std::move(counts[k]));
      }
    } catch (...) {
      // Not kept: the next search allocates its own.
    }
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  const SearchRequest& req;
  Db& db;
  Searcher& owner;
  std::chrono::steady_clock::time_point t0;
  std::optional<Query> q;
  std::optional<FtsExpr> expr;
  std::vector<char> positive;  // per phrase: one of the query's terms
  std::vector<int> ranked;     // per phrase: its counts array, or -1
  std::string version;         // of the segment table as this search reads it
  std::shared_ptr<const SegMap::Snap> snap;
  FtsPhraseWalk::Totals totals;
  std::vector<long long> phrase_rows;        // rows each phrase matches, whole table
  std::vector<std::vector<uint64_t>> has;    // per phrase: a bit per file slot
  std::vector<std::vector<uint8_t>> counts;  // per ranked term: instances per rowid
  std::vector<std::vector<uint64_t>> rows;   // per ranked term: a bit per rowid it matches
  std::vector<uint64_t> other;               // a bit per rowid: an unranked term matches
  std::vector<uint32_t> matches;             // slots of the matching files that pass the filters
  std::vector<Ranked> page;                  // the page's files, in order
  std::vector<std::vector<std::pair<long long, long long>>> shown;  // per page file: (rowid, loc)
  bool own_snippets = false;  // snippets made here from the bodies (else asked of the engine)
  std::unordered_map<long long, std::string> bodies;  // of the shown rows, when own_snippets
  SearchResult out;

  void check_cancel() const {
    if (req.cancel && req.cancel->load(std::memory_order_relaxed)) throw SearchCancelled();
  }
  // Puts a helper's connection `d` on the segment table this search reads, for as long as `txn`
  // and `watch` live (declared in that order, so that a set flag cannot stop the transaction's
  // end): false when it cannot join, its connection being in a transaction of its own or seeing
  // another table. The search's own connection is on it already.
  bool join(Db& d, std::optional<ReadTxn>& txn, std::optional<DbWatch>& watch) const {
    if (&d == &db) return true;
    if (d.in_transaction()) return false;
    d.set_cache_mb(SEARCH_CACHE_MB);
    txn.emplace(d);
    watch.emplace(d, req.cancel);
    return SegMap::version(d) == version;
  }
  // The bits of rows 64·w to 64·w + 63 where any positive term matches.
  uint64_t row_word(size_t w) const {
    uint64_t v = other.empty() ? 0 : other[w];
    for (const auto& b : rows) v |= b[w];
    return v;
  }
  // True when any positive term matches row r.
  bool row_matches(size_t r) const { return (row_word(r >> 6) >> (r & 63)) & 1; }
  // The words of rows lo..hi: calls f(word, bits of the rows there where a positive term matches)
  // for each word with any.
  template <class F>
  void each_row_word(size_t lo, size_t hi, F&& f) const {
    for (size_t w = lo >> 6; w <= hi >> 6; ++w) {
      uint64_t mask = ~0ULL;
      if (w == lo >> 6) mask &= ~0ULL << (lo & 63);
      if (w == hi >> 6) mask &= ~0ULL >> (63 - (hi & 63));
      if (uint64_t any = row_word(w) & mask) f(w, any);
    }
  }
  // The positive phrases joined by OR: the expression for snippets and locations.
  std::string any_term() const {
    std::string e;
    for (size_t i = 0; i < positive.size(); ++i) {
      if (positive[i]) e += (e.empty() ? "" : " OR ") + expr->phrases()[i];
    }
    return e;
  }
};

SearchResult Searcher::search(const SearchRequest& request) {
  try {
    return _search(request);
  } catch (const DbError& e) {
    if (e.interrupted() && request.cancel && request.cancel->load()) throw SearchCancelled();
    throw;
  }
}

SearchResult Searcher::_search(const SearchRequest& request) {
  Db& d = store_.db();
  State st(request, d, *this);
  _parse(st);
  if (st.out.empty_query || !st.expr) return std::move(st.out);
  d.set_cache_mb(SEARCH_CACHE_MB);
  // The transaction ends after the watch does, so that a set flag cannot stop its end.
  std::optional<ReadTxn> txn;
  if (!d.in_transaction()) txn.emplace(d);
  DbWatch watch(d, request.cancel);
  st.version = SegMap::version(d);
  st.snap = _snapshot(d, st.version);
  _walk(st);
  _match_files(st);
  _rank(st);
  _describe(st);
  if (request.snippets) {
    _snippets(st);
  } else {
    for (size_t i = 0; i < st.shown.size(); ++i) {
      for (auto& [rowid, loc] : st.shown[i]) st.out.results[i].hits.push_back({loc, ""});
    }
  }
  st.out.ms = _elapsed_ms(st.t0);
  return std::move(st.out);
}

std::vector<uint8_t> Searcher::_zeroed(size_t n) {
  std::vector<uint8_t> v;
  {
    std::lock_guard<std::mutex> g(spare_lock_);
    if (!spare_.empty()) v = std::move(spare_.back()), spare_.pop_back();
  }
  v.resize(n);  // every byte kept is 0, and so is every byte added
  return v;
}

void Searcher::_give_back(std::vector<uint8_t>&& v) {
  if (v.empty()) return;
  std::lock_guard<std::mutex> g(spare_lock_);
  if (spare_.size() < SPARE_ARRAYS) spare_.push_back(std::move(v));
}

// The map of the segment table as `db` sees it, or, on a large table whose map a helper is building
// again, the one held until then.
std::shared_ptr<const SegMap::Snap> Searcher::_snapshot(Db& db, const std::string& version) {
  if (auto s = map_.ready(version)) return s;
  auto held = map_.held();
  if (!held || SegMap::rows(db) < wait_map_rows_) return map_.current(db, version);
  {
    std::lock_guard<std::mutex> g(map_lock_);
    if (map_building_) return held;
    map_building_ = true;
  }
  bool posted = pool_.post([this](Db* hdb) {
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
  });
  if (posted) return held;
  {
    std::lock_guard<std::mutex> g(map_lock_);
    map_building_ = false;
  }
  return map_.current(db, version);
}

void Searcher::settle() {
  std::unique_lock<std::mutex> g(map_lock_);
  map_built_.wait(g, [&] { return !map_building_; });
}

// The query and its expression tree; a refused expression is replaced by its plain words.
void Searcher::_parse(State& st) {
  st.q.emplace(st.req.q, st.req.prefix);
  if (st.q->empty()) return;
  st.out.empty_query = false;
  st.out.fts = st.q->fts;
  st.expr = FtsExpr::read(st.q->fts);
  if (!st.expr) {
    std::string words;
    for (auto& t : st.q->terms) {
      for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
    }
    Query fallback(words, true);
    if (fallback.empty()) return;  // nothing to search: no results
    st.q.emplace(std::move(fallback));
    st.out.fts = st.q->fts;
    st.out.fallback = true;
    st.expr = FtsExpr::read(st.q->fts);
    if (!st.expr) return;
  }
  const auto& phrases = st.expr->phrases();
  st.positive.assign(phrases.size(), 0);
  for (const Term& t : st.q->terms) {
    auto it = std::find(phrases.begin(), phrases.end(), FtsExpr::quoted(t));
    if (it != phrases.end()) st.positive[static_cast<size_t>(it - phrases.begin())] = 1;
  }
  st.ranked.assign(phrases.size(), -1);
  int next = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    if (st.positive[i] && static_cast<size_t>(next) < RANKED_TERMS) st.ranked[i] = next++;
  }
}

// Every row of every phrase, once: which files hold each phrase, and the positive terms'
// instance counts per row. The work is cut into units that this thread and the helpers take in
// turn: a phrase of one word is walked whole by the engine's phrase iterator; a phrase of several
// words is read through a cursor in rowid ranges, one unit each, since finding its few rows means
// reading all the rows of its words. A helper joins only when its connection sees the same
// segment table as this search (else it leaves its share to the others). Units never write the
// same byte: ranges begin at the first row of a file whose slot is a multiple of 64 (a word of
// the per-file bits), and unranked positive terms, which share one array, are one unit.
void Searcher::_walk(State& st) {
  const auto& snap = *st.snap;
  const auto& phrases = st.expr->phrases();
  const size_t nphrase = phrases.size();
  const size_t words = (snap.lo.size() + 63) / 64;
  st.has.assign(nphrase, std::vector<uint64_t>(words, 0));
  size_t nranked = static_cast<size_t>(
      std::count_if(st.ranked.begin(), st.ranked.end(), [](int r) { return r >= 0; }));
  const size_t row_words = (snap.size.size() + 63) / 64;
  for (size_t k = 0; k < nranked; ++k) {
    st.counts.push_back(_zeroed(snap.size.size()));
    st.rows.emplace_back(row_words, 0);
  }
  st.phrase_rows.assign(nphrase, 0);

  struct Unit {
    std::vector<size_t> phrases;
    long long lo = 0, hi = -1;  // a rowid range of one phrase; hi < lo: whole, by the iterator
    std::string prefix;         // a phrase of one word that no prefix index serves: its word
  };
  std::vector<Unit> units;
  std::vector<size_t> others;  // unranked positive phrases
  // Range starts: files' first rows at slots 64·k, about as many ranges as threads, twice over.
  std::vector<long long> cuts;
  const size_t parts = static_cast<size_t>(2 * pool_.threads());
  if (parts > 1 && snap.lo.size() > 64) {
    const size_t step = (snap.lo.size() / parts + 63) / 64 * 64;
    for (size_t slot = step; slot < snap.lo.size(); slot += step) cuts.push_back(snap.lo[slot]);
  }
  FtsTokenizer tok(st.db);
  FtsTokens toks;
  for (size_t i = 0; i < nphrase; ++i) {
    if (st.positive[i] && st.ranked[i] < 0) {
      others.push_back(i);
      continue;
    }
    tok.tokens(st.expr->phrase_items()[i].text, toks, true);
    if (toks.size() == 1 && st.expr->phrase_items()[i].prefix) {
      std::string_view w = toks.text(0);
      auto chars = std::count_if(w.begin(), w.end(), [](char c) { return (c & 0xC0) != 0x80; });
      units.push_back({{i}, 0, -1, chars > sql::SEGS_PREFIX_INDEXED ? std::string(w) : ""});
      continue;
    }
    if (toks.size() < 2 || cuts.empty()) {
      units.push_back({{i}, 0, -1, ""});
      continue;
    }
    long long from = LLONG_MIN;
    for (long long cut : cuts) {
      units.push_back({{i}, from, cut - 1, ""});
      from = cut;
    }
    units.push_back({{i}, from, LLONG_MAX, ""});
  }
  if (!others.empty()) {
    st.other.assign(row_words, 0);
    units.push_back({others, 0, -1, ""});
  }

  std::vector<size_t> required;
  _required(*st.expr, st.expr->root(), required);
  std::unique_ptr<std::atomic<int>[]> pending(new std::atomic<int>[nphrase]);
  std::unique_ptr<Front[]> front(new Front[nphrase]);
  for (size_t i = 0; i < nphrase; ++i) pending[i] = 0;
  for (const Unit& unit : units) {
    for (size_t phrase : unit.phrases) ++pending[phrase];
  }
  std::atomic<size_t> next{0};
  std::mutex lock;  // totals and phrase_rows
  auto work = [&](Db& db) {
    std::optional<ReadTxn> txn;
    std::optional<DbWatch> watch;
    if (!st.join(db, txn, watch)) return;
    WalkSink sink{&snap,      &st.has,      &st.counts, &st.rows,      &st.other,
                  &st.ranked, &st.positive, &required,  pending.get(), front.get()};
    std::optional<FtsTokenizer> own;
    for (size_t u; (u = next++) < units.size();) {
      const Unit& unit = units[u];
      for (size_t phrase : unit.phrases) {
        sink.begin(phrase);
        sink.shared = unit.lo <= unit.hi;
        std::vector<std::string> walked{phrases[phrase]};
        if (!unit.prefix.empty()) {
          if (!own) own.emplace(db);
          if (auto terms = _prefix_terms(db, *own, unit.prefix)) {
            walked = std::move(*terms);
            sink.terms = true;
          }
        }
        FtsPhraseWalk::Totals t;
        if (unit.hi < unit.lo) {
          sink.fronted = true;
          sink.last_term = walked.size() - 1;
          t = FtsPhraseWalk::run(db, walked, _on_row, &sink);
          if (sink.fronted) front[phrase].at.store(LLONG_MAX, std::memory_order_release);
          sink.fronted = false;
        } else {
          t = FtsPhraseWalk::range(db, phrases[phrase], unit.lo, unit.hi, _on_row, &sink);
        }
        {
          std::lock_guard<std::mutex> g(lock);
          st.phrase_rows[phrase] += sink.rows;
          if (t.any) st.totals = t;
        }
        pending[phrase].fetch_sub(1, std::memory_order_acq_rel);
      }
    }
  };
  if (units.size() > 1)
    pool_.together(st.db, work);
  else
    work(st.db);
  st.check_cancel();
}

// The files where the expression holds, through the filters; type counts before the type filter.
void Searcher::_match_files(State& st) {
  const auto& snap = *st.snap;
  const auto& req = st.req;
  std::vector<char> type_ok(snap.types.size(), req.types.empty());
  for (const auto& t : req.types) {
    auto it = std::lower_bound(snap.types.begin(), snap.types.end(), t);
    if (it != snap.types.end() && *it == t)
      type_ok[static_cast<size_t>(it - snap.types.begin())] = 1;
  }
  std::vector<long long> per_type(snap.types.size(), 0);
  const size_t words = (snap.lo.size() + 63) / 64;
  for (size_t w = 0; w < words; ++w) {
    uint64_t any = 0;
    for (const auto& h : st.has) any |= h[w];
    if (any) any &= st.expr->eval_bits([&](size_t p) { return st.has[p][w]; });
    for (; any; any &= any - 1) {
      size_t slot = w * 64 + static_cast<size_t>(__builtin_ctzll(any));
      if (req.root && *req.root != 0 && snap.root[slot] != *req.root) continue;
      if (req.only_file && snap.file[slot] != *req.only_file) continue;
      if (req.after && !(snap.mtime[slot] >= *req.after)) continue;
      if (req.before && !(snap.mtime[slot] < *req.before)) continue;
      if (req.min_size && snap.bytes[slot] < *req.min_size) continue;
      if (req.max_size && snap.bytes[slot] > *req.max_size) continue;
      ++per_type[snap.type[slot]];
      if (!type_ok[snap.type[slot]]) continue;
      st.matches.push_back(static_cast<uint32_t>(slot));
    }
    if ((w & 255) == 0) st.check_cancel();
  }
  if (req.counts) {
    st.out.type_counts.emplace();
    for (size_t t = 0; t < snap.types.size(); ++t) {
      if (per_type[t]) (*st.out.type_counts)[snap.types[t]] = per_type[t];
    }
  }
  st.out.total_files = static_cast<long long>(st.matches.size());
}

// Every matching file's best segment and score; the files before the page's end kept in order.
void Searcher::_rank(State& st) {
  const auto& snap = *st.snap;
  const auto& req = st.req;
  std::vector<long long> term_rows;
  for (size_t i = 0; i < st.ranked.size(); ++i) {
    if (st.ranked[i] >= 0) term_rows.push_back(st.phrase_rows[i]);
  }
  // The counts arrays are in phrase order, as term_rows.
  Bm25 bm25(st.totals.rows, st.totals.tokens, term_rows);
  const bool desc = req.descending.value_or(req.sort == SortBy::date || req.sort == SortBy::size);
  auto relevance = [](const Ranked& a, const Ranked& b) {
    if (a.terms != b.terms) return a.terms > b.terms;
    if (a.score != b.score) return a.score < b.score;
    return a.id < b.id;
  };
  auto before = [&](const Ranked& a, const Ranked& b) {
    auto key = [&](auto x, auto y) -> int { return x < y ? -1 : y < x ? 1 : 0; };
    int c = 0;
    switch (req.sort) {
      case SortBy::relevance:
        break;
      case SortBy::date:
        c = key(snap.mtime[a.slot], snap.mtime[b.slot]);
        break;
      case SortBy::name:
        c = key(snap.name_order[a.slot], snap.name_order[b.slot]);
        break;
      case SortBy::size:
        c = key(snap.bytes[a.slot], snap.bytes[b.slot]);
        break;
      case SortBy::type:
        c = key(snap.type[a.slot], snap.type[b.slot]);
        break;
    }
    if (c) return desc ? c > 0 : c < 0;
    if (req.sort == SortBy::relevance && req.descending == false) return relevance(b, a);
    return relevance(a, b);
  };
  const long long offset = std::max(0LL, req.offset), limit = std::max(0LL, req.limit);
  const size_t keep = static_cast<size_t>(
      std::min<long long>(static_cast<long long>(st.matches.size()),
                          limit == 0 ? 0 : std::min(offset, LLONG_MAX - limit) + limit));
  // Two passes over the matching files, each a chunk at a time by this thread and the helpers.
  // The first finds each file's matching rows and the most distinct ranked terms one of them
  // holds (its tier); only the tiers that reach into the first `keep` files in relevance order
  // are scored in the second (every tier under another order), since a file of a higher tier
  // comes before every file of a lower one. Each thread keeps its own best `keep` in a heap (the
  // worst on top); the heaps are merged at the end.
  constexpr size_t CHUNK = 2048;
  const size_t chunks = (st.matches.size() + CHUNK - 1) / CHUNK;
  const size_t nterms = st.rows.size();
  std::vector<int8_t> tier(st.matches.size());  // best terms, -1 for a file without a row
  std::vector<uint32_t> nrows(st.matches.size());
  // The words of a file's rows: calls f(word, bits of its rows there where a term matches).
  auto each_word = [&](uint32_t slot, auto&& f) {
    st.each_row_word(static_cast<size_t>(snap.lo[slot]), static_cast<size_t>(snap.hi[slot]), f);
  };
  auto terms_at = [&](size_t w, unsigned bit) {
    int t = 0;
    for (size_t k = 0; k < nterms; ++k) t += static_cast<int>((st.rows[k][w] >> bit) & 1);
    return t;
  };
  std::atomic<size_t> next{0};
  std::mutex merge_lock;
  long long total_hits = 0;
  std::vector<long long> per_tier(nterms + 2, 0);  // files per tier + 1
  auto survey = [&](Db&) {
    long long hits = 0;
    std::vector<long long> mine(per_tier.size(), 0);
    for (size_t c; (c = next++) < chunks;) {
      st.check_cancel();
      const size_t end = std::min(st.matches.size(), (c + 1) * CHUNK);
      for (size_t m = c * CHUNK; m < end; ++m) {
        int best_terms = -1;
        uint32_t n = 0;
        each_word(st.matches[m], [&](size_t w, uint64_t any) {
          n += static_cast<uint32_t>(__builtin_popcountll(any));
          for (; any; any &= any - 1)
            best_terms =
                std::max(best_terms, terms_at(w, static_cast<unsigned>(__builtin_ctzll(any))));
        });
        tier[m] = static_cast<int8_t>(best_terms);
        nrows[m] = n;
        hits += n;
        ++mine[static_cast<size_t>(best_terms + 1)];
      }
    }
    std::lock_guard<std::mutex> g(merge_lock);
    total_hits += hits;
    for (size_t t = 0; t < mine.size(); ++t) per_tier[t] += mine[t];
  };
  if (chunks > 1)
    pool_.together(st.db, survey);
  else
    survey(st.db);
  std::vector<char> scored(per_tier.size(), 1);
  if (req.sort == SortBy::relevance) {
    // Tiers in the order their files come: most terms first, fewest when the order is reversed.
    const bool reversed = req.descending == false;
    long long before_tier = 0;
    for (size_t i = 0; i < per_tier.size(); ++i) {
      const size_t t = reversed ? i : per_tier.size() - 1 - i;
      scored[t] = before_tier < static_cast<long long>(keep);
      before_tier += per_tier[t];
    }
  }
  next = 0;
  std::vector<Ranked> heap;
  heap.reserve(keep);
  auto push = [&](std::vector<Ranked>& h, const Ranked& x) {
    if (h.size() < keep) {
      h.push_back(x);
      std::push_heap(h.begin(), h.end(), before);
    } else if (before(x, h.front())) {
      std::pop_heap(h.begin(), h.end(), before);
      h.back() = x;
      std::push_heap(h.begin(), h.end(), before);
    }
  };
  auto score = [&](Db&) {
    std::vector<Ranked> mine;
    for (size_t c; (c = next++) < chunks;) {
      st.check_cancel();
      const size_t end = std::min(st.matches.size(), (c + 1) * CHUNK);
      for (size_t m = c * CHUNK; m < end; ++m) {
        const int best_terms = tier[m];
        if (!scored[static_cast<size_t>(best_terms + 1)]) continue;
        const uint32_t slot = st.matches[m];
        // The best segment: the lowest rank among the rows that hold the tier's terms.
        double best = 0;
        bool first = true;
        each_word(slot, [&](size_t w, uint64_t any) {
          for (; any; any &= any - 1) {
            const auto bit = static_cast<unsigned>(__builtin_ctzll(any));
            if (terms_at(w, bit) != best_terms) continue;
            const size_t row = w * 64 + bit;
            double sum = 0.0;
            double D = static_cast<double>(snap.size[row]);
            for (size_t j = 0; j < st.counts.size(); ++j) {
              if (int cnt = st.counts[j][row]) sum += bm25.part(j, cnt, D);
            }
            double rank = -1.0 * sum;
            if (first || rank < best) best = rank, first = false;
          }
        });
        push(mine, {slot, best_terms,
                    std::min(best, 0.0) - 0.6 * std::log1p(static_cast<double>(nrows[m])),
                    snap.file[slot]});
      }
    }
    std::lock_guard<std::mutex> g(merge_lock);
    for (const Ranked& x : mine) push(heap, x);
  };
  if (keep) {
    if (chunks > 1)
      pool_.together(st.db, score);
    else
      score(st.db);
  }
  std::sort_heap(heap.begin(), heap.end(), before);
  if (static_cast<size_t>(offset) < heap.size()) {
    st.page.assign(heap.begin() + static_cast<long>(offset), heap.end());
  }
  st.out.total_hits = total_hits;
}

// The page's records: metadata, matching segments and the ones shown.
void Searcher::_describe(State& st) {
  const auto& snap = *st.snap;
  // Only the rows where a positive term matches are read, all of the page's at once.
  std::vector<long long> rows;
  std::vector<size_t> rows_from;  // per page file: where its rows begin in `rows`
  std::vector<std::pair<long long, size_t>> starts;  // (first rowid, place in the page), ascending
  for (size_t i = 0; i < st.page.size(); ++i) {
    const Ranked& x = st.page[i];
    starts.emplace_back(snap.lo[x.slot], i);
    rows_from.push_back(rows.size());
    st.each_row_word(static_cast<size_t>(snap.lo[x.slot]), static_cast<size_t>(snap.hi[x.slot]),
                     [&](size_t w, uint64_t any) {
                       for (; any; any &= any - 1)
                         rows.push_back(static_cast<long long>(
                             w * 64 + static_cast<size_t>(__builtin_ctzll(any))));
                     });
  }
  rows_from.push_back(rows.size());
  std::sort(starts.begin(), starts.end());
  if (st.req.snippets) {
    FtsTokenizer tok(st.db);
    st.own_snippets = SnippetMaker(tok, st.any_term()).ok();
  }
  // The files' records, read by this thread; the rows (with their bodies when snippets are made
  // here), read in chunks by this thread and the helpers, each chunk into a list of its own.
  std::unordered_map<long long, SearchRecord> meta;
  struct Row {
    long long rowid, loc;
    std::string body;
  };
  const size_t parts = static_cast<size_t>(2 * pool_.threads());
  const size_t chunk = std::max<size_t>(64, (rows.size() + parts - 1) / parts);
  const size_t chunks = (rows.size() + chunk - 1) / chunk;
  std::vector<std::vector<Row>> read(chunks);
  std::atomic<size_t> next{0};
  auto records = [&] {
    for (size_t at = 0; at < st.page.size(); at += META_CHUNK) {
      size_t n = std::min(META_CHUNK, st.page.size() - at);
      Stmt q(st.db, sql::in_list(sql::FILE_META_IN, n));
      for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 1), st.page[at + i].id);
      while (q.step()) {
        SearchRecord r;
        r.id = q.int64(0);
        r.name = q.text(1);
        r.rel = q.text(2);
        r.type = q.text(3);
        r.ext = q.text(4);
        r.size = q.int64(5);
        r.mtime = q.dbl(6);
        r.kind = q.text(7);
        r.pages = q.int64(8);
        r.path = text_of(from_portable(q.text(9)) / path_of(r.rel));
        meta.emplace(r.id, std::move(r));
      }
    }
  };
  auto work = [&](Db& db) {
    if (&db == &st.db) records();
    std::optional<ReadTxn> txn;
    std::optional<DbWatch> watch;
    if (!st.join(db, txn, watch)) return;
    for (size_t c; (c = next++) < chunks;) {
      const auto from = rows.begin() + static_cast<long>(c * chunk);
      const std::vector<long long> part(
          from, from + static_cast<long>(std::min(chunk, rows.size() - c * chunk)));
      SegMap::each_row(db, part, st.own_snippets,
                       [&](long long rowid, long long loc, std::string_view body) {
                         read[c].push_back({rowid, loc, std::string(body)});
                       });
    }
  };
  if (chunks > 1)
    pool_.together(st.db, work);
  else
    work(st.db);
  // Snippets made here need the shown rows' bodies: they were read with the locations. A file's
  // shown rows are its first SHOWN content rows by (loc, rowid), or its first name rows when it
  // has no content row; as the rows are gone through, only the bodies of those that can still be
  // among them are kept.
  struct Kept {
    bool content = false;
    std::vector<std::pair<long long, long long>> rows;  // (loc, rowid)
  };
  std::vector<Kept> kept(st.own_snippets ? st.page.size() : 0);
  std::unordered_map<long long, long long> loc_of;
  for (auto& part : read) {
    for (Row& row : part) {
      const long long rowid = row.rowid, loc = row.loc;
      loc_of.emplace(rowid, loc);
      if (!st.own_snippets) continue;
      auto at = std::upper_bound(starts.begin(), starts.end(),
                                 std::pair<long long, size_t>(rowid, SIZE_MAX));
      Kept& k = kept[std::prev(at)->second];
      const bool content = loc >= 0;
      if (!content && k.content) continue;
      if (content && !k.content) {
        for (auto& [l, r] : k.rows) st.bodies.erase(r);
        k.rows.clear();
        k.content = true;
      }
      const std::pair<long long, long long> key(loc, rowid);
      if (k.rows.size() >= SHOWN) {
        auto worst = std::max_element(k.rows.begin(), k.rows.end());
        if (*worst < key) continue;
        st.bodies.erase(worst->second);
        *worst = key;
      } else {
        k.rows.push_back(key);
      }
      st.bodies.emplace(rowid, std::move(row.body));
    }
  }
  std::vector<Ranked> page;
  for (size_t i = 0; i < st.page.size(); ++i) {
    const Ranked& x = st.page[i];
    auto it = meta.find(x.id);
    if (it == meta.end()) continue;  // changed under a map of the same segment table
    std::vector<std::pair<long long, long long>> matching;  // (loc, rowid)
    for (size_t k = rows_from[i]; k < rows_from[i + 1]; ++k) {
      auto l = loc_of.find(rows[k]);
      if (l != loc_of.end()) matching.emplace_back(l->second, rows[k]);
    }
    std::stable_sort(matching.begin(), matching.end());
    auto content =
        std::find_if(matching.begin(), matching.end(), [](auto& m) { return m.first >= 0; });
    SearchRecord& r = it->second;
    r.nsegs = matching.end() - content;
    r.name_match = content != matching.begin();
    auto from = r.nsegs ? content : matching.begin();
    size_t count = std::min(SHOWN, static_cast<size_t>(matching.end() - from));
    std::vector<std::pair<long long, long long>> shown;
    for (auto m = from; m != from + static_cast<long>(count); ++m) {
      shown.emplace_back(m->second, m->first);
    }
    st.out.results.push_back(std::move(r));
    st.shown.push_back(std::move(shown));
    page.push_back(x);
  }
  st.page = std::move(page);
  st.check_cancel();
}

// Snippets of the shown segments, for the positive terms (any of them marks).
void Searcher::_snippets(State& st) {
  std::vector<long long> rowids;
  for (auto& s : st.shown) {
    for (auto& [rowid, loc] : s) rowids.push_back(rowid);
  }
  if (rowids.empty()) return;
  const std::string any = st.any_term();
  std::unordered_map<long long, std::string> snips;
  FtsTokenizer tok(st.db);
  if (st.own_snippets) {
    // Bodies read by _describe, inside the search's snapshot (any it did not keep, none so far,
    // read now); snippets made by this thread and the helpers, a chunk at a time.
    std::vector<long long> missing;
    for (long long r : rowids) {
      if (!st.bodies.count(r)) missing.push_back(r);
    }
    for (auto& [r, body] : SegMap::bodies(st.db, missing)) st.bodies.emplace(r, std::move(body));
    std::vector<std::pair<long long, const std::string*>> bodies;
    for (long long r : rowids) {
      auto it = st.bodies.find(r);
      if (it != st.bodies.end()) bodies.emplace_back(r, &it->second);
    }
    std::vector<std::string> made(bodies.size());
    constexpr size_t CHUNK = 32;
    std::atomic<size_t> next{0};
    const size_t chunks = (bodies.size() + CHUNK - 1) / CHUNK;
    auto work = [&](Db& db) {
      std::optional<FtsTokenizer> own;
      if (&db != &st.db) own.emplace(db);
      SnippetMaker maker(own ? *own : tok, any);
      for (size_t c; (c = next++) < chunks;) {
        for (size_t i = c * CHUNK; i < std::min(bodies.size(), (c + 1) * CHUNK); ++i) {
          made[i] = _clean_snip(maker.make(*bodies[i].second));
        }
      }
    };
    // One chunk is not worth waking a helper for.
    if (chunks > 1)
      pool_.together(st.db, work);
    else
      work(st.db);
    for (size_t i = 0; i < bodies.size(); ++i) snips[bodies[i].first] = std::move(made[i]);
  } else {
    // A phrase only the engine can follow: its own snippet().
    for (size_t at = 0; at < rowids.size(); at += SNIP_CHUNK) {
      size_t n = std::min(SNIP_CHUNK, rowids.size() - at);
      Stmt q(st.db, sql::in_list(sql::SEG_SNIPPETS_IN, n));
      q.bind(1, any);
      for (size_t i = 0; i < n; ++i) q.bind(static_cast<int>(i + 2), rowids[at + i]);
      while (q.step()) snips[q.int64(0)] = _clean_snip(q.text(1));
    }
  }
  for (size_t i = 0; i < st.shown.size(); ++i) {
    for (auto& [rowid, loc] : st.shown[i]) {
      auto it = snips.find(rowid);  // a row is shown once, in its own file
      st.out.results[i].hits.push_back({loc, it == snips.end() ? "" : std::move(it->second)});
    }
  }
}

std::vector<long long> Searcher::hit_locs(long long file_id, const std::string& text, bool prefix) {
  auto range = store_.seg_range(file_id);
  if (!range || !range->lo) return {};
  SearchRequest req;
  req.q = text;
  req.prefix = prefix;
  State st(req, store_.db(), *this);
  _parse(st);
  if (st.out.empty_query || !st.expr) return {};
  std::vector<long long> locs;
  Stmt q(st.db, sql::SEG_LOCS_MATCHING);
  q.bind(1, st.any_term()).bind(2, *range->lo).bind(3, range->hi ? *range->hi : *range->lo);
  while (q.step()) {
    if (q.int64(0) >= 0) locs.push_back(q.int64(0));
  }
  std::sort(locs.begin(), locs.end());
  return locs;
}

}  // namespace qlm
