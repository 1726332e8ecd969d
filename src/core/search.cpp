#include "core/search.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <future>
#include <unordered_map>

#include "core/data_dir.h"
#include "core/fts_tokens.h"
#include "core/snippet.h"
#include "query/query.h"

namespace qlm {
namespace {

// Page cache of a connection that searches: enough to keep the file rows and the upper levels of
// the segment table's B-trees between searches (a large index has millions of pages).
constexpr int SEARCH_CACHE_MB = 32;
constexpr size_t META_CHUNK = 900;
constexpr size_t SNIP_CHUNK = 500;
constexpr size_t SHOWN = 4;
// Below this many shown segments a helper thread (and its connection) costs more than it saves.
constexpr size_t PARALLEL_SNIPPETS = 100;

// The location of a row ranked by the Ranker: read only for the files a result shows.
constexpr long long UNKNOWN_LOC = LLONG_MIN;

struct Seg {
  long long loc, rowid;
  double rank;
};

struct Agg {
  long long id;
  double best = 0;
  long long n = 0;
  std::vector<Seg> segs;
  double score = 0;
};

// A matching file's row as a result shows it.
struct FileMeta {
  std::string name, rel, type, ext;
  long long size = 0;
  double mtime = 0;
  std::string kind;
  long long pages = 0;
  std::string root_path;  // stored form
  long long root_id = 0;
};

struct Candidate {
  Agg* agg;
  const FileMeta* meta;
  double score;
};

std::string _in_list(const std::string& head, size_t n) {
  std::string sql = head;
  for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  return sql + ")";
}

double _elapsed_ms(std::chrono::steady_clock::time_point t0) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count();
  return std::round(ms * 10) / 10;
}

// Metadata of the matching files by id, read in chunks.
std::unordered_map<long long, FileMeta> _metadata(Db& db, const std::vector<Agg>& files) {
  std::unordered_map<long long, FileMeta> out;
  out.reserve(files.size());
  for (size_t at = 0; at < files.size(); at += META_CHUNK) {
    size_t n = std::min(META_CHUNK, files.size() - at);
    Stmt st(db, _in_list("SELECT f.id, f.name, f.rel, f.type, f.ext, f.size, f.mtime, f.kind, "
                         "f.pages, r.path rp, f.root_id FROM files f JOIN roots r ON "
                         "r.id=f.root_id WHERE f.id IN (",
                         n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), files[at + i].id);
    while (st.step()) {
      out.emplace(st.int64(0), FileMeta{st.text(1), st.text(2), st.text(3), st.text(4),
                                        st.int64(5), st.dbl(6), st.text(7), st.int64(8),
                                        st.text(9), st.int64(10)});
    }
  }
  return out;
}

// The segments a result shows: its first four content segments by location, or, without any,
// its first four segments (the name segment alone). Sorts the file's segments by location.
std::vector<Seg> _shown(Agg& a, long long& nsegs) {
  std::stable_sort(a.segs.begin(), a.segs.end(),
                   [](const Seg& x, const Seg& y) { return x.loc < y.loc; });
  auto content =
      std::find_if(a.segs.begin(), a.segs.end(), [](const Seg& s) { return s.loc >= 0; });
  nsegs = a.segs.end() - content;
  auto from = nsegs ? content : a.segs.begin();
  size_t count = std::min(SHOWN, static_cast<size_t>(a.segs.end() - from));
  return std::vector<Seg>(from, from + count);
}

// The engine's content table behind `segs`: columns c0 (body), c1 (file_id) and c2 (loc) by rowid
// id. Rows read by rowid come from it directly: through the full-text table each lookup costs
// ten times as much.

// Reads the locations the Ranker left unknown for these files' segments, in chunks.
void _fill_locs(Db& db, const std::vector<Agg*>& files) {
  std::unordered_map<long long, long long*> want;
  for (Agg* a : files) {
    for (Seg& s : a->segs) {
      if (s.loc == UNKNOWN_LOC) want.emplace(s.rowid, &s.loc);
    }
  }
  std::vector<long long> rowids;
  for (auto& [rowid, loc] : want) rowids.push_back(rowid);
  std::sort(rowids.begin(), rowids.end());
  for (size_t at = 0; at < rowids.size(); at += SNIP_CHUNK) {
    size_t n = std::min(SNIP_CHUNK, rowids.size() - at);
    Stmt st(db, _in_list("SELECT id, c2 FROM segs_content WHERE id IN (", n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) *want.at(st.int64(0)) = st.int64(1);
  }
  // A row deleted since it was ranked went with its file; the metadata check drops that file
  // unless it came back meanwhile.
  for (auto& [rowid, loc] : want) {
    if (*loc == UNKNOWN_LOC) *loc = -1;
  }
}

using Snips = std::unordered_map<long long, std::string>;

// Snippets made from the segments' bodies with the engine's tokenizer, read in chunks. False
// (and nothing made) when the expression is one the maker leaves to the engine.
bool _own_snippets(Db& db, const std::string& fts, const std::vector<long long>& rowids,
                   Snips& out) {
  FtsTokenizer tok(db);
  SnippetMaker maker(tok, fts);
  if (!maker.ok()) return false;
  for (size_t at = 0; at < rowids.size(); at += SNIP_CHUNK) {
    size_t n = std::min(SNIP_CHUNK, rowids.size() - at);
    Stmt st(db, _in_list("SELECT id, c0 FROM segs_content WHERE id IN (", n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) out[st.int64(0)] = maker.make(st.text(1));
  }
  return true;
}

}  // namespace

Searcher::Searcher(Store& store, Options options)
    : store_(store), options_(options), ranker_(store, options.engine_ranking ? 1 : options.threads, options.split_rows) {}

template <class Run>
auto Searcher::_guarded(Query& q, Run run) -> decltype(run(std::string())) {
  try {
    return run(q.fts);
  } catch (const DbError& e) {
    if (!e.operational() || e.interrupted()) throw;
  }
  std::string words;
  for (auto& t : q.terms) {
    for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
  }
  Query fallback(words, true);
  if (fallback.empty()) return {};
  q.fts = fallback.fts;
  return run(q.fts);
}

template <class Row, class Read>
std::vector<Row> Searcher::_match(std::string_view sql, Query& q, const std::vector<Value>& params,
                                  Read read) {
  return _guarded(q, [&](const std::string& fts) {
    Stmt st(store_.db(), sql);
    st.bind(1, fts);
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 2), params[i]);
    std::vector<Row> rows;
    while (st.step()) rows.push_back(read(st));
    return rows;
  });
}

Json Searcher::search(const std::string& text, const std::vector<std::string>& types,
                      std::optional<long long> root, int limit, bool prefix,
                      const std::atomic<bool>* cancel) {
  try {
    return _search(text, types, root, limit, prefix, cancel);
  } catch (const DbError& e) {
    if (e.interrupted() && cancel && cancel->load()) throw SearchCancelled();
    throw;
  }
}

Json Searcher::_search(const std::string& text, const std::vector<std::string>& types,
                       std::optional<long long> root, int limit, bool prefix,
                       const std::atomic<bool>* cancel) {
  auto t0 = std::chrono::steady_clock::now();
  Query q(text, prefix);
  if (q.empty()) {
    return Json{{"results", Json::array()}, {"total_files", 0}, {"total_hits", 0}, {"ms", 0}};
  }
  Db& d = store_.db();
  d.set_cache_mb(SEARCH_CACHE_MB);
  DbWatch watch(d, cancel);

  // Matching segments, best first, grouped by file in order of first appearance.
  std::vector<Agg> files;
  std::unordered_map<long long, size_t> slot;
  {
    struct Hit {
      long long rowid, file_id, loc;
      double rank;
    };
    auto rows = _guarded(q, [&](const std::string& fts) {
      std::vector<Hit> hits;
      if (!options_.engine_ranking) {
        if (auto top = ranker_.top(d, fts, static_cast<size_t>(std::max(options_.max_rows, 0)), cancel)) {
          hits.reserve(top->size());
          for (auto& r : *top) hits.push_back({r.rowid, r.file_id, UNKNOWN_LOC, r.rank});
          return hits;
        }
      }
      Stmt st(d, "SELECT rowid, file_id, loc, rank FROM segs WHERE segs MATCH ? ORDER BY rank "
                 "LIMIT " + std::to_string(options_.max_rows));
      st.bind(1, fts);
      while (st.step()) hits.push_back({st.int64(0), st.int64(1), st.int64(2), st.dbl(3)});
      return hits;
    });
    for (const Hit& h : rows) {
      auto [it, fresh] = slot.emplace(h.file_id, files.size());
      if (fresh) files.emplace_back().id = h.file_id;
      Agg& a = files[it->second];
      a.best = std::min(a.best, h.rank);
      a.n += 1;
      a.segs.push_back({h.loc, h.rowid, h.rank});
    }
  }

  for (Agg& a : files) a.score = a.best - 0.6 * std::log1p(static_cast<double>(a.n));

  // Without filters the shown files are already known (unless a file vanished meanwhile): a
  // helper thread makes their snippets while this one reads the metadata.
  std::future<Snips> early;
  if (types.empty() && (!root || *root == 0) && limit > 0) {
    std::vector<Agg*> order;
    for (Agg& a : files) order.push_back(&a);
    std::stable_sort(order.begin(), order.end(),
                     [](const Agg* x, const Agg* y) { return x->score < y->score; });
    if (order.size() > static_cast<size_t>(limit)) order.resize(static_cast<size_t>(limit));
    _fill_locs(d, order);
    std::vector<long long> ids;
    long long nsegs = 0;
    for (size_t i = 0; i < order.size(); ++i) {
      for (auto& s : _shown(*order[i], nsegs)) ids.push_back(s.rowid);
    }
    if (ids.size() >= PARALLEL_SNIPPETS) {
      early = std::async(std::launch::async, [this, fts = q.fts, ids = std::move(ids)] {
        Snips out;
        _own_snippets(store_.db(), fts, ids, out);
        return out;
      });
    }
  }

  auto meta = _metadata(d, files);
  std::vector<Candidate> cands;
  long long total_hits = 0;
  for (Agg& a : files) {
    auto m = meta.find(a.id);
    if (m == meta.end()) continue;
    const FileMeta& f = m->second;
    if (!types.empty() && std::find(types.begin(), types.end(), f.type) == types.end()) continue;
    if (root && *root != 0 && f.root_id != *root) continue;
    cands.push_back({&a, &f, a.score});
    total_hits += a.n;
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score < y.score; });

  size_t shown_files = std::min(cands.size(), static_cast<size_t>(std::max(limit, 0)));
  {
    std::vector<Agg*> shown_aggs;
    for (size_t i = 0; i < shown_files; ++i) shown_aggs.push_back(cands[i].agg);
    _fill_locs(d, shown_aggs);
  }
  std::vector<std::vector<Seg>> shown(shown_files);
  Json results = Json::array();
  for (size_t i = 0; i < shown_files; ++i) {
    Agg& a = *cands[i].agg;
    const FileMeta& f = *cands[i].meta;
    long long nsegs = 0;
    shown[i] = _shown(a, nsegs);
    Json r;
    r["id"] = a.id;
    r["name"] = f.name;
    r["path"] = (from_portable(f.root_path) / f.rel).string();
    r["rel"] = f.rel;
    r["type"] = f.type;
    r["ext"] = f.ext;
    r["size"] = f.size;
    r["mtime"] = f.mtime;
    r["kind"] = f.kind;
    r["pages"] = f.pages;
    r["nsegs"] = nsegs;
    r["name_match"] = nsegs < static_cast<long long>(a.segs.size());
    results.push_back(std::move(r));
  }

  // Snippets: those the helper made, then the rest here; an expression the maker cannot follow
  // goes to the engine's snippet() with the same statement guard as every other.
  Snips snips;
  if (early.valid()) {
    try {
      snips = early.get();
    } catch (const std::exception&) {
      // Whatever the helper could not do is done below.
    }
  }
  std::vector<long long> missing;
  for (auto& segs : shown) {
    for (auto& s : segs) {
      if (!snips.count(s.rowid)) missing.push_back(s.rowid);
    }
  }
  if (!missing.empty() && !_own_snippets(d, q.fts, missing, snips)) {
    for (size_t at = 0; at < missing.size(); at += SNIP_CHUNK) {
      size_t n = std::min(SNIP_CHUNK, missing.size() - at);
      std::vector<Value> ids(missing.begin() + at, missing.begin() + at + n);
      auto rows = _match<std::pair<long long, std::string>>(
          _in_list("SELECT rowid, snippet(segs, 0, char(2), char(3), '\xe2\x80\xa6', "
                   "18) s FROM segs WHERE segs MATCH ? AND rowid IN (",
                   n),
          q, ids, [](const Stmt& st) { return std::pair(st.int64(0), st.text(1)); });
      for (auto& [rowid, snip] : rows) snips[rowid] = std::move(snip);
    }
  }
  for (size_t i = 0; i < shown_files; ++i) {
    Json hits = Json::array();
    for (auto& s : shown[i]) {
      auto it = snips.find(s.rowid);
      hits.push_back(
          {{"loc", s.loc}, {"snippet", it == snips.end() ? "" : _clean_snip(it->second)}});
    }
    results[i]["hits"] = std::move(hits);
  }

  Json out;
  out["results"] = std::move(results);
  out["total_files"] = static_cast<long long>(cands.size());
  out["total_hits"] = total_hits;
  out["ms"] = _elapsed_ms(t0);
  out["fts"] = q.fts;
  return out;
}

std::vector<long long> Searcher::hit_locs(long long file_id, const std::string& text,
                                         bool prefix) {
  auto range = store_.seg_range(file_id);
  Query q(text, prefix);
  if (!range || q.empty() || !range->lo) return {};
  std::vector<long long> locs;
  auto rows = _match<long long>(
      "SELECT DISTINCT loc FROM segs WHERE segs MATCH ? AND rowid BETWEEN ? AND ? ", q,
      {*range->lo, range->hi ? Value(*range->hi) : Value(nullptr)},
      [](const Stmt& st) { return st.int64(0); });
  for (long long loc : rows)
    if (loc >= 0) locs.push_back(loc);
  std::sort(locs.begin(), locs.end());
  return locs;
}

}  // namespace qlm
