#include "core/db.h"

namespace qlm {

Db::Db(const std::string& path) {
  int rc = sqlite3_open_v2(path.c_str(), &db_,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db_ ? sqlite3_errmsg(db_) : "out of memory";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError("unable to open database file " + path + ": " + msg, rc);
  }
  sqlite3_busy_timeout(db_, 30000);
  exec("PRAGMA journal_mode=WAL");
  exec("PRAGMA synchronous=NORMAL");
}

Db::~Db() { sqlite3_close_v2(db_); }

void Db::fail(int rc) const { throw DbError(sqlite3_errmsg(db_), rc); }

void Db::exec(std::string_view sql) {
  std::string s(sql);
  char* err = nullptr;
  int rc = sqlite3_exec(db_, s.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errstr(rc);
    sqlite3_free(err);
    throw DbError(msg, rc);
  }
}

std::vector<std::vector<Value>> Db::rows(std::string_view sql, const std::vector<Value>& params) {
  Stmt st(*this, sql);
  st.bind_all(params);
  std::vector<std::vector<Value>> out;
  while (st.step()) {
    std::vector<Value> row;
    for (int i = 0; i < st.columns(); ++i) row.push_back(st.value(i));
    out.push_back(std::move(row));
  }
  return out;
}

long long Db::last_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Db::changes() const { return sqlite3_changes(db_); }

Stmt::Stmt(Db& db, std::string_view sql) : db_(&db) {
  int rc = sqlite3_prepare_v2(db.raw(), sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) db.fail(rc);
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::bind(int i, const Value& v) {
  int rc;
  if (std::holds_alternative<std::nullptr_t>(v)) rc = sqlite3_bind_null(s_, i);
  else if (auto* n = std::get_if<long long>(&v)) rc = sqlite3_bind_int64(s_, i, *n);
  else if (auto* d = std::get_if<double>(&v)) rc = sqlite3_bind_double(s_, i, *d);
  else {
    const auto& s = std::get<std::string>(v);
    rc = sqlite3_bind_text64(s_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) db_->fail(rc);
  return *this;
}

Stmt& Stmt::bind_all(const std::vector<Value>& vs) {
  for (size_t i = 0; i < vs.size(); ++i) bind(static_cast<int>(i + 1), vs[i]);
  return *this;
}

bool Stmt::step() {
  int rc = sqlite3_step(s_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_->fail(rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

int Stmt::columns() const { return sqlite3_column_count(s_); }
std::string Stmt::column_name(int i) const { return sqlite3_column_name(s_, i); }
bool Stmt::is_null(int i) const { return sqlite3_column_type(s_, i) == SQLITE_NULL; }
long long Stmt::int64(int i) const { return sqlite3_column_int64(s_, i); }
double Stmt::dbl(int i) const { return sqlite3_column_double(s_, i); }

std::string Stmt::text(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return p ? std::string(p, sqlite3_column_bytes(s_, i)) : std::string();
}

Value Stmt::value(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER: return int64(i);
    case SQLITE_FLOAT: return dbl(i);
    case SQLITE_NULL: return nullptr;
    default: return text(i);
  }
}

}  // namespace qlm
