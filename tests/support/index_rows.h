// Writes file rows and their segments straight into an Index's tables, laid out as the segment
// writer lays them out (its own name segment at location -1 first, contiguous rowids,
// seg_lo/seg_hi), for tests of the code that reads them; reads the tables back through named
// queries, never by column position; and asks searches and listings in the API's JSON form.
#pragma once
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/index.h"
#include "core/writer.h"

namespace qlm::test {

struct FileRows {
  std::string rel;
  std::vector<std::pair<long long, std::string>> segs;  // (location, body) after the name
  std::string type = "text";
  std::string kind = "flow";
  long long size = 100;
  double mtime = 1700000000.5;
  long long pages = 1;
};

inline long long add_root_row(Index& ix, const std::string& stored_path) {
  long long id = 0;
  ix.store().write([&](Db& d) {
    d.rows("INSERT INTO roots(path) VALUES(?)", {stored_path});
    id = d.last_rowid();
  });
  return id;
}

// Returns the new file id.
inline long long add_file_rows(Index& ix, long long root_id, const FileRows& f) {
  long long id = 0;
  ix.store().write([&](Db& d) {
    std::string name = f.rel.substr(f.rel.find_last_of('/') + 1);
    std::string ext = name.find('.') == std::string::npos ? "" : name.substr(name.rfind('.') + 1);
    d.rows(
        "INSERT INTO files(root_id, rel, name, ext, type, size, mtime, kind, pages, status) "
        "VALUES(?,?,?,?,?,?,?,?,?,'ok')",
        {root_id, f.rel, name, ext, f.type, f.size, f.mtime, f.kind, f.pages});
    id = d.last_rowid();
    d.rows("INSERT INTO segs(body, file_id, loc) VALUES(?,?,-1)", {name_body(f.rel), id});
    long long lo = d.last_rowid(), hi = lo;
    for (auto& [loc, body] : f.segs) {
      d.rows("INSERT INTO segs(body, file_id, loc) VALUES(?,?,?)", {body, id, loc});
      hi = d.last_rowid();
    }
    d.rows("UPDATE files SET seg_lo=?, seg_hi=? WHERE id=?", {lo, hi, id});
  });
  return id;
}

// --- Named reads ---

// The id of the file stored under `rel` (in any root). Throws when there is none.
inline long long file_id(Index& ix, const std::string& rel) {
  Stmt st(ix.store().db(), "SELECT id FROM files WHERE rel=?");
  st.bind(1, rel);
  if (!st.step()) throw std::runtime_error("no file row for " + rel);
  return st.int64(0);
}

// The file stored under `rel`, read by the store's own record reader. Throws when there is none.
inline FileRecord file_of(Index& ix, const std::string& rel) {
  auto f = ix.store().file_record(file_id(ix, rel));
  if (!f) throw std::runtime_error("no file record for " + rel);
  return *f;
}

// The ids of every file row, ascending.
inline std::vector<long long> file_ids(Index& ix) {
  std::vector<long long> out;
  Stmt st(ix.store().db(), "SELECT id FROM files ORDER BY id");
  while (st.step()) out.push_back(st.int64(0));
  return out;
}

// How many rows one table holds, or the full-text table's rows that match `match`.
inline long long row_count(Index& ix, const std::string& table) {
  Stmt st(ix.store().db(), "SELECT count(*) FROM " + table);
  st.step();
  return st.int64(0);
}
inline long long segs_matching(Index& ix, const std::string& match) {
  Stmt st(ix.store().db(), "SELECT count(*) FROM segs WHERE segs MATCH ?");
  st.bind(1, match);
  st.step();
  return st.int64(0);
}

// One stored segment.
struct SegRow {
  long long rowid = 0, loc = 0;
  std::string body;
};

// The segments of one file in rowid order.
inline std::vector<SegRow> segs_of(Index& ix, long long file_id) {
  std::vector<SegRow> out;
  Stmt st(ix.store().db(), "SELECT rowid, loc, body FROM segs WHERE file_id=? ORDER BY rowid");
  st.bind(1, file_id);
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.text(2)});
  return out;
}

// One stored OCR page, its words as the stored JSON text.
struct OcrRow {
  long long file_id = 0, page = 0;
  double w = 0, h = 0;
  std::string words;
};

inline std::vector<OcrRow> ocr_rows(Index& ix) {
  std::vector<OcrRow> out;
  Stmt st(ix.store().db(), "SELECT file_id, page, w, h, words FROM ocr ORDER BY file_id, page");
  while (st.step()) out.push_back({st.int64(0), st.int64(1), st.dbl(2), st.dbl(3), st.text(4)});
  return out;
}

// The search answer as the API sends it.
inline Json search(Index& ix, const std::string& q, const std::vector<std::string>& types = {},
                   std::optional<long long> root = std::nullopt, long long limit = 300,
                   bool prefix = true) {
  SearchRequest r;
  r.q = q;
  r.types = types;
  r.root = root;
  r.limit = limit;
  r.prefix = prefix;
  return ix.search(r).to_json();
}

inline Json context(Index& ix, const std::string& q, const std::vector<std::string>& types = {},
                    std::optional<long long> root = std::nullopt, int words = 20,
                    bool prefix = true, int max_files = 1000) {
  ContextRequest r;
  r.search.q = q;
  r.search.types = types;
  r.search.root = root;
  r.search.prefix = prefix;
  r.words = words;
  r.max_files = max_files;
  return ix.context(r);
}

}  // namespace qlm::test
