#include "core/db.h"

#include <sqlite3.h>

#include <array>
#include <climits>
#include <cstdint>
#include <exception>
#include <mutex>

#include "core/fts_tokens.h"
#include "core/schema.h"

namespace qlm {

bool DbError::operational() const {
  switch (code & 0xFF) {
    case SQLITE_ERROR:
    case SQLITE_PERM:
    case SQLITE_ABORT:
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_READONLY:
    case SQLITE_INTERRUPT:
    case SQLITE_IOERR:
    case SQLITE_FULL:
    case SQLITE_CANTOPEN:
    case SQLITE_PROTOCOL:
    case SQLITE_EMPTY:
    case SQLITE_SCHEMA:
      return true;
    default:
      return false;
  }
}

bool DbError::interrupted() const { return (code & 0xFF) == SQLITE_INTERRUPT; }

Db::Db(const std::string& path) {
  int rc =
      sqlite3_open_v2(path.c_str(), &db_,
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

void Db::_fail(int rc) const { throw DbError(sqlite3_errmsg(db_), rc); }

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
void Db::set_cache_mb(int mb) {
  if (mb == cache_mb_) return;
  exec("PRAGMA cache_size=-" + std::to_string(mb * 1024));
  cache_mb_ = mb;
}

bool Db::in_transaction() const { return !sqlite3_get_autocommit(db_); }

namespace {

int _watch_cb(void* p) { return static_cast<const std::atomic<bool>*>(p)->load() ? 1 : 0; }

}  // namespace

void Db::watch(const std::atomic<bool>* flag) {
  watch_ = flag;
  // 200 steps are a few microseconds of work: a set flag stops a statement well within a
  // millisecond wherever the engine runs its virtual machine.
  if (flag)
    sqlite3_progress_handler(db_, 200, _watch_cb, const_cast<std::atomic<bool>*>(flag));
  else
    sqlite3_progress_handler(db_, 0, nullptr, nullptr);
}

Stmt::Stmt(Db& db, std::string_view sql) : db_(&db) {
  int rc = sqlite3_prepare_v2(db.db_, sql.data(), static_cast<int>(sql.size()), &s_, nullptr);
  if (rc != SQLITE_OK) db._fail(rc);
}

Stmt::~Stmt() { sqlite3_finalize(s_); }

Stmt& Stmt::bind(int i, const Value& v) {
  int rc;
  if (std::holds_alternative<std::nullptr_t>(v))
    rc = sqlite3_bind_null(s_, i);
  else if (auto* n = std::get_if<long long>(&v))
    rc = sqlite3_bind_int64(s_, i, *n);
  else if (auto* d = std::get_if<double>(&v))
    rc = sqlite3_bind_double(s_, i, *d);
  else {
    const auto& s = std::get<std::string>(v);
    rc = sqlite3_bind_text64(s_, i, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  }
  if (rc != SQLITE_OK) db_->_fail(rc);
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
  db_->_fail(rc);
}

void Stmt::run() {
  while (step()) {
  }
}

void Stmt::reset() {
  sqlite3_reset(s_);
  sqlite3_clear_bindings(s_);
}

Stmt& Stmt::bind_pointer(int i, void* p, const char* type) {
  if (sqlite3_bind_pointer(s_, i, p, type, nullptr) != SQLITE_OK) {
    throw DbError(std::string("cannot bind a pointer of type ") + type);
  }
  return *this;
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

std::string_view Stmt::view(int i) const {
  auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, i));
  return p ? std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(s_, i)))
           : std::string_view();
}

std::optional<long long> Stmt::opt_int64(int i) const {
  if (is_null(i)) return std::nullopt;
  return int64(i);
}

std::optional<std::string> Stmt::opt_text(int i) const {
  if (is_null(i)) return std::nullopt;
  return text(i);
}

Value Stmt::value(int i) const {
  switch (sqlite3_column_type(s_, i)) {
    case SQLITE_INTEGER:
      return int64(i);
    case SQLITE_FLOAT:
      return dbl(i);
    case SQLITE_NULL:
      return nullptr;
    default:
      return text(i);
  }
}

// --- the engine's tokenizer ---

struct FtsTokenizer::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* tok = nullptr;
  ~Impl() {
    if (tok) api.xDelete(tok);
  }
};

namespace {

// The connection's full-text engine, for registering functions and finding tokenizers.
fts5_api* _fts5(Db& db) {
  fts5_api* api = nullptr;
  Stmt(db, "SELECT fts5(?1)").bind_pointer(1, &api, "fts5_api_ptr").step();
  if (!api) throw DbError("the full-text engine is not available");
  return api;
}

// Tokens the engine hands back, moved by `shift` bytes: the run's place in the whole text.
struct Collect {
  FtsTokens* out;
  int shift;
};

int _collect(void* ctx, int tflags, const char* tok, int n, int start, int end) {
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;  // synonyms share the previous position
  auto* c = static_cast<Collect*>(ctx);
  c->out->spans.push_back(
      {static_cast<int>(c->out->buf.size()), n, start + c->shift, end + c->shift});
  c->out->buf.append(tok, static_cast<size_t>(n));
  return SQLITE_OK;
}

// Per ASCII byte: 0 for a separator, else the token character it folds to (A-Z to a-z); 0 for
// every other byte too, so that one look-up tells an ASCII token character.
constexpr std::array<char, 256> ASCII_FOLD = [] {
  std::array<char, 256> t{};
  for (int c = 0; c < 128; ++c) {
    if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z')) t[c] = static_cast<char>(c);
    if (c >= 'A' && c <= 'Z') t[c] = static_cast<char>(c + 32);
  }
  return t;
}();

// What the engine does with each character of two UTF-8 bytes (U+0080..U+07FF: Latin letters
// with accents, Greek, Cyrillic, Hebrew, Arabic...). Its tokenizer judges and folds every
// character alone: a letter or digit begins or continues a token, a combining mark only continues
// one (before a token it is skipped), anything else separates; a token character is written
// folded (lower case, accents removed, possibly nothing). The table is asked of the engine itself,
// once per process, so it holds what this engine does.
struct TwoByte {
  enum Kind : uint8_t { separator, letter, mark, unknown };
  Kind kind = unknown;
  uint8_t len = 0;  // folded bytes
  char fold[4] = {};
};
using TwoByteTable = std::array<TwoByte, 0x800>;

const TwoByteTable& _two_byte(fts5_tokenizer& api, Fts5Tokenizer* tok) {
  static TwoByteTable table;
  static std::once_flag once;
  std::call_once(once, [&] {
    FtsTokens out;
    auto run = [&](const std::string& text) {
      out.clear();
      Collect c{&out, 0};
      return api.xTokenize(tok, &c, FTS5_TOKENIZE_DOCUMENT, text.data(),
                           static_cast<int>(text.size()), _collect) == SQLITE_OK;
    };
    for (unsigned cp = 0x80; cp < 0x800; ++cp) {
      const std::string ch{static_cast<char>(0xC0 | (cp >> 6)),
                           static_cast<char>(0x80 | (cp & 0x3F))};
      TwoByte& t = table[cp];
      std::string_view fold;
      if (!run(ch)) continue;
      if (out.size() == 1 && out.start(0) == 0 && out.end(0) == 2) {
        t.kind = TwoByte::letter;
        fold = out.text(0);
      } else if (out.empty()) {
        if (!run("a" + ch)) continue;
        if (out.size() != 1 || out.start(0) != 0 || out.text(0).substr(0, 1) != "a") continue;
        if (out.end(0) == 3) {
          t.kind = TwoByte::mark;
          fold = out.text(0).substr(1);
        } else if (out.end(0) == 1 && out.text(0) == "a") {
          t.kind = TwoByte::separator;
        } else {
          continue;
        }
      } else {
        continue;
      }
      if (fold.size() > sizeof t.fold) {
        t.kind = TwoByte::unknown;
        continue;
      }
      t.len = static_cast<uint8_t>(fold.size());
      std::copy(fold.begin(), fold.end(), t.fold);
    }
  });
  return table;
}

// The character of two bytes at b[k] (a lead byte C2..DF, one continuation byte, and no further
// continuation byte, which the engine would read into the same character), or 0.
unsigned _two_byte_at(const unsigned char* b, size_t k, size_t n) {
  if (b[k] < 0xC2 || b[k] > 0xDF || k + 1 >= n || (b[k + 1] & 0xC0) != 0x80) return 0;
  if (k + 2 < n && (b[k + 2] & 0xC0) == 0x80) return 0;
  return ((b[k] & 0x1Fu) << 6) | (b[k + 1] & 0x3Fu);
}

}  // namespace

