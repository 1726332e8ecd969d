/*
 * Reads and writes the index database: settings, root folders, file rows, skipped files, OCR pages
 * and the marks for files to be read again. Every thread works on its own connection, which db()
 * opens on first use and keeps under the Store's serial number. Reads go straight to that
 * connection, while row changes run inside write(), and the helpers that take a WriteTxn expect to
 * be called from there. The constructor applies the schema before anything else can query it. Root
 * folders are stored in a portable form and turned back into real paths on reading; settings are
 * checked both when stored and when read.
 */
#include "core/store.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

#include "core/data_dir.h"
#include "core/schema.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {

const char* const CRASH_TEXT = "Extraction crashed (file may be corrupt)";

// roots() reports a count for each of these and skipped() refuses any other reason. The error text
// in skipped() spells the list out by hand, so the two must change together.
const std::vector<std::string> SKIP_REASONS = {"unsupported", "too_large", "hidden", "excluded",
                                               "unreadable"};

namespace {

// Each Store gets a serial number so a thread's connection map never confuses a destroyed
// Store with a new one at the same address.
std::atomic<long long> SERIAL{0};
// Being thread_local, the map needs no lock, and no connection is shared between threads.
thread_local std::map<long long, std::unique_ptr<Db>> CONNS;

// "~" becomes the value of HOME and "~/a" becomes HOME followed by "/a", since substr(1) keeps the
// slash. Other paths come back unchanged.
std::string _expand_home(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  if (p.size() > 1 && p[1] != '/') return p;  // "~user" forms are left alone
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + p.substr(1);
}

// What each setting holds and how much of it: the only values set_settings stores.
enum class Kind { flag, whole, text };
// One setting's key, type and bound; `most` plays no part for a flag.
struct Rule {
  const char* key;
  Kind kind;
  long long most;  // characters of a text, or the largest whole number
};
// A new setting needs an entry here and in DEFAULTS. With only a default it could be neither
// stored nor overridden, and with only a rule it would be missing from settings() until someone
// stored it.
constexpr Rule RULES[] = {
    {"ocr", Kind::flag, 0},
    {"ocr_lang", Kind::text, 200},
    {"ocr_pdf_pages", Kind::whole, 100000},
    {"prefix", Kind::flag, 0},
    {"skip_hidden", Kind::flag, 0},
    {"exclude", Kind::text, 10000},
    {"watch", Kind::flag, 0},
};

// Returns nullptr for an unknown key, which callers treat as a key to pass over, not as an error.
const Rule* _rule(const std::string& key) {
  for (const Rule& r : RULES)
    if (key == r.key) return &r;
  return nullptr;
}

// Why `v` cannot be stored for `r`, or "" when it can.
std::string _invalid(const Rule& r, const Json& v) {
  switch (r.kind) {
    case Kind::flag:
      return v.is_boolean() ? "" : "must be true or false";
    case Kind::whole: {
      // Accepts 30 and also 30.0, since a client may send whole numbers as floats; 30.5 fails
      // because trunc gives 30. The type tests come first, so get<double>() is reached only for
      // numbers.
      bool whole = v.is_number_integer() ||
                   (v.is_number_float() && std::trunc(v.get<double>()) == v.get<double>());
      if (whole && v.get<double>() >= 0 && v.get<double>() <= static_cast<double>(r.most))
        return "";
      return "must be a whole number from 0 to " + std::to_string(r.most);
    }
    case Kind::text:
      // The length is measured in characters, so accented text is not cut short by its byte count.
      // get_ref throws on anything but a string, hence the type test before it.
      if (v.is_string() &&
          utf8_length(v.get_ref<const std::string&>()) <= static_cast<size_t>(r.most))
        return "";
      return "must be a text of at most " + std::to_string(r.most) + " characters";
  }
  return "";
}

// A stored value as every reader sees it: flags by the one truth test, whole numbers by the one
// whole-number rule. Throws Error when the stored value cannot serve (the default then stands).
Json _readable(const Rule& r, const Json& v) {
  switch (r.kind) {
    case Kind::flag:
      // More lenient than _invalid: a stored value that is not a boolean is turned into one here
      // instead of being refused.
      return truthy(v);
    case Kind::whole: {
      long long n = whole_number(v, r.key);
      // _invalid is called for its wording only. With n = 200000 and a bound of 100000 it yields
      // "must be a whole number from 0 to 100000".
      if (n < 0 || n > r.most) throw Error("ValueError", _invalid(r, Json(n)));
      return n;
    }
    case Kind::text: {
      std::string why = _invalid(r, v);
      if (!why.empty()) throw Error("ValueError", why);
      return v;
    }
  }
  return v;
}

// An absent value becomes JSON null, so the key still appears in the record.
template <class T>
Json _opt(const std::optional<T>& v) {
  return v ? Json(*v) : Json(nullptr);
}

}  // namespace

Json FileRecord::to_json() const {
  Json rec;
  rec["id"] = id;
  rec["root_id"] = root_id;
  rec["rel"] = rel;
  rec["name"] = name;
  rec["ext"] = ext;
  rec["type"] = type;
  rec["size"] = size;
  rec["mtime"] = mtime;
  rec["kind"] = kind;
  rec["pages"] = pages;
  rec["seg_lo"] = _opt(seg_lo);
  rec["seg_hi"] = _opt(seg_hi);
  rec["status"] = status;
  rec["error"] = _opt(error);
  rec["path"] = path;
  return rec;
}

// Built once, on the first call, and shared from then on; settings() copies it before putting
// stored values on top.
const Json& Store::DEFAULTS() {
  static const Json d = {
      {"ocr", true},
      {"ocr_lang", "eng"},
      {"ocr_pdf_pages", 30},
      {"prefix", true},
      {"skip_hidden", true},
      {"exclude", "node_modules;.git;__pycache__;$RECYCLE.BIN;System Volume Information"},
      {"watch", true},
  };
  return d;
}

// The atomic increment gives each Store in the process a number of its own, starting at 1. db()
// depends on both path_ and serial_, so it can run only after the two are initialised.
Store::Store(fs::path path) : path_(std::move(path)), serial_(++SERIAL) {
  std::lock_guard<std::mutex> g(wlock_);
  db().exec(SCHEMA);
  // The index holds the text of the user's files: owner-only, whatever the umask made of it or an
  // earlier version left. The engine gives the side files the database file's permissions when it
  // makes them; those already there are narrowed here too.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    // += appends to the name without a separator, giving "index.db-wal" where /= would give a path
    // below the file. The error_code forms keep a side file that does not exist from failing the
    // constructor.
    fs::path f = path_;
    f += suffix;
    std::error_code ec;
    if (fs::is_regular_file(f, ec))
      fs::permissions(f, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                      ec);
  }
}

// Closes the connection of the destroying thread only. Those of other threads last until their
// threads end, and as serial numbers are not reused, no later Store picks them up.
Store::~Store() { CONNS.erase(serial_); }

// The returned connection belongs to the calling thread and must not be handed to another one.
// operator[] makes an empty slot the first time, which is the sign to open the database.
Db& Store::db() {
  auto& slot = CONNS[serial_];
  if (!slot) slot = std::make_unique<Db>(text_of(path_));
  return *slot;
}

void Store::optimize() {
  std::lock_guard<std::mutex> g(wlock_);
  db().exec(sql::SEGS_OPTIMIZE);
}

// The result holds every default key, overridden where a usable value is stored. `problems`, when
// given, is emptied first and then maps each refused key to its reason, so an empty object means
// that nothing was refused.
Json Store::settings(Json* problems) {
  Json s = DEFAULTS();
  if (problems) *problems = Json::object();
  Stmt st(db(), sql::SETTINGS_ALL);
  while (st.step()) {
    std::string key = st.text(0);
    const Rule* rule = _rule(key);
    if (!rule) continue;
    try {
      // A NULL column is read as JSON null. For a text setting that is refused, and the default
      // stays.
      s[key] = _readable(*rule, parse_json(st.opt_text(1).value_or("null")));
    } catch (const Error& e) {
      // The default stands in for a stored value that cannot serve; the caller hears why.
      if (problems) (*problems)[key] = e.what();
    }
  }
  return s;
}

// Checks every value before writing the first, so one bad value means that none of the map is
// stored. Unknown keys are ignored in both passes.
void Store::set_settings(const Json& values) {
  if (!values.is_object()) throw Error("ValueError", "settings must be a map");
  for (auto it = values.begin(); it != values.end(); ++it) {
    const Rule* rule = _rule(it.key());
    if (!rule) continue;
    std::string why = _invalid(*rule, it.value());
    if (!why.empty()) throw Error("ValueError", "setting " + it.key() + " " + why);
  }
  write([&](Db& d) {
    Stmt st(d, sql::SETTING_PUT);
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (!_rule(it.key())) continue;
      st.bind(1, it.key()).bind(2, to_json(it.value()));
      st.run();
      // SQLite accepts new bindings only on a statement that has been reset, so this must come
      // before the next round.
      st.reset();
    }
  });
}

std::vector<RootRow> Store::root_rows() {
  std::vector<RootRow> out;
  Stmt st(db(), sql::ROOTS_WITH_COUNTS);
  while (st.step()) out.push_back({st.int64(0), st.text(1), st.int64(2)});
  return out;
}

Json Store::roots() {
  // Root id to an object of reason and count. Indexing a null Json by a string turns it into an
  // object, so no set-up is needed.
  std::map<long long, Json> skipped;
  {
    Stmt st(db(), sql::SKIPPED_COUNTS);
    while (st.step()) skipped[st.int64(0)][st.text(1)] = st.int64(2);
  }
  Json out = Json::array();
  for (const RootRow& row : root_rows()) {
    fs::path resolved = from_portable(row.stored);
    std::error_code ec;
    Json r;
    r["id"] = row.id;
    r["path"] = text_of(resolved);
    r["files"] = row.files;
    r["exists"] = fs::is_directory(resolved, ec);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    r["portable"] = row.stored.rfind("@app/", 0) == 0;
    Json counts;
    // For a root without skipped files, operator[] adds a null entry, hence the is_object() test
    // below. contains() is needed as well, because reading a missing key of a const Json is
    // undefined.
    const Json& known = skipped[row.id];
    for (const std::string& reason : SKIP_REASONS)
      counts[reason] = known.is_object() && known.contains(reason) ? known[reason] : Json(0);
    r["skipped"] = std::move(counts);
    out.push_back(std::move(r));
  }
  return out;
}

void Store::add_root(const std::string& folder) {
  // The home folder is put in first, because to the file system "~" is an ordinary name and the
  // path would be taken as relative to the current folder.
  std::string abs = _absnorm(_expand_home(folder), this_system(), text_of(fs::current_path()));
  const fs::path dir = path_of(abs);
  std::error_code ec;
  // Thrown before write(), so a folder that does not exist leaves the database untouched.
  if (!fs::is_directory(dir, ec)) throw Error("FileNotFoundError", "Folder not found: " + abs);
  std::string stored = to_portable(dir);
  write([&](Db& d) { Stmt(d, sql::ROOT_ADD).bind(1, stored).run(); });
}

// Removes a file together with what hangs on it. The segment range must come from the file's row,
// so callers read it before this deletes that row.
void Store::_delete_file(const WriteTxn& t, long long id, std::optional<long long> lo,
                         std::optional<long long> hi) {
  Db& d = t.db();
  // A missing upper end means the single segment `lo`; without `lo` there are no segments to
  // remove.
  if (lo) d.rows(sql::SEGS_DELETE_RANGE, {*lo, hi ? *hi : *lo});
  d.rows(sql::OCR_DELETE, {id});
  d.rows(sql::REREAD_DELETE, {id});
  d.rows(sql::FILE_DELETE, {id});
}

void Store::remove_root(long long id) {
  write([&](WriteTxn& t) {
    Db& d = t.db();
    // The files are listed in full and the statement is closed before any deletion, since SQLite
    // does not define what a running SELECT sees when its rows are deleted under it.
    std::vector<FileRow> doomed;
    {
      Stmt st(d, sql::FILES_OF_ROOT);
      st.bind(1, id);
      while (st.step()) {
        FileRow r;
        r.id = st.int64(0);
        r.seg_lo = st.opt_int64(1);
        r.seg_hi = st.opt_int64(2);
        doomed.push_back(std::move(r));
      }
    }
    for (const FileRow& r : doomed) _delete_file(t, r.id, r.seg_lo, r.seg_hi);
    d.rows(sql::SKIPPED_OF_ROOT_DELETE, {id});
    d.rows(sql::ROOT_DELETE, {id});
  });
}

namespace {

// The file rows `where` selects (a condition on f), with their reread state.
std::vector<FileRow> _file_rows(Db& db, const std::string& where, const std::vector<Value>& args) {
  std::vector<FileRow> out;
  // `where` becomes part of the SQL text, so values belong in `args`, where they are bound.
  Stmt st(db, std::string(sql::FILE_ROWS) + where);
  st.bind_all(args);
  while (st.step()) {
    // The braces fill FileRow by position, so the column order of the SELECT and the member order
    // must stay in step. Column 9 is NULL for a file without reread state and then counts as
    // false.
    FileRow row{st.int64(0),     st.int64(1),
                st.text(2),      st.int64(3),
                st.dbl(4),       st.opt_int64(5),
                st.opt_int64(6), st.opt_text(7),
                st.opt_text(8),  st.opt_int64(9).value_or(0) != 0};
    // A failure stored by a version that kept no reread row: read again once, to record it.
    if (st.int64(10) != 0) row.again = true;
    out.push_back(std::move(row));
  }
  return out;
}

}  // namespace

