// The one wrapper around SQLite's C API: RAII connection and statement, errors as DbError.
#pragma once
#include <sqlite3.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

namespace qlm {

// A database failure; kind "DbError" (or "OperationalError" style texts from SQLite's message).
struct DbError : Error {
  explicit DbError(const std::string& msg, int code = 0) : Error("DbError", msg), code(code) {}
  int code;
};

// A value read from or bound to a statement.
using Value = std::variant<std::nullptr_t, long long, double, std::string>;

class Db;

// A prepared statement. Bind with bind(i, v) (1-based) or the constructor's values; step() gives
// true while rows remain. Column accessors read the current row.
class Stmt {
 public:
  Stmt(Db& db, std::string_view sql);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;
  Stmt(Stmt&& o) noexcept : s_(o.s_), db_(o.db_) { o.s_ = nullptr; }

  Stmt& bind(int i, const Value& v);
  Stmt& bind_all(const std::vector<Value>& vs);
  bool step();          // throws DbError
  void run();           // steps to the end
  void reset();
  int columns() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  long long int64(int i) const;
  double dbl(int i) const;
  std::string text(int i) const;
  Value value(int i) const;
  sqlite3_stmt* raw() { return s_; }

 private:
  sqlite3_stmt* s_ = nullptr;
  Db* db_;
};

// One connection. Opened with a 30 s busy timeout, WAL and synchronous=NORMAL.
class Db {
 public:
  explicit Db(const std::string& path);
  ~Db();
  Db(const Db&) = delete;
  Db& operator=(const Db&) = delete;

  void exec(std::string_view sql);  // one or more statements, no results
  // All rows of one statement with the given parameters.
  std::vector<std::vector<Value>> rows(std::string_view sql, const std::vector<Value>& params = {});
  long long last_rowid() const;
  int changes() const;
  sqlite3* raw() { return db_; }
  [[noreturn]] void fail(int rc) const;

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace qlm
