// Writes file rows and their segments straight into an Index's tables, laid out as the segment
// writer lays them out (name segment at location -1 first, contiguous rowids, seg_lo/seg_hi),
// for tests of the code that reads them; and asks searches and listings in the API's JSON form.
#pragma once
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "core/index.h"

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
    d.rows("INSERT INTO files(root_id, rel, name, ext, type, size, mtime, kind, pages, status) "
           "VALUES(?,?,?,?,?,?,?,?,?,'ok')",
           {root_id, f.rel, name, ext, f.type, f.size, f.mtime, f.kind, f.pages});
    id = d.last_rowid();
    std::string name_body = std::regex_replace(f.rel, std::regex(R"([\\/_.\-]+)"), " ");
    d.rows("INSERT INTO segs(body, file_id, loc) VALUES(?,?,-1)", {name_body, id});
    long long lo = d.last_rowid(), hi = lo;
    for (auto& [loc, body] : f.segs) {
      d.rows("INSERT INTO segs(body, file_id, loc) VALUES(?,?,?)", {body, id, loc});
      hi = d.last_rowid();
    }
    d.rows("UPDATE files SET seg_lo=?, seg_hi=? WHERE id=?", {lo, hi, id});
  });
  return id;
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
