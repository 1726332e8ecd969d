// The one wrapper around SQLite's C API: RAII connection and statement, the engine's own
// tokenizer, and SQLite's result codes translated into DbError. Nothing else includes sqlite3.h.
//
// Threads: a Db and the statements made on it belong to one thread at a time (connections are
// opened without SQLite's own mutex); each thread opens its own.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
  // The statement was stopped by the connection's watched flag (Db::watch).
  bool interrupted() const;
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
  // Binds a pointer of the given type name, for SQL functions that take one (sqlite3_bind_pointer).
  Stmt& bind_pointer(int i, void* p, const char* type);
  bool step();  // throws DbError
  void run();   // steps to the end
  void reset();
  int columns() const;
  std::string column_name(int i) const;
  bool is_null(int i) const;
  long long int64(int i) const;
  double dbl(int i) const;
  std::string text(int i) const;
  // The column's text without a copy, valid until the next step or reset.
  std::string_view view(int i) const;
  Value value(int i) const;
  // The column as an integer, or nothing when it is NULL.
  std::optional<long long> opt_int64(int i) const;
  // The column as text, or nothing when it is NULL.
  std::optional<std::string> opt_text(int i) const;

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
  // The connection's page cache in MiB (SQLite's default is 2); a no-op when already so.
  void set_cache_mb(int mb);
  // True while a transaction is open on this connection.
  bool in_transaction() const;
  // While `flag` is set here, a statement of this connection ends with an interrupted DbError
  // within a few hundred virtual-machine steps of the flag turning true (FtsScan also looks at it
  // once per row). nullptr stops watching. The flag must outlive the watch.
  void watch(const std::atomic<bool>* flag);
  const std::atomic<bool>* watched() const { return watch_; }

 private:
  friend class Stmt;
  friend class FtsScan;
  friend class FtsPhraseWalk;
  [[noreturn]] void _fail(int rc) const;
  sqlite3* db_ = nullptr;
  bool scan_fn_ = false;  // qlm_hits registered
  bool walk_fn_ = false;  // qlm_walk registered
  bool inst_fn_ = false;  // qlm_inst registered
  bool terms_ = false;    // temp.segs_terms made
  int cache_mb_ = 0;      // 0: SQLite's default
  const std::atomic<bool>* watch_ = nullptr;
};

// Watches a flag on a connection for one scope (Db::watch), restoring the previous watch.
class DbWatch {
 public:
  DbWatch(Db& db, const std::atomic<bool>* flag) : db_(db), prev_(db.watched()) { db_.watch(flag); }
  ~DbWatch() { db_.watch(prev_); }
  DbWatch(const DbWatch&) = delete;
  DbWatch& operator=(const DbWatch&) = delete;

 private:
  Db& db_;
  const std::atomic<bool>* prev_;
};

// A read transaction on a connection, ended (committed, or rolled back when that fails) however
// the scope is left. Every statement inside it sees one snapshot of the database.
class ReadTxn {
 public:
  explicit ReadTxn(Db& db);
  ~ReadTxn();
  ReadTxn(const ReadTxn&) = delete;
  ReadTxn& operator=(const ReadTxn&) = delete;

 private:
  Db& db_;
};

// Every row of `segs` that each of several phrases matches, over the whole table, walked by the
// engine's own phrase iterator (as its bm25 walks a phrase to weigh it): no statement step and no
// column read per row. Phrases are written as Query writes them ("river"*, "old town").
class FtsPhraseWalk {
 public:
  struct Totals {
    long long rows = 0, tokens = 0;  // the table's rows and tokens, for bm25's average
    bool any = false;                // some phrase matched a row (else nothing was walked)
  };
  // The instances of the walked phrase in the current row, counted only when asked (counting
  // reads the row's position list through the engine, most of a row's cost). Valid during the
  // call it is passed to.
  class Instances {
   public:
    // Made by the walk: a count known already, or one that count(api, fts, &rc) gives.
    explicit Instances(int n) : n_(n) {}
    Instances(int (*counter)(const void*, void*, int*), const void* api, void* fts)
        : count_(counter), api_(api), fts_(fts) {}
    // The count; 0 when the engine fails to give the row's positions (the walk then fails).
    int count() {
      if (n_ < 0) n_ = count_(api_, fts_, &rc_);
      return n_;
    }
    int error() const { return rc_; }

   private:
    int (*count_)(const void*, void*, int*) = nullptr;
    const void* api_ = nullptr;
    void* fts_ = nullptr;
    int n_ = -1;
    int rc_ = 0;
  };
  // Called per matching row of phrase `phrase` (its index in `phrases`), in ascending rowid
  // within one phrase, with the instances of the phrase in the row.
  using Row = void (*)(void* ctx, size_t phrase, long long rowid, Instances& n);
  // Walks the phrases one after another. Throws DbError (a phrase the engine rejects is an
  // operational one; the connection's watched flag gives an interrupted one).
  static Totals run(Db& db, const std::vector<std::string>& phrases, Row row, void* ctx);
  // The rows of one phrase whose rowids lie in lo..hi, read through a statement's own cursor (a
  // step per matching row, `phrase` 0 in the calls). For phrases of several words: their rows are
  // few beside the rows of their words that the engine reads to find them, and that reading can
  // be split over threads by rowid, which the engine's phrase iterator cannot. Throws as run().
  static Totals range(Db& db, const std::string& phrase, long long lo, long long hi, Row row,
                      void* ctx);
  // The terms that begin with `prefix` (a folded token): `prefix` itself first, whether or not the
  // index holds it (a walk of it then meets no row), then the index's longer ones in order; or
  // nothing when there are more than `most` of those. Walking them one by one reads each term's
  // list once, where a prefix phrase has the engine merge every list under it for the walk's
  // statement and again for the walk. Throws as run().
  static std::optional<std::vector<std::string>> terms(Db& db, const std::string& prefix,
                                                       size_t most);
};

// The whole-table figures the engine's bm25 ranks with, for one expression: the table's row count,
// its token count over all columns, and per phrase of the expression the number of rows that phrase
// matches on its own. An expression of one phrase gets no count here (phrase_rows stays empty):
// the phrase matches exactly the rows the expression matches, which its scans count themselves.
struct FtsTableStats {
  long long rows = 0, tokens = 0;
  std::vector<long long> phrase_rows;
};

// FtsTableStats read once for scans of one expression that run on several connections at once
// (which must all read the same snapshot): whichever scan reaches a matching row first reads them,
// the others wait for it. Safe to share between threads.
class FtsStatsOnce {
 public:
  // The figures; only valid once a scan has reported a row.
  const FtsTableStats& get() const { return stats_; }
  // Fills the figures with `read()` unless done before; concurrent callers wait for the one that
  // reads. A `read` that throws leaves them unfilled for the next caller.
  void fill(const std::function<FtsTableStats()>& read) {
    std::call_once(once_, [&] { stats_ = read(); });
  }
  // Phrase row counts already read on the scans' snapshot, in the expression's phrase order;
  // the reading scan takes them instead of walking each phrase's rows again, when there are as
  // many as the engine sees phrases. Set before any scan starts.
  void know(std::vector<long long> phrase_rows) { known_ = std::move(phrase_rows); }
  const std::vector<long long>& known() const { return known_; }

 private:
  std::once_flag once_;
  FtsTableStats stats_;
  std::vector<long long> known_;
};

// One walk over the rows of `segs` that match a full-text expression, in ascending rowid order,
// telling for each row how many instances of each of the expression's phrases it holds, counted as
// the engine's ranking counts them. No column is read.
class FtsScan {
 public:
  // Called once per row with its rowid and `counts[i]` for phrase i of `nphrase`.
  using Row = std::function<void(long long rowid, const int* counts, int nphrase)>;
  // Rows with rowid in [lo, hi]. The first matching row fills `stats` when no scan has yet.
  // Throws DbError (a malformed expression is an operational one; the watched flag gives an
  // interrupted one); an exception thrown by `row` stops the walk and is rethrown.
  static void run(Db& db, const std::string& fts, long long lo, long long hi, FtsStatsOnce& stats,
                  const Row& row);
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
  //
  // Words of ASCII letters and digits and characters of two UTF-8 bytes are split and folded
  // here; only runs holding other characters (or broken UTF-8) go to the engine. Both give the
  // same tokens: the engine's ASCII table makes exactly [0-9A-Za-z] token characters and folds
  // A-Z alone, it judges and folds each other character alone (what it does with each one of
  // two bytes is asked of it once per process), no token spans an ASCII separator, and a UTF-8
  // sequence never holds an ASCII byte, so each run reads as it does in its text.
  void tokens(std::string_view text, FtsTokens& out, bool query = false) const;
  // The same tokens, every one made by the engine (slower; for checking the split above).
  void engine_tokens(std::string_view text, FtsTokens& out, bool query = false) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm
