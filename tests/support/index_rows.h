// Writes file rows and their segments straight into an Index's tables through the segment
// writer's own layout (FileLayout: the name segment at location -1 first, contiguous rowids,
// seg_lo/seg_hi) and the schema's named statements, for tests of the code that reads them; reads
// the tables back through named queries, never by column position; and asks searches and
// listings in the API's JSON form.
#pragma once
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "core/index.h"
#include "core/schema.h"
#include "core/writer.h"

namespace qlm::test {

struct FileRows {
  std::string rel;
  // Braced so that an initializer may leave them out without a warning.
  std::vector<std::pair<long long, std::string>> segs{};  // (location, body) after the name
  std::string type = "text";
  std::string kind = "flow";
  long long size = 100;
  double mtime = 1700000000.5;
  long long pages = 1;
  std::string status = "ok";
  std::optional<std::string> error{};  // the failure or notice stored with the row
  std::optional<long long> id{};       // the row's id; by default the next one
};

// Adds a root row for `stored_path` as it stands (the store's add_root checks the folder on
// disk); returns its id.
inline long long add_root_row(Index& ix, const std::string& stored_path) {
  long long id = 0;
  ix.store().write([&](Db& d) {
    d.rows(std::string(sql::ROOT_ADD), {stored_path});
    id = d.last_rowid();
  });
  return id;
}

// Lays out one file as the segment writer does; returns the new file id.
inline long long add_file_rows(Store& store, long long root_id, const FileRows& f) {
  long long id = 0;
  store.write([&](WriteTxn& t) {
    FileLayout layout(t);
    Value row_id = nullptr;
    if (f.id) row_id = *f.id;
    id = layout.begin(
        {row_id, root_id, f.rel, f.type, f.size, f.mtime, f.kind, f.pages, f.status, f.error});
    for (const auto& [loc, body] : f.segs) layout.add(body, loc);
    layout.end();
  });
  return id;
}
inline long long add_file_rows(Index& ix, long long root_id, const FileRows& f) {
  return add_file_rows(ix.store(), root_id, f);
}

// Stores the recognised words of one page of a file (`words` as the stored JSON text), as the
// writer stores a result's OCR pages.
inline void add_ocr_page(Index& ix, long long file_id, long long page, double w, double h,
                         const std::string& words) {
  ix.store().write([&](Db& d) { d.rows(std::string(sql::OCR_PUT), {file_id, page, w, h, words}); });
}

// Stores a setting's value as JSON text as it stands, unchecked (as an older version, or a hand,
// may have left it).
inline void put_setting_text(Index& ix, const std::string& key, const std::string& json_text) {
  ix.store().write([&](Db& d) { d.rows(std::string(sql::SETTING_PUT), {key, json_text}); });
}

// Sets the stored state of the file under `rel` (of every file for ""), as a failed read or a
// notice leaves it.
inline void set_file_state(Index& ix, const std::string& rel, const std::string& status,
                           const std::optional<std::string>& error) {
  Value err = nullptr;
  if (error) err = *error;
  ix.store().write([&](Db& d) {
    if (rel.empty())
      d.rows("UPDATE files SET status=?, error=?", {status, err});
    else
      d.rows("UPDATE files SET status=?, error=? WHERE rel=?", {status, err, rel});
  });
}

// Adds a content segment after the last one written and makes it the file's last: for a file
// whose rows are the last ones written, as the writer would have laid it out with that text.
inline void append_seg(Index& ix, long long file_id, long long loc, const std::string& body) {
  ix.store().write([&](Db& d) {
    d.rows(std::string(sql::SEG_ADD), {body, file_id, loc});
    d.rows("UPDATE files SET seg_hi=? WHERE id=?", {d.last_rowid(), file_id});
  });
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

// Every file row by the store's own record reader, in id order.
inline std::vector<FileRecord> file_records(Index& ix) {
  std::vector<FileRecord> out;
  for (long long id : file_ids(ix))
    if (auto f = ix.store().file_record(id)) out.push_back(std::move(*f));
  return out;
}

// How many file rows `keep` accepts.
template <class Keep>
long long count_files(Index& ix, Keep keep) {
  long long n = 0;
  for (const FileRecord& f : file_records(ix)) n += keep(f) ? 1 : 0;
  return n;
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

// The stored settings as their JSON texts, by key.
inline std::map<std::string, std::string> stored_settings(Index& ix) {
  std::map<std::string, std::string> out;
  Stmt st(ix.store().db(), sql::SETTINGS_ALL);
  while (st.step()) out[st.text(0)] = st.text(1);
  return out;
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
  return ix.context(r).to_json();
}

}  // namespace qlm::test