FtsTokenizer::FtsTokenizer(Db& db) : impl_(std::make_unique<Impl>()) {
  fts5_api* api = _fts5(db);
  void* user = nullptr;
  if (api->xFindTokenizer(api, "unicode61", &user, &impl_->api) != SQLITE_OK) {
    throw DbError("the unicode61 tokenizer is not available");
  }
  const char* args[] = {"remove_diacritics", "2"};
  if (impl_->api.xCreate(user, args, 2, &impl_->tok) != SQLITE_OK) {
    throw DbError("cannot create the unicode61 tokenizer");
  }
}

FtsTokenizer::~FtsTokenizer() = default;

void FtsTokenizer::engine_tokens(std::string_view text, FtsTokens& out, bool query) const {
  out.clear();
  if (text.size() > static_cast<size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
  Collect c{&out, 0};
  int rc =
      impl_->api.xTokenize(impl_->tok, &c, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT,
                           text.data(), static_cast<int>(text.size()), _collect);
  if (rc != SQLITE_OK) throw DbError("tokenizing failed", rc);
}

void FtsTokenizer::tokens(std::string_view text, FtsTokens& out, bool query) const {
  out.spans.clear();
  if (text.size() > static_cast<size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
  const TwoByteTable& table = _two_byte(impl_->api, impl_->tok);
  const auto* b = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  // Folded text is written through a cursor into room made ahead: an ASCII character folds to
  // one byte and a character of two bytes to at most four, so twice the rest of the input always
  // holds it. The room is given back before the engine appends a run of its own; what is left
  // at the end stays, for the next text (making room again would clear it byte by byte).
  std::string& buf = out.buf;
  auto& spans = out.spans;
  size_t w = 0;  // folded bytes written
  if (buf.size() < 2 * n) buf.resize(2 * n);
  char* d = buf.data();
  // One pass, as the engine's own loop: a letter or digit opens a token, a combining mark only
  // continues one, a separator ends it. A run (the bytes between two ASCII separators) holding a
  // character the table does not know (of three or four bytes, or broken UTF-8) is taken back
  // and split by the engine.
  size_t run = 0, run_spans = 0, run_buf = 0;  // where the current run began, and what it made
  bool in_run = false;
  long long token = -1;  // the open token's first byte, or -1
  int off = 0;           // its folded text in buf
  size_t end = 0;        // the byte after its last character
  // Inlined, so that the loop's counters stay in registers.
  auto close = [&]() __attribute__((always_inline)) {
    if (token < 0) return;
    spans.push_back(
        {off, static_cast<int>(w) - off, static_cast<int>(token), static_cast<int>(end)});
    token = -1;
  };
  size_t i = 0;
  while (i < n) {
    const unsigned char c = b[i];
    if (c < 0x80 && !ASCII_FOLD[c]) {
      close();
      in_run = false;
      ++i;
      continue;
    }
    if (!in_run) in_run = true, run = i, run_spans = spans.size(), run_buf = w;
    if (c < 0x80) {
      // The ASCII token characters from here, at once.
      if (token < 0) token = static_cast<long long>(i), off = static_cast<int>(w);
      char f = ASCII_FOLD[c];
      do {
        d[w++] = f;
      } while (++i < n && (f = ASCII_FOLD[b[i]]));
      end = i;
      continue;
    }
    const TwoByte& t = table[_two_byte_at(b, i, n)];
    if (t.kind == TwoByte::unknown) {
      token = -1;
      spans.resize(run_spans);
      w = run_buf;
      buf.resize(w);
      size_t j = i;
      while (j < n && (b[j] >= 0x80 || ASCII_FOLD[b[j]])) ++j;
      Collect col{&out, static_cast<int>(run)};
      int rc = impl_->api.xTokenize(impl_->tok, &col,
                                    query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT,
                                    text.data() + run, static_cast<int>(j - run), _collect);
      if (rc != SQLITE_OK) throw DbError("tokenizing failed", rc);
      w = buf.size();
      buf.resize(w + 2 * (n - j));
      d = buf.data();
      in_run = false;
      i = j;
      continue;
    }
    if (t.kind == TwoByte::separator) {
      close();
    } else if (token >= 0 || t.kind == TwoByte::letter) {
      if (token < 0) token = static_cast<long long>(i), off = static_cast<int>(w);
      for (uint8_t k = 0; k < t.len; ++k) d[w++] = t.fold[k];
      end = i + 2;
    }
    i += 2;
  }
  close();
}

// --- the phrase scan ---
//
// The auxiliary function qlm_hits(segs, scan) is registered on a connection the first time it
// scans. Per row it reads the phrase instances through the engine's extension API (xInst, as the
// built-in bm25 does) and hands them to the scan's callback; its own result is NULL. It runs
// inside SQLite's C frames, so nothing may leave it by exception: failures are kept in the scan
// and reported as an error code, then rethrown by FtsScan::run.

namespace {

constexpr const char* SCAN_PTR = "qlm_scan";

struct ScanState {
  FtsStatsOnce* stats;
  const FtsScan::Row* row;
  const std::atomic<bool>* watch;
  std::vector<int> counts;
  std::exception_ptr error;
  int rc = SQLITE_OK;
};

struct Counter {
  long long n = 0;
  const std::atomic<bool>* watch;
};

int _count_row(const Fts5ExtensionApi*, Fts5Context*, void* p) {
  auto* c = static_cast<Counter*>(p);
  ++c->n;
  return c->watch && c->watch->load(std::memory_order_relaxed) ? SQLITE_INTERRUPT : SQLITE_OK;
}

void _hits_fn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
              sqlite3_value** vals) {
  auto* s = nval == 1 ? static_cast<ScanState*>(sqlite3_value_pointer(vals[0], SCAN_PTR)) : nullptr;
  if (!s) {
    sqlite3_result_error(ctx, "qlm_hits: no scan", -1);
    return;
  }
  int rc = SQLITE_OK;
  try {
    if (s->watch && s->watch->load(std::memory_order_relaxed)) {
      rc = SQLITE_INTERRUPT;
      throw DbError("interrupted", rc);
    }
    int nphrase = api->xPhraseCount(fts);
    s->stats->fill([&] {
      FtsTableStats st;
      if ((rc = api->xRowCount(fts, &st.rows)) != SQLITE_OK ||
          (rc = api->xColumnTotalSize(fts, -1, &st.tokens)) != SQLITE_OK) {
        throw DbError("reading the table's figures failed", rc);
      }
      if (nphrase > 1 && s->stats->known().size() == static_cast<size_t>(nphrase)) {
        st.phrase_rows = s->stats->known();
        return st;
      }
      for (int i = 0; nphrase > 1 && i < nphrase; ++i) {
        Counter c{0, s->watch};
        if ((rc = api->xQueryPhrase(fts, i, &c, _count_row)) != SQLITE_OK) {
          throw DbError(rc == SQLITE_INTERRUPT ? "interrupted" : "counting a phrase failed", rc);
        }
        st.phrase_rows.push_back(c.n);
      }
      return st;
    });
    s->counts.assign(static_cast<size_t>(nphrase), 0);
    int ninst = 0;
    if ((rc = api->xInstCount(fts, &ninst)) != SQLITE_OK) throw DbError("xInstCount failed", rc);
    for (int i = 0; i < ninst; ++i) {
      int phrase = 0, col = 0, off = 0;
      if ((rc = api->xInst(fts, i, &phrase, &col, &off)) != SQLITE_OK) {
        throw DbError("xInst failed", rc);
      }
      s->counts[static_cast<size_t>(phrase)] += 1;
    }
    (*s->row)(api->xRowid(fts), s->counts.data(), nphrase);
    sqlite3_result_null(ctx);
  } catch (...) {
    s->error = std::current_exception();
    s->rc = rc == SQLITE_OK ? SQLITE_ERROR : rc;
    sqlite3_result_error_code(ctx, s->rc);
  }
}

}  // namespace

void FtsScan::run(Db& db, const std::string& fts, long long lo, long long hi, FtsStatsOnce& stats,
                  const Row& row) {
  if (!db.scan_fn_) {
    fts5_api* api = _fts5(db);
    int rc = api->xCreateFunction(api, "qlm_hits", nullptr, _hits_fn, nullptr);
    if (rc != SQLITE_OK) throw DbError("cannot register qlm_hits", rc);
    db.scan_fn_ = true;
  }
  ScanState state{&stats, &row, db.watch_, {}, nullptr};
  Stmt st(db, sql::SEGS_SCAN_HITS);
  st.bind(1, fts);
  st.bind_pointer(2, &state, SCAN_PTR).bind(3, lo).bind(4, hi);
  try {
    while (st.step()) {
    }
  } catch (const DbError&) {
    if (state.error) std::rethrow_exception(state.error);
    throw;
  }
}

}  // namespace qlm

