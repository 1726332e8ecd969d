// The one wrapper around SQLite's C API: RAII connection and statement, the engine's own
// tokenizer, and SQLite's result codes translated into DbError. Nothing else includes sqlite3.h.
//
// Threads: a Db and the statements made on it belong to one thread at a time (connections are
// opened without SQLite's own mutex); each thread opens its own.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/error.h"

// SQLite's handle types, declared here so that only db.cpp needs the engine's header.
struct sqlite3;
struct sqlite3_stmt;

namespace qlm {

// A database failure, kind "DbError", with SQLite's message as the text.
struct DbError : Error {
  explicit DbError(const std::string& msg, int result = 0) : Error("DbError", msg), code(result) {}
  // A failure of the moment or of the statement (a malformed MATCH expression, a busy or locked
  // database, I/O, a full disk) rather than a misuse of the API or a corrupt file: worth one retry
  // with another statement.
  bool operational() const;
  int code;  // SQLite's extended result code; 0 when the failure did not come from the engine
};

// A value read from or bound to a statement.
using Value = std::variant<std::nullptr_t, long long, double, std::string>;

class Db;
class FtsTokens;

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
  // The column as an integer, or nothing when it is NULL.
  std::optional<long long> opt_int64(int i) const;
  // The column as text, or nothing when it is NULL.
  std::optional<std::string> opt_text(int i) const;

 private:
  friend class FtsTokenizer;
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

 private:
  friend class Stmt;
  [[noreturn]] void _fail(int rc) const;
  sqlite3* db_ = nullptr;
};

// An instance of the engine's tokenizer with the index's options ("unicode61 remove_diacritics
// 2"), for code that must split and fold text exactly as the index does. Not for concurrent use:
// each thread makes its own (they are cheap). Lives no longer than the connection it came from.
class FtsTokenizer {
 public:
  // Throws DbError when the connection offers no FTS5 or no unicode61 tokenizer.
  explicit FtsTokenizer(Db& db);
  ~FtsTokenizer();
  FtsTokenizer(const FtsTokenizer&) = delete;
  FtsTokenizer& operator=(const FtsTokenizer&) = delete;

  // The tokens of `text` in order, as the index sees a document (query = false) or a MATCH
  // phrase (query = true). Replaces the contents of `out`. Throws DbError.
  void tokens(std::string_view text, FtsTokens& out, bool query = false) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm
