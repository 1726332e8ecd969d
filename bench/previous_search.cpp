#include "previous_search.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <mutex>
#include <optional>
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
constexpr size_t META_CHUNK = 250;
constexpr size_t SHOWN_CHUNK = 25;  // shown files whose snippets one thread makes at a time
constexpr size_t SNIP_CHUNK = 500;
constexpr size_t SHOWN = 4;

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
  double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  return std::round(ms * 10) / 10;
}

// Metadata of files[at, at + n) into out[], by their place in `files` (`slot`: id to place).
// A file gone since it was ranked keeps no metadata.
void _metadata(Db& db, const std::vector<Agg>& files,
               const std::unordered_map<long long, size_t>& slot, size_t at, size_t n,
               std::vector<std::optional<FileMeta>>& out) {
  Stmt st(db, _in_list("SELECT f.id, f.name, f.rel, f.type, f.ext, f.size, f.mtime, f.kind, "
                       "f.pages, r.path rp, f.root_id FROM files f JOIN roots r ON "
                       "r.id=f.root_id WHERE f.id IN (",
                       n));
  for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), files[at + i].id);
  while (st.step()) {
    out[slot.at(st.int64(0))] =
        FileMeta{st.text(1), st.text(2), st.text(3),  st.text(4), st.int64(5),
                 st.dbl(6),  st.text(7), st.int64(8), st.text(9), st.int64(10)};
  }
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

// Snippets made by `maker` from the segments' bodies, read in chunks.
void _own_snippets(Db& db, const SnippetMaker& maker, const std::vector<long long>& rowids,
                   Snips& out) {
  for (size_t at = 0; at < rowids.size(); at += SNIP_CHUNK) {
    size_t n = std::min(SNIP_CHUNK, rowids.size() - at);
    Stmt st(db, _in_list("SELECT id, c0 FROM segs_content WHERE id IN (", n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) out[st.int64(0)] = maker.make(st.text(1));
  }
}

}  // namespace

PreviousSearch::PreviousSearch(Store& store, Options options)
    : store_(store),
      options_(options),
      ranker_(store, options.engine_ranking ? 1 : options.threads, options.split_rows,
              options.wait_map_rows) {}

template <class Run>
auto PreviousSearch::_guarded(const Query& q, std::string& expr, Run run)
    -> decltype(run(std::string())) {
  try {
    return run(expr);
  } catch (const DbError& e) {
    if (!e.operational() || e.interrupted()) throw;
  }
  std::string words;
  for (auto& t : q.terms) {
    for (auto& w : t.words) words += (words.empty() ? "" : " ") + w;
  }
  Query fallback(words, true);
  if (fallback.empty()) return {};
  expr = fallback.fts;
  return run(expr);
}

template <class Row, class Read>
std::vector<Row> PreviousSearch::_match(std::string_view sql, const Query& q, std::string& expr,
                                        const std::vector<Value>& params, Read read) {
  return _guarded(q, expr, [&](const std::string& fts) {
    Stmt st(store_.db(), sql);
    st.bind(1, fts);
    for (size_t i = 0; i < params.size(); ++i) st.bind(static_cast<int>(i + 2), params[i]);
    std::vector<Row> rows;
    while (st.step()) rows.push_back(read(st));
    return rows;
  });
}

Json PreviousSearch::search(const std::string& text, const std::vector<std::string>& types,
                            std::optional<long long> root, int limit, bool prefix,
                            const std::atomic<bool>* cancel) {
  try {
    return _search(text, types, root, limit, prefix, cancel);
  } catch (const DbError& e) {
    if (e.interrupted() && cancel && cancel->load()) throw SearchCancelled();
    throw;
  }
}

