#include "core/index.h"

#include <cstdlib>
#include <map>
#include <memory>

#include "core/data_dir.h"

namespace qlm {
namespace {

constexpr const char* SCHEMA = R"(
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
)";

// Each Index gets a serial number so a thread's connection map never confuses a destroyed
// Index with a new one at the same address.
std::atomic<long long> SERIAL{0};
thread_local std::map<long long, std::unique_ptr<Db>> CONNS;

Json _json(const Value& v) {
  if (auto* n = std::get_if<long long>(&v)) return *n;
  if (auto* d = std::get_if<double>(&v)) return *d;
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return nullptr;
}

std::string _expand_home(const std::string& p) {
  if (p.empty() || p[0] != '~') return p;
  if (p.size() > 1 && p[1] != '/') return p;  // "~user" forms are left alone
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + p.substr(1);
}

}  // namespace

Json Status::snapshot() const {
  std::lock_guard<std::mutex> g(m_);
  Json j;
  j["running"] = running_;
  j["phase"] = phase_;
  j["done"] = done_;
  j["total"] = total_;
  j["current"] = current_;
  j["errors"] = errors_;
  j["started"] = started_;
  j["finished"] = finished_;
  j["added"] = added_;
  j["removed"] = removed_;
  return j;
}

bool Status::running() const {
  std::lock_guard<std::mutex> g(m_);
  return running_;
}

std::string Status::phase() const {
  std::lock_guard<std::mutex> g(m_);
  return phase_;
}

long long Status::errors() const {
  std::lock_guard<std::mutex> g(m_);
  return errors_;
}

const Json& Index::DEFAULTS() {
  static const Json d = {
      {"ocr", true},
      {"ocr_lang", "eng"},
      {"ocr_pdf_pages", 30},
      {"prefix", true},
      {"skip_hidden", true},
      {"exclude", "node_modules;.git;__pycache__;$RECYCLE.BIN;System Volume Information"},
  };
  return d;
}

Index::Index(std::optional<fs::path> path)
    : path_(path ? *path : data_dir() / "index.db"), serial_(++SERIAL) {
  std::lock_guard<std::mutex> g(wlock);
  db().exec(SCHEMA);
}

Index::~Index() {
  cancel();
  std::lock_guard<std::mutex> g(thread_m_);
  if (thread_.joinable()) thread_.join();
  CONNS.erase(serial_);
}

Db& Index::db() {
  auto& slot = CONNS[serial_];
  if (!slot) slot = std::make_unique<Db>(path_.string());
  return *slot;
}

Json Index::settings() {
  Json s = DEFAULTS();
  for (auto& row : db().rows("SELECT k, v FROM settings")) {
    auto key = std::get<std::string>(row[0]);
    if (!s.contains(key)) continue;
    try {
      s[key] = parse_json(std::holds_alternative<std::string>(row[1])
                              ? std::get<std::string>(row[1])
                              : std::string("null"));
    } catch (const Error&) {
      // A stored value that is not JSON leaves the default in place.
    }
  }
  return s;
}

void Index::set_settings(const Json& values) {
  if (!values.is_object()) throw Error("ValueError", "settings must be a map");
  write([&](Db& d) {
    Stmt st(d, "REPLACE INTO settings VALUES(?,?)");
    for (auto it = values.begin(); it != values.end(); ++it) {
      if (!DEFAULTS().contains(it.key())) continue;
      st.bind(1, it.key()).bind(2, to_json(it.value()));
      st.run();
      st.reset();
    }
  });
}

Json Index::roots() {
  Json out = Json::array();
  for (auto& row : db().rows(
           "SELECT r.id, r.path, COUNT(f.id) n FROM roots r LEFT JOIN files f ON "
           "f.root_id=r.id GROUP BY r.id ORDER BY r.path")) {
    std::string stored = std::get<std::string>(row[1]);
    fs::path resolved = from_portable(stored);
    std::error_code ec;
    Json r;
    r["id"] = std::get<long long>(row[0]);
    r["path"] = resolved.string();
    r["files"] = std::get<long long>(row[2]);
    r["exists"] = fs::is_directory(resolved, ec);
    r["portable"] = stored.rfind("@app/", 0) == 0;
    out.push_back(std::move(r));
  }
  return out;
}

void Index::add_root(const std::string& folder) {
  std::string abs = _absnorm(_expand_home(folder), this_system(), fs::current_path().string());
  std::error_code ec;
  if (!fs::is_directory(abs, ec)) throw Error("FileNotFoundError", "Folder not found: " + abs);
  std::string stored = to_portable(abs);
  write([&](Db& d) { d.rows("INSERT OR IGNORE INTO roots(path) VALUES(?)", {stored}); });
}

void Index::_delete_file(Db& d, long long id, std::optional<long long> lo,
                         std::optional<long long> hi) {
  if (lo) d.rows("DELETE FROM segs WHERE rowid BETWEEN ? AND ?", {*lo, hi ? *hi : *lo});
  d.rows("DELETE FROM ocr WHERE file_id=?", {id});
  d.rows("DELETE FROM files WHERE id=?", {id});
}

void Index::remove_root(long long id) {
  write([&](Db& d) {
    for (auto& row : d.rows("SELECT id, seg_lo, seg_hi FROM files WHERE root_id=?", {id})) {
      auto opt = [](const Value& v) -> std::optional<long long> {
        if (auto* n = std::get_if<long long>(&v)) return *n;
        return std::nullopt;
      };
      _delete_file(d, std::get<long long>(row[0]), opt(row[1]), opt(row[2]));
    }
    d.rows("DELETE FROM roots WHERE id=?", {id});
  });
}

Json Index::file(long long id) {
  Stmt st(db(), "SELECT f.*, r.path rootpath FROM files f JOIN roots r ON r.id=f.root_id "
                "WHERE f.id=?");
  st.bind(1, id);
  if (!st.step()) return nullptr;
  Json rec;
  std::string rootpath, rel;
  for (int i = 0; i < st.columns(); ++i) {
    std::string name = st.column_name(i);
    if (name == "rootpath") {
      rootpath = st.text(i);
      continue;
    }
    if (name == "rel") rel = st.text(i);
    rec[name] = _json(st.value(i));
  }
  rec["path"] = (from_portable(rootpath) / rel).string();
  return rec;
}

Json Index::stats() {
  auto tot = db().rows("SELECT COUNT(*) n, COALESCE(SUM(size),0) s FROM files");
  Json types = Json::object();
  for (auto& row : db().rows("SELECT type, COUNT(*) n FROM files GROUP BY type ORDER BY type")) {
    std::string t = std::holds_alternative<std::string>(row[0]) ? std::get<std::string>(row[0]) : "";
    types[t] = std::get<long long>(row[1]);
  }
  Json s;
  s["files"] = std::get<long long>(tot[0][0]);
  s["bytes"] = _json(tot[0][1]);
  s["types"] = types;
  return s;
}

}  // namespace qlm