std::vector<FileRow> Store::file_rows() { return _file_rows(db(), "", {}); }

// Tells whether `rel` is `scope` itself or lies below it. For scope "a/b", "a/b/c" passes and
// "a/bc" does not, because the character after the prefix must be a slash. An empty scope covers
// everything.
bool rel_under(const std::string& scope, const std::string& rel) {
  if (scope.empty() || rel == scope) return true;
  return rel.size() > scope.size() && rel.compare(0, scope.size(), scope) == 0 &&
         rel[scope.size()] == '/';
}

std::vector<FileRow> Store::file_rows_under(long long root_id, const std::string& rel) {
  // The flag given to under_rel and the number of bound values go together: the whole root binds
  // its id alone, a subfolder binds its path too.
  if (rel.empty()) return _file_rows(db(), sql::under_rel("f.", true), {root_id});
  return _file_rows(db(), sql::under_rel("f.", false), {root_id, rel});
}

std::map<std::pair<long long, std::string>, SkipRow> Store::skipped_rows() {
  std::map<std::pair<long long, std::string>, SkipRow> out;
  Stmt st(db(), sql::SKIPPED_ALL);
  while (st.step()) out[{st.int64(0), st.text(1)}] = SkipRow{st.text(2), st.int64(3), st.dbl(4)};
  return out;
}

// Clears the root's whole list and then writes `rows`, so an empty list leaves the root with no
// skipped files.
void Store::_replace_skipped(const WriteTxn& t, long long root_id,
                             const std::vector<std::pair<std::string, SkipRow>>& rows) {
  Db& d = t.db();
  d.rows(sql::SKIPPED_OF_ROOT_DELETE, {root_id});
  Stmt ins(d, sql::SKIPPED_PUT);
  for (const auto& [rel, row] : rows) {
    ins.reset();
    ins.bind_all({root_id, rel, row.reason, row.size, row.mtime});
    ins.run();
  }
}

void Store::_replace_skipped_under(const WriteTxn& t, long long root_id, const std::string& rel,
                                   const std::vector<std::pair<std::string, SkipRow>>& rows) {
  Db& d = t.db();
  if (rel.empty())
    d.rows(std::string(sql::SKIPPED_DELETE) + sql::under_rel("", true), {root_id});
  else
    d.rows(std::string(sql::SKIPPED_DELETE) + sql::under_rel("", false), {root_id, rel});
  Stmt ins(d, sql::SKIPPED_PUT);
  for (const auto& [path, row] : rows) {
    // Only the rows under `rel` were deleted above, so a row from elsewhere must not be written;
    // its stored state still stands.
    if (!rel_under(rel, path)) continue;
    ins.reset();
    ins.bind_all({root_id, path, row.reason, row.size, row.mtime});
    ins.run();
  }
}

Json Store::skipped(long long root_id, const std::optional<std::string>& reason, int limit) {
  std::optional<RootRow> root;
  for (RootRow& r : root_rows())
    if (r.id == root_id) root = std::move(r);
  if (!root) throw Error("ValueError", "root: no such folder: " + std::to_string(root_id));
  if (reason && std::find(SKIP_REASONS.begin(), SKIP_REASONS.end(), *reason) == SKIP_REASONS.end())
    throw Error("ValueError",
                "reason: not one of unsupported, too_large, hidden, excluded, "
                "unreadable: " +
                    *reason);
  const std::string where(reason ? sql::SKIPPED_AND_REASON : "");
  std::vector<Value> params{root_id};
  if (reason) params.push_back(*reason);
  // The count and the page share the same condition and parameters. The limit is added to `params`
  // only after the count is bound, as it belongs to the page alone; `total` therefore covers all
  // matches, not just those listed.
  Stmt count(db(), std::string(sql::SKIPPED_COUNT) + where);
  count.bind_all(params);
  count.step();
  Json out;
  const fs::path top = from_portable(root->stored);
  Json files = Json::array();
  Stmt st(db(), std::string(sql::SKIPPED_PAGE) + where + std::string(sql::SKIPPED_PAGE_END));
  // A negative limit is raised to 0, since SQLite takes a negative LIMIT as no limit at all.
  params.push_back(static_cast<long long>(std::max(limit, 0)));
  st.bind_all(params);
  while (st.step())
    files.push_back(Json{{"path", text_of(top / path_of(st.text(0)))}, {"reason", st.text(1)}});
  out["files"] = std::move(files);
  out["total"] = count.int64(0);
  return out;
}

