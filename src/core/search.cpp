// Ranked search over the segment table: match, group by file, score, filter, and add snippets.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <future>
#include <unordered_map>

#include "core/data_dir.h"
#include "core/fts_tokens.h"
#include "core/index.h"
#include "core/snippet.h"
#include "query/query.h"

namespace qlm {
namespace {

constexpr int MAX_ROWS = 50000;
constexpr size_t META_CHUNK = 900;
constexpr size_t SNIP_CHUNK = 500;
constexpr size_t SHOWN = 4;
// Below this many shown segments a helper thread (and its connection) costs more than it saves.
constexpr size_t PARALLEL_SNIPPETS = 100;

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

struct Candidate {
  Agg* agg;
  const std::vector<Value>* meta;
  double score;
};

// Result codes the engine uses for conditions of the moment or of the statement (a malformed
// expression, a busy or locked database, I/O): the ones worth one retry with the fallback.
bool _operational(int code) {
  switch (code & 0xFF) {
    case SQLITE_ERROR: case SQLITE_PERM: case SQLITE_ABORT: case SQLITE_BUSY:
    case SQLITE_LOCKED: case SQLITE_READONLY: case SQLITE_INTERRUPT: case SQLITE_IOERR:
    case SQLITE_FULL: case SQLITE_CANTOPEN: case SQLITE_PROTOCOL: case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

std::string _in_list(const std::string& head, size_t n) {
  std::string sql = head;
  for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
  return sql + ")";
}

long long _int(const Value& v) {
  if (auto* n = std::get_if<long long>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return static_cast<long long>(*d);
  return 0;
}

double _real(const Value& v) {
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* n = std::get_if<long long>(&v)) return static_cast<double>(*n);
  return 0;
}

Json _json(const Value& v) {
  if (auto* n = std::get_if<long long>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

std::string _text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return "";
}

double _elapsed_ms(std::chrono::steady_clock::time_point t0) {
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0)
                  .count();
  return std::round(ms * 10) / 10;
}

// Metadata rows by file id, read in chunks: id, name, rel, type, ext, size, mtime, kind, pages,
// root path, root id.
std::unordered_map<long long, std::vector<Value>> _metadata(Db& db,
                                                            const std::vector<Agg>& files) {
  std::unordered_map<long long, std::vector<Value>> out;
  out.reserve(files.size());
  for (size_t at = 0; at < files.size(); at += META_CHUNK) {
    size_t n = std::min(META_CHUNK, files.size() - at);
    Stmt st(db, _in_list("SELECT f.id, f.name, f.rel, f.type, f.ext, f.size, f.mtime, f.kind, "
                         "f.pages, r.path rp, f.root_id FROM files f JOIN roots r ON "
                         "r.id=f.root_id WHERE f.id IN (",
                         n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), files[at + i].id);
    while (st.step()) {
      std::vector<Value> row;
      for (int c = 0; c < st.columns(); ++c) row.push_back(st.value(c));
      out.emplace(st.int64(0), std::move(row));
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
    Stmt st(db, _in_list("SELECT rowid, body FROM segs WHERE rowid IN (", n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) out[st.int64(0)] = maker.make(st.text(1));
  }
  return true;
}

}  // namespace

std::vector<std::vector<Value>> Index::_match(std::string_view sql, Query& q,
                                              const std::vector<Value>& params) {
  auto run = [&](const std::string& fts) {
    std::vector<Value> all{fts};
    all.insert(all.end(), params.begin(), params.end());
    return db().rows(sql, all);
  };
  try {
    return run(q.fts);
  } catch (const DbError& e) {
    if (!_operational(e.code)) throw;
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

Json Index::search(const std::string& text, const std::vector<std::string>& types,
                   std::optional<long long> root, int limit, bool prefix) {
  auto t0 = std::chrono::steady_clock::now();
  Query q(text, prefix);
  if (q.empty()) {
    return Json{{"results", Json::array()}, {"total_files", 0}, {"total_hits", 0}, {"ms", 0}};
  }
  Db& d = db();

  // Matching segments, best first, grouped by file in order of first appearance.
  std::vector<Agg> files;
  std::unordered_map<long long, size_t> slot;
  {
    auto rows = _match("SELECT rowid, file_id, loc, rank FROM segs WHERE segs MATCH ? "
                       "ORDER BY rank LIMIT " + std::to_string(MAX_ROWS),
                       q);
    for (auto& r : rows) {
      long long fid = _int(r[1]);
      auto [it, fresh] = slot.emplace(fid, files.size());
      if (fresh) files.emplace_back().id = fid;
      Agg& a = files[it->second];
      double rank = _real(r[3]);
      a.best = std::min(a.best, rank);
      a.n += 1;
      a.segs.push_back({_int(r[2]), _int(r[0]), rank});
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
    std::vector<long long> ids;
    long long nsegs = 0;
    for (size_t i = 0; i < order.size() && i < static_cast<size_t>(limit); ++i) {
      for (auto& s : _shown(*order[i], nsegs)) ids.push_back(s.rowid);
    }
    if (ids.size() >= PARALLEL_SNIPPETS) {
      early = std::async(std::launch::async, [this, fts = q.fts, ids = std::move(ids)] {
        Snips out;
        _own_snippets(db(), fts, ids, out);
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
    const auto& row = m->second;
    if (!types.empty() && std::find(types.begin(), types.end(), _text(row[3])) == types.end()) {
      continue;
    }
    if (root && *root != 0 && _int(row[10]) != *root) continue;
    cands.push_back({&a, &row, a.score});
    total_hits += a.n;
  }
  std::stable_sort(cands.begin(), cands.end(),
                   [](const Candidate& x, const Candidate& y) { return x.score < y.score; });

  size_t shown_files = std::min(cands.size(), static_cast<size_t>(std::max(limit, 0)));
  std::vector<std::vector<Seg>> shown(shown_files);
  Json results = Json::array();
  for (size_t i = 0; i < shown_files; ++i) {
    Agg& a = *cands[i].agg;
    const auto& row = *cands[i].meta;
    long long nsegs = 0;
    shown[i] = _shown(a, nsegs);
    Json r;
    r["id"] = a.id;
    r["name"] = _json(row[1]);
    r["path"] = (from_portable(_text(row[9])) / _text(row[2])).string();
    r["rel"] = _json(row[2]);
    r["type"] = _json(row[3]);
    r["ext"] = _json(row[4]);
    r["size"] = _json(row[5]);
    r["mtime"] = row[6].index() == 1 ? Json(_real(row[6])) : _json(row[6]);
    r["kind"] = _json(row[7]);
    r["pages"] = _json(row[8]);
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
      auto rows = _match(_in_list("SELECT rowid, snippet(segs, 0, char(2), char(3), '\xe2\x80\xa6', "
                                  "18) s FROM segs WHERE segs MATCH ? AND rowid IN (",
                                  n),
                         q, ids);
      for (auto& row : rows) snips[_int(row[0])] = _text(row[1]);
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

std::vector<long long> Index::hit_locs(long long file_id, const std::string& text, bool prefix) {
  auto range = db().rows("SELECT seg_lo, seg_hi FROM files WHERE id=?", {file_id});
  Query q(text, prefix);
  if (range.empty() || q.empty() || std::holds_alternative<std::nullptr_t>(range[0][0])) {
    return {};
  }
  std::vector<long long> locs;
  for (auto& r : _match("SELECT DISTINCT loc FROM segs WHERE segs MATCH ? AND rowid BETWEEN ? "
                        "AND ? ",
                        q, {range[0][0], range[0][1]})) {
    long long loc = _int(r[0]);
    if (loc >= 0) locs.push_back(loc);
  }
  std::sort(locs.begin(), locs.end());
  return locs;
}

}  // namespace qlm
