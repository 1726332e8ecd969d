// The index database's schema and every statement that names its tables: the statements that
// create the tables, the columns of the file table in the order records list them, and the named
// statements (by table) that the store, the writer, the search and the listing run. Code outside
// this file writes no table or column name of its own.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace qlm {

// Creates each table that is missing; run by the Store on every connection to a new file.
extern const char* const SCHEMA;

// The columns of `files` in table order: the order of a file record and of its JSON.
inline constexpr std::array<std::string_view, 14> FILE_COLUMNS = {
    "id",    "root_id", "rel",   "name",   "ext",    "type",   "size",
    "mtime", "kind",    "pages", "seg_lo", "seg_hi", "status", "error"};

// The position of a column in FILE_COLUMNS; a name not there does not compile.
consteval int file_column(std::string_view name) {
  for (size_t i = 0; i < FILE_COLUMNS.size(); ++i)
    if (FILE_COLUMNS[i] == name) return static_cast<int>(i);
  throw "no such column in files";
}

namespace sql {

// --- roots(id, path): the indexed folders, paths stored portably ---

inline constexpr std::string_view ROOT_ADD = "INSERT OR IGNORE INTO roots(path) VALUES(?)";
inline constexpr std::string_view ROOT_EXISTS = "SELECT 1 FROM roots WHERE id=?";
inline constexpr std::string_view ROOT_DELETE = "DELETE FROM roots WHERE id=?";
// Each root with its number of files (id, path, files), by path.
inline constexpr std::string_view ROOTS_WITH_COUNTS =
    "SELECT r.id, r.path, COUNT(f.id) n FROM roots r LEFT JOIN files f ON "
    "f.root_id=r.id GROUP BY r.id ORDER BY r.path";

// --- files: one row per indexed file, its segments the rowids seg_lo..seg_hi of segs ---

// Binds id (NULL for a fresh one), root_id, rel, name, ext, type, size, mtime, kind, pages,
// status, error.
inline constexpr std::string_view FILE_ADD =
    "INSERT INTO files(id, root_id, rel, name, ext, type, size, mtime, kind, pages, "
    "status, error) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr std::string_view FILE_SET_SEGS = "UPDATE files SET seg_lo=?, seg_hi=? WHERE id=?";
inline constexpr std::string_view FILE_SEGS = "SELECT seg_lo, seg_hi FROM files WHERE id=?";
inline constexpr std::string_view FILE_NEXT_ID = "SELECT MAX(id)+1 FROM files";
inline constexpr std::string_view FILE_EXISTS = "SELECT 1 FROM files WHERE id=?";
inline constexpr std::string_view FILE_DELETE = "DELETE FROM files WHERE id=?";
// (id, seg_lo, seg_hi) of every file of root ?.
inline constexpr std::string_view FILES_OF_ROOT =
    "SELECT id, seg_lo, seg_hi FROM files WHERE root_id=?";
// The ids of files whose last read failed.
inline constexpr std::string_view FILES_FAILED =
    "SELECT f.id FROM files f LEFT JOIN reread r ON r.file_id=f.id "
    "WHERE f.status='error' OR r.failed IS NOT NULL";
// (id, root_id, rel, size, mtime, seg_lo, seg_hi, ocr, failed, again, unrecorded failure) of
// the files f, with their reread state r; a condition on f follows (under_rel("f.", ...)).
inline constexpr std::string_view FILE_ROWS =
    "SELECT f.id, f.root_id, f.rel, f.size, f.mtime, f.seg_lo, f.seg_hi, r.ocr, r.failed, "
    "r.again, r.file_id IS NULL AND (f.status='error' OR f.error LIKE 'OCR failed%' OR "
    "f.error LIKE 'OCR output could not be read%') FROM files f "
    "LEFT JOIN reread r ON r.file_id=f.id";
// (id, name, rel, error, root_id) of files that failed or carry a notice, by name; binds a limit.
inline constexpr std::string_view FILES_WITH_ERRORS =
    "SELECT id, name, rel, error, root_id FROM files "
    "WHERE status='error' OR error IS NOT NULL ORDER BY name LIMIT ?";
inline constexpr std::string_view FILE_TOTALS =
    "SELECT COUNT(*) n, COALESCE(SUM(size),0) s FROM files";
inline constexpr std::string_view FILE_TYPE_COUNTS =
    "SELECT type, COUNT(*) n FROM files GROUP BY type ORDER BY type";
// The FILE_COLUMNS of file ? in their order, then its root's stored path.
const std::string& file_record();
// (id, name, rel, type, ext, size, mtime, kind, pages, root path) of files f whose ids follow
// as a list of parameters and a closing ")".
inline constexpr std::string_view FILE_META_IN =
    "SELECT f.id, f.name, f.rel, f.type, f.ext, f.size, f.mtime, f.kind, "
    "f.pages, r.path FROM files f JOIN roots r ON r.id=f.root_id "
    "WHERE f.id IN (";
// (id, seg_lo, seg_hi, root_id, type, size, mtime, name) of every file of a root that has
// segments.
inline constexpr std::string_view FILE_SPANS =
    "SELECT f.id, f.seg_lo, f.seg_hi, f.root_id, f.type, f.size, f.mtime, f.name FROM files f "
    "JOIN roots r ON r.id=f.root_id WHERE f.seg_lo IS NOT NULL";
// The ids of files with segments, in the order of their names.
inline constexpr std::string_view FILES_BY_NAME =
    "SELECT id FROM files WHERE seg_lo IS NOT NULL ORDER BY name COLLATE NOCASE, name, id";

// The condition for rows of root ?1 at or beneath the path ?2, `whole` when ?2 is "" (the whole
// root), over a table with root_id and rel (files, skipped) whose alias is `alias` ("f." or "").
std::string under_rel(std::string_view alias, bool whole);

// `head` (a statement ending in "IN (") followed by `n` placeholders and the closing ")".
std::string in_list(std::string_view head, size_t n);

// --- segs(body, file_id UNINDEXED, loc UNINDEXED): the full-text table ---
// loc is a page, or a block's first index; -1 for the file's name segment.

inline constexpr std::string_view SEG_ADD = "INSERT INTO segs(body, file_id, loc) VALUES(?,?,?)";
inline constexpr std::string_view SEGS_DELETE_RANGE =
    "DELETE FROM segs WHERE rowid BETWEEN ? AND ?";
inline constexpr std::string_view SEGS_OPTIMIZE = "INSERT INTO segs(segs) VALUES('optimize')";
// Sets one of the engine's options for the table (binds its name and value).
inline constexpr std::string_view SEGS_CONFIGURE = "INSERT INTO segs(segs, rank) VALUES(?, ?)";
inline constexpr std::string_view SEGS_TOP_ROWID = "SELECT max(rowid) FROM segs";
// (body, loc) of the content segments between two rowids, in rowid order.
inline constexpr std::string_view SEG_TEXTS_BETWEEN =
    "SELECT body, loc FROM segs WHERE rowid BETWEEN ? AND ? AND loc >= 0 ORDER BY rowid";
// The distinct locations of segments between ?2 and ?3 that match ?1.
inline constexpr std::string_view SEG_LOCS_MATCHING =
    "SELECT DISTINCT loc FROM segs WHERE segs MATCH ? AND rowid BETWEEN ? AND ?";
// (rowid, the engine's snippet) of segments matching ?1 whose rowids follow as parameters ?2...
// and a closing ")".
inline constexpr std::string_view SEG_SNIPPETS_IN =
    "SELECT rowid, snippet(segs, 0, char(2), char(3), '\xe2\x80\xa6', "
    "18) FROM segs WHERE segs MATCH ? AND rowid IN (";
// The engine's own tables behind segs: its structure blocks, its content (c0 body, c1 file_id,
// c2 loc, by id) and each row's token counts.
inline constexpr std::string_view SEGS_DATA_VERSION =
    "SELECT id, block FROM segs_data WHERE id IN (1, 10) ORDER BY id";
inline constexpr std::string_view SEGS_DATA_BLOCK = "SELECT block FROM segs_data WHERE id=?";
inline constexpr std::string_view SEGS_CONTENT_TABLE = "segs_content";
inline constexpr std::string_view SEGS_DOCSIZE_BETWEEN =
    "SELECT id, sz FROM segs_docsize WHERE id BETWEEN ? AND ?";
// The searches' own auxiliary functions over segs matching ?1.
inline constexpr std::string_view SEGS_SCAN_HITS =
    "SELECT qlm_hits(segs, ?2) FROM segs WHERE segs MATCH ?1 AND rowid BETWEEN ?3 AND ?4";
inline constexpr std::string_view SEGS_WALK =
    "SELECT qlm_walk(segs, ?2) FROM segs WHERE segs MATCH ?1 LIMIT 1";
// The index's own terms, through a view of the connection's temporary schema (the file is not
// touched): those from ?1 up to, not including, ?2, at most ?3 of them.
inline constexpr std::string_view SEGS_TERMS_VIEW =
    "CREATE VIRTUAL TABLE IF NOT EXISTS temp.segs_terms USING fts5vocab(main, segs, row)";
inline constexpr std::string_view SEGS_TERMS_BETWEEN =
    "SELECT term FROM temp.segs_terms WHERE term >= ?1 AND term < ?2 LIMIT ?3";
// The longest prefixes (in characters) that segs keeps an index of (prefix='2 3'): a longer
// prefix is found by merging the lists of every term under it.
inline constexpr int SEGS_PREFIX_INDEXED = 3;
inline constexpr std::string_view SEGS_INSTANCES =
    "SELECT rowid, qlm_inst(segs, ?4) FROM segs WHERE segs MATCH ?1 AND rowid BETWEEN "
    "?2 AND ?3";

// --- ocr(file_id, page, w, h, words): recognised words of a page, words as JSON ---

inline constexpr std::string_view OCR_PUT = "INSERT OR REPLACE INTO ocr VALUES(?,?,?,?,?)";
inline constexpr std::string_view OCR_OF_FILE = "SELECT page, w, h, words FROM ocr WHERE file_id=?";
inline constexpr std::string_view OCR_DELETE = "DELETE FROM ocr WHERE file_id=?";

// --- settings(k, v): one stored setting per key, v as JSON ---

inline constexpr std::string_view SETTINGS_ALL = "SELECT k, v FROM settings";
inline constexpr std::string_view SETTING_PUT = "REPLACE INTO settings VALUES(?,?)";

// --- skipped(root_id, rel, reason, size, mtime): what the last scan of a root left out ---

inline constexpr std::string_view SKIPPED_PUT = "INSERT OR REPLACE INTO skipped VALUES(?,?,?,?,?)";
inline constexpr std::string_view SKIPPED_ALL =
    "SELECT root_id, rel, reason, size, mtime FROM skipped";
inline constexpr std::string_view SKIPPED_OF_ROOT_DELETE = "DELETE FROM skipped WHERE root_id=?";
// Followed by under_rel("", ...).
inline constexpr std::string_view SKIPPED_DELETE = "DELETE FROM skipped";
inline constexpr std::string_view SKIPPED_COUNTS =
    "SELECT root_id, reason, COUNT(*) FROM skipped GROUP BY root_id, reason";
// The count, and the (rel, reason) by rel, of root ?'s entries; SKIPPED_AND_REASON may follow
// the root's condition, SKIPPED_PAGE_END (binding a limit) ends the page.
inline constexpr std::string_view SKIPPED_COUNT = "SELECT COUNT(*) FROM skipped WHERE root_id=?";
inline constexpr std::string_view SKIPPED_PAGE = "SELECT rel, reason FROM skipped WHERE root_id=?";
inline constexpr std::string_view SKIPPED_AND_REASON = " AND reason=?";
inline constexpr std::string_view SKIPPED_PAGE_END = " ORDER BY rel LIMIT ?";

// --- reread(file_id, ocr, failed, again): why a file is read again though unchanged ---

inline constexpr std::string_view REREAD_PUT = "INSERT INTO reread VALUES(?,?,?,?)";
inline constexpr std::string_view REREAD_ADD = "INSERT OR IGNORE INTO reread(file_id) VALUES(?)";
inline constexpr std::string_view REREAD_AGAIN = "UPDATE reread SET again=1 WHERE file_id=?";
inline constexpr std::string_view REREAD_DELETE = "DELETE FROM reread WHERE file_id=?";

}  // namespace sql
}  // namespace qlm