Json PreviousSearch::_search(const std::string& text, const std::vector<std::string>& types,
                             std::optional<long long> root, int limit, bool prefix,
                             const std::atomic<bool>* cancel) {
  auto t0 = std::chrono::steady_clock::now();
  Query q(text, prefix);
  std::string used = q.fts;  // the expression searched: the fallback's once the engine refused it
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
    auto rows = _guarded(q, used, [&](const std::string& fts) {
      std::vector<Hit> hits;
      if (!options_.engine_ranking) {
        if (auto top =
                ranker_.top(d, fts, static_cast<size_t>(std::max(options_.max_rows, 0)), cancel)) {
          hits.reserve(top->size());
          for (auto& r : *top) hits.push_back({r.rowid, r.file_id, UNKNOWN_LOC, r.rank});
          return hits;
        }
      }
      Stmt st(d,
              "SELECT rowid, file_id, loc, rank FROM segs WHERE segs MATCH ? ORDER BY rank "
              "LIMIT " +
                  std::to_string(options_.max_rows));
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

  // Metadata of every matching file, then the locations and snippets of the shown ones: both in
  // chunks that this thread and the ranker's helpers (each on its own connection) take in turn.
  std::vector<std::optional<FileMeta>> meta(files.size());
  {
    std::atomic<size_t> next{0};
    const size_t chunks = (files.size() + META_CHUNK - 1) / META_CHUNK;
    ranker_.together(d, [&](Db& db) {
      DbWatch w(db, cancel);
      for (size_t c; (c = next++) < chunks;) {
        _metadata(db, files, slot, c * META_CHUNK,
                  std::min(META_CHUNK, files.size() - c * META_CHUNK), meta);
      }
    });
  }
  std::vector<Candidate> cands;
  long long total_hits = 0;
  for (size_t i = 0; i < files.size(); ++i) {
    if (!meta[i]) continue;
    const FileMeta& f = *meta[i];
    if (!types.empty() && std::find(types.begin(), types.end(), f.type) == types.end()) continue;
    if (root && *root != 0 && f.root_id != *root) continue;
    cands.push_back({&files[i], &f, files[i].score});
    total_hits += files[i].n;
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score < y.score; });

  size_t shown_files = std::min(cands.size(), static_cast<size_t>(std::max(limit, 0)));
  std::vector<std::vector<Seg>> shown(shown_files);
  std::vector<long long> nsegs(shown_files);
  Snips snips;
  std::mutex snips_lock;
  std::atomic<bool> engine_snippets{false};
  {
    std::atomic<size_t> next{0};
    const size_t chunks = (shown_files + SHOWN_CHUNK - 1) / SHOWN_CHUNK;
    ranker_.together(d, [&](Db& db) {
      DbWatch w(db, cancel);
      std::optional<FtsTokenizer> tok;
      std::optional<SnippetMaker> maker;
      for (size_t c; (c = next++) < chunks;) {
        size_t from = c * SHOWN_CHUNK, to = std::min(shown_files, from + SHOWN_CHUNK);
        std::vector<Agg*> aggs;
        for (size_t i = from; i < to; ++i) aggs.push_back(cands[i].agg);
        _fill_locs(db, aggs);
        std::vector<long long> ids;
        for (size_t i = from; i < to; ++i) {
          shown[i] = _shown(*cands[i].agg, nsegs[i]);
          for (auto& sg : shown[i]) ids.push_back(sg.rowid);
        }
        if (!tok) {
          tok.emplace(db);
          maker.emplace(*tok, used);
        }
        if (!maker->ok()) {
          engine_snippets = true;
          continue;
        }
        Snips mine;
        _own_snippets(db, *maker, ids, mine);
        std::lock_guard<std::mutex> g(snips_lock);
        snips.merge(mine);
      }
    });
  }

  Json results = Json::array();
  for (size_t i = 0; i < shown_files; ++i) {
    Agg& a = *cands[i].agg;
    const FileMeta& f = *cands[i].meta;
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
    r["nsegs"] = nsegs[i];
    r["name_match"] = nsegs[i] < static_cast<long long>(a.segs.size());
    results.push_back(std::move(r));
  }

  // An expression the snippet maker cannot follow goes to the engine's snippet(), with the same
  // statement guard as every other.
  if (engine_snippets) {
    std::vector<long long> missing;
    for (auto& segs : shown) {
      for (auto& sg : segs) missing.push_back(sg.rowid);
    }
    for (size_t at = 0; at < missing.size(); at += SNIP_CHUNK) {
      size_t n = std::min(SNIP_CHUNK, missing.size() - at);
      std::vector<Value> ids(missing.begin() + at, missing.begin() + at + n);
      auto rows = _match<std::pair<long long, std::string>>(
          _in_list("SELECT rowid, snippet(segs, 0, char(2), char(3), '\xe2\x80\xa6', "
                   "18) s FROM segs WHERE segs MATCH ? AND rowid IN (",
                   n),
          q, used, ids, [](const Stmt& st) { return std::pair(st.int64(0), st.text(1)); });
      for (auto& [rowid, snip] : rows) snips[rowid] = std::move(snip);
    }
  }
  for (size_t i = 0; i < shown_files; ++i) {
    Json hits = Json::array();
    for (auto& sg : shown[i]) {
      auto it = snips.find(sg.rowid);
      hits.push_back(
          {{"loc", sg.loc}, {"snippet", it == snips.end() ? "" : _clean_snip(it->second)}});
    }
    results[i]["hits"] = std::move(hits);
  }

  Json out;
  out["results"] = std::move(results);
  out["total_files"] = static_cast<long long>(cands.size());
  out["total_hits"] = total_hits;
  out["ms"] = _elapsed_ms(t0);
  out["fts"] = used;
  return out;
}

}  // namespace qlm
