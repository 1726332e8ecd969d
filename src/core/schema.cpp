#include "core/schema.h"

namespace qlm {

const char* const SCHEMA = R"(
CREATE TABLE IF NOT EXISTS roots(id INTEGER PRIMARY KEY, path TEXT UNIQUE);
CREATE TABLE IF NOT EXISTS files(
  id INTEGER PRIMARY KEY, root_id INT, rel TEXT, name TEXT, ext TEXT, type TEXT, size INT,
  mtime REAL, kind TEXT, pages INT, seg_lo INT, seg_hi INT, status TEXT, error TEXT,
  UNIQUE(root_id, rel));
CREATE VIRTUAL TABLE IF NOT EXISTS segs USING fts5(
  body, file_id UNINDEXED, loc UNINDEXED,
  tokenize='unicode61 remove_diacritics 2', prefix='2 3');
CREATE TABLE IF NOT EXISTS ocr(file_id INT, page INT, w REAL, h REAL, words TEXT,
  PRIMARY KEY(file_id, page));
CREATE TABLE IF NOT EXISTS settings(k TEXT PRIMARY KEY, v TEXT);
CREATE TABLE IF NOT EXISTS skipped(root_id INT, rel TEXT, reason TEXT, size INT, mtime REAL,
  PRIMARY KEY(root_id, rel));
CREATE TABLE IF NOT EXISTS reread(file_id INTEGER PRIMARY KEY, ocr TEXT, failed TEXT, again INT);
)";

}  // namespace qlm

namespace qlm::sql {

const std::string& file_record() {
  static const std::string text = [] {
    std::string cols;
    for (std::string_view c : FILE_COLUMNS) cols += "f." + std::string(c) + ", ";
    return "SELECT " + cols + "r.path FROM files f JOIN roots r ON r.id=f.root_id WHERE f.id=?";
  }();
  return text;
}

// A range over the (root_id, rel) index ('0' is the character after '/'), then the exact test,
// which the range alone would pass for names that go on with a character below '/' ("a.txt"
// beside the folder "a").
std::string under_rel(std::string_view alias, bool whole) {
  const std::string f(alias);
  const std::string rel = f + "rel";
  if (whole) return " WHERE " + f + "root_id=?1";
  return " WHERE " + f + "root_id=?1 AND " + rel + ">=?2 AND " + rel + "<?2||'0' AND (" + rel +
         "=?2 OR substr(" + rel + ", length(?2)+1, 1)='/')";
}

std::string in_list(std::string_view head, size_t n) {
  std::string text(head);
  for (size_t i = 0; i < n; ++i) text += i ? ",?" : "?";
  return text + ")";
}

}  // namespace qlm::sql