namespace qlm {

ReadTxn::ReadTxn(Db& db) : db_(db) { db_.exec("BEGIN"); }

ReadTxn::~ReadTxn() {
  try {
    db_.exec("COMMIT");
  } catch (...) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
  }
}

// --- the phrase walk ---
//
// The auxiliary function qlm_walk(segs, walk) is registered on a connection the first time it
// walks. The statement matches the phrases joined by OR and stops after its first row: on that
// row the function asks the engine for every row of each phrase in turn (xQueryPhrase) and hands
// each to the walk's callback. As with qlm_hits, nothing may leave it by exception.

namespace {

constexpr const char* WALK_PTR = "qlm_walk";

struct WalkState {
  FtsPhraseWalk::Row row;
  void* ctx;
  const std::atomic<bool>* watch;
  size_t nphrase;
  FtsPhraseWalk::Totals totals;
  size_t phrase = 0;
};

// The current row's instances of the cursor's only phrase, counted along its position list
// (cheaper than xInstCount, which builds the cursor's table of every phrase's instances).
int _instances(const Fts5ExtensionApi* api, Fts5Context* fts, int* n) {
  Fts5PhraseIter it;
  int col = 0, off = 0;
  *n = 0;
  int rc = api->xPhraseFirst(fts, 0, &it, &col, &off);
  if (rc != SQLITE_OK) return rc;
  for (; col >= 0; api->xPhraseNext(fts, &it, &col, &off)) ++*n;
  return SQLITE_OK;
}

int _count(const void* api, void* fts, int* rc) {
  int n = 0;
  *rc = _instances(static_cast<const Fts5ExtensionApi*>(api), static_cast<Fts5Context*>(fts), &n);
  return *rc == SQLITE_OK ? n : 0;
}

int _walk_row(const Fts5ExtensionApi* api, Fts5Context* fts, void* p) {
  auto* s = static_cast<WalkState*>(p);
  if (s->watch && s->watch->load(std::memory_order_relaxed)) return SQLITE_INTERRUPT;
  FtsPhraseWalk::Instances n(_count, api, fts);
  s->row(s->ctx, s->phrase, api->xRowid(fts), n);
  return n.error();
}

void _walk_fn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
              sqlite3_value** vals) {
  auto* s = nval == 1 ? static_cast<WalkState*>(sqlite3_value_pointer(vals[0], WALK_PTR)) : nullptr;
  if (!s) {
    sqlite3_result_error(ctx, "qlm_walk: no walk", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (static_cast<size_t>(api->xPhraseCount(fts)) != s->nphrase) {
    sqlite3_result_error(ctx, "qlm_walk: the engine sees other phrases", -1);
    return;
  }
  if ((rc = api->xRowCount(fts, &s->totals.rows)) != SQLITE_OK ||
      (rc = api->xColumnTotalSize(fts, -1, &s->totals.tokens)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  s->totals.any = true;
  for (s->phrase = 0; s->phrase < s->nphrase; ++s->phrase) {
    rc = api->xQueryPhrase(fts, static_cast<int>(s->phrase), s, _walk_row);
    if (rc != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
  }
  sqlite3_result_null(ctx);
}

}  // namespace

FtsPhraseWalk::Totals FtsPhraseWalk::run(Db& db, const std::vector<std::string>& phrases, Row row,
                                         void* ctx) {
  if (phrases.empty()) return {};
  if (!db.walk_fn_) {
    fts5_api* api = _fts5(db);
    int rc = api->xCreateFunction(api, "qlm_walk", nullptr, _walk_fn, nullptr);
    if (rc != SQLITE_OK) throw DbError("cannot register qlm_walk", rc);
    db.walk_fn_ = true;
  }
  std::string expr;
  for (const auto& p : phrases) expr += (expr.empty() ? "" : " OR ") + p;
  WalkState state{row, ctx, db.watch_, phrases.size(), {}, 0};
  Stmt st(db, sql::SEGS_WALK);
  st.bind(1, expr);
  st.bind_pointer(2, &state, WALK_PTR);
  while (st.step()) {
  }
  return state.totals;
}

namespace {

constexpr const char* INST_PTR = "qlm_inst";

// qlm_inst(segs, totals): the phrase's instances in the current row; the table's figures are
// put in `totals` on the first row.
void _inst_fn(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int nval,
              sqlite3_value** vals) {
  auto* t = nval == 1
                ? static_cast<FtsPhraseWalk::Totals*>(sqlite3_value_pointer(vals[0], INST_PTR))
                : nullptr;
  if (!t) {
    sqlite3_result_error(ctx, "qlm_inst: no totals", -1);
    return;
  }
  int rc = SQLITE_OK;
  if (!t->any) {
    if ((rc = api->xRowCount(fts, &t->rows)) != SQLITE_OK ||
        (rc = api->xColumnTotalSize(fts, -1, &t->tokens)) != SQLITE_OK) {
      sqlite3_result_error_code(ctx, rc);
      return;
    }
    t->any = true;
  }
  int n = 0;
  if ((rc = _instances(api, fts, &n)) != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  sqlite3_result_int(ctx, n);
}

}  // namespace

FtsPhraseWalk::Totals FtsPhraseWalk::range(Db& db, const std::string& phrase, long long lo,
                                           long long hi, Row row, void* ctx) {
  if (!db.inst_fn_) {
    fts5_api* api = _fts5(db);
    int rc = api->xCreateFunction(api, "qlm_inst", nullptr, _inst_fn, nullptr);
    if (rc != SQLITE_OK) throw DbError("cannot register qlm_inst", rc);
    db.inst_fn_ = true;
  }
  Totals totals;
  Stmt st(db, sql::SEGS_INSTANCES);
  st.bind(1, phrase).bind(2, lo).bind(3, hi);
  st.bind_pointer(4, &totals, INST_PTR);
  while (st.step()) {
    Instances n(static_cast<int>(st.int64(1)));
    row(ctx, 0, st.int64(0), n);
  }
  return totals;
}

std::optional<std::vector<std::string>> FtsPhraseWalk::terms(Db& db, const std::string& prefix,
                                                             size_t most) {
  if (prefix.empty() || most >= static_cast<size_t>(INT_MAX)) return std::nullopt;
  if (!db.terms_) {
    db.exec(sql::SEGS_TERMS_VIEW);
    db.terms_ = true;
  }
  // The first string after every one that begins with `prefix`: its last byte below 0xFF one
  // higher, the bytes after it dropped (a prefix of 0xFF bytes alone has none).
  std::string end = prefix;
  while (!end.empty() && static_cast<unsigned char>(end.back()) == 0xFF) end.pop_back();
  if (end.empty()) return std::nullopt;
  end.back() = static_cast<char>(static_cast<unsigned char>(end.back()) + 1);
  // The longer terms from prefix + "\x01" (no token holds a byte 0): the listing never reaches
  // `prefix` itself, whose instances it would count.
  std::vector<std::string> out{prefix};
  Stmt st(db, sql::SEGS_TERMS_BETWEEN);
  st.bind(1, prefix + '\x01').bind(2, end).bind(3, static_cast<long long>(most) + 1);
  while (st.step()) out.push_back(st.text(0));
  if (out.size() > most + 1) return std::nullopt;
  return out;
}

}  // namespace qlm