// Without a list, all failed files are marked; an empty list marks nothing. Ids that do not exist
// are dropped, and the return value counts the marks made, so an id given twice counts twice.
long long Store::mark_again(const std::optional<std::vector<long long>>& ids) {
  long long n = 0;
  write([&](Db& d) {
    std::vector<long long> chosen;
    if (ids) {
      Stmt exists(d, sql::FILE_EXISTS);
      for (long long id : *ids) {
        exists.reset();
        exists.bind(1, id);
        if (exists.step()) chosen.push_back(id);
      }
    } else {
      // The ids are collected before the first mark is written, so the marking cannot disturb this
      // SELECT.
      Stmt st(d, sql::FILES_FAILED);
      while (st.step()) chosen.push_back(st.int64(0));
    }
    Stmt add(d, sql::REREAD_ADD);
    Stmt set(d, sql::REREAD_AGAIN);
    for (long long id : chosen) {
      add.reset();
      add.bind(1, id);
      add.run();
      set.reset();
      set.bind(1, id);
      set.run();
    }
    n = static_cast<long long>(chosen.size());
  });
  return n;
}

std::optional<FileRecord> Store::file_record(long long id) {
  Stmt st(db(), sql::file_record());
  st.bind(1, id);
  if (!st.step()) return std::nullopt;
  // Read by name, as FILE_COLUMNS orders the SELECT; the root's path comes last.
  FileRecord f;
  f.id = st.int64(file_column("id"));
  f.root_id = st.int64(file_column("root_id"));
  f.rel = st.text(file_column("rel"));
  f.name = st.text(file_column("name"));
  f.ext = st.text(file_column("ext"));
  f.type = st.text(file_column("type"));
  f.size = st.int64(file_column("size"));
  f.mtime = st.dbl(file_column("mtime"));
  f.kind = st.text(file_column("kind"));
  f.pages = st.int64(file_column("pages"));
  f.seg_lo = st.opt_int64(file_column("seg_lo"));
  f.seg_hi = st.opt_int64(file_column("seg_hi"));
  f.status = st.text(file_column("status"));
  f.error = st.opt_text(file_column("error"));
  // Columns count from 0, so the index one past the named columns equals their number. f.rel must
  // already be filled, as it is joined to the root's path here.
  f.path = text_of(from_portable(st.text(static_cast<int>(FILE_COLUMNS.size()))) / path_of(f.rel));
  return f;
}

// An unknown id gives JSON null, not an error.
Json Store::file(long long id) {
  auto f = file_record(id);
  return f ? f->to_json() : Json(nullptr);
}

std::map<long long, OcrPage> Store::ocr_pages(long long file_id) {
  std::map<long long, OcrPage> out;
  Stmt st(db(), sql::OCR_OF_FILE);
  st.bind(1, file_id);
  while (st.step()) {
    OcrPage p{static_cast<int>(st.int64(0)), st.dbl(1), st.dbl(2), {}};
    for (const Json& w : parse_json(st.text(3))) {
      // A word is its text followed by four numbers. The size is checked first because the
      // indexing below relies on five entries; one malformed word fails the whole call.
      if (!w.is_array() || w.size() != 5) throw Error("ValueError", "malformed OCR word");
      p.words.push_back({w[0].get<std::string>(), w[1].get<double>(), w[2].get<double>(),
                         w[3].get<double>(), w[4].get<double>()});
    }
    // std::move is only a cast, so p.page is still intact when it serves as the key. If a page
    // number came twice, the later row would win.
    out[p.page] = std::move(p);
  }
  return out;
}

// nullopt means there is no such file; a range whose ends are both empty means the file exists but
// has no segments recorded.
std::optional<SegRange> Store::seg_range(long long file_id) {
  Stmt st(db(), sql::FILE_SEGS);
  st.bind(1, file_id);
  if (!st.step()) return std::nullopt;
  return SegRange{st.opt_int64(0), st.opt_int64(1)};
}

std::vector<ErrorRow> Store::error_rows(int limit) {
  std::vector<ErrorRow> out;
  Stmt st(db(), sql::FILES_WITH_ERRORS);
  st.bind(1, static_cast<long long>(limit));
  while (st.step())
    out.push_back({st.int64(0), st.text(1), st.text(2), st.opt_text(3), st.int64(4)});
  return out;
}

Json Store::stats() {
  Json s;
  {
    Stmt st(db(), sql::FILE_TOTALS);
    st.step();
    s["files"] = st.int64(0);
    s["bytes"] = st.int64(1);
  }
  // Starts as an object so that an empty index reports {} and not null.
  Json types = Json::object();
  Stmt st(db(), sql::FILE_TYPE_COUNTS);
  while (st.step()) types[st.text(0)] = st.int64(1);
  s["types"] = types;
  return s;
}

}  // namespace qlm
