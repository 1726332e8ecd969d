/*
 * Runs SQLite's FTS5 unicode61 tokenizer directly on a text, outside any query. The constructor
 * fetches the FTS5 API through a connection and creates one tokenizer; tokens() feeds it a text,
 * and _collect is called back per token to fill the caller's FtsTokens.
 */
#include "core/fts_tokens.h"

#include <climits>

namespace qlm {
namespace {

fts5_api* _fts5(Db& db) {
  fts5_api* api = nullptr;
  Stmt st(db, "SELECT fts5(?1)");
  if (sqlite3_bind_pointer(st.raw(), 1, &api, "fts5_api_ptr", nullptr) != SQLITE_OK) {
    throw DbError("cannot reach the full-text engine");
  }
  // The bound pointer is written to while the statement steps, so `api` is only meaningful after
  // this.
  st.step();
  if (!api) throw DbError("the full-text engine is not available");
  return api;
}

int _collect(void* ctx, int tflags, const char* tok, int n, int start, int end) {
  if (tflags & FTS5_TOKEN_COLOCATED) return SQLITE_OK;  // synonyms share the previous position
  auto* out = static_cast<FtsTokens*>(ctx);
  // The offset is taken before the append, so it is where this token's text will begin.
  out->spans.push_back({static_cast<int>(out->buf.size()), n, start, end});
  out->buf.append(tok, static_cast<size_t>(n));
  return SQLITE_OK;
}

}  // namespace

FtsTokenizer::FtsTokenizer(Db& db) {
  fts5_api* api = _fts5(db);
  void* user = nullptr;
  if (api->xFindTokenizer(api, "unicode61", &user, &api_) != SQLITE_OK) {
    throw DbError("the unicode61 tokenizer is not available");
  }
  const char* args[] = {"remove_diacritics", "2"};
  if (api_.xCreate(user, args, 2, &tok_) != SQLITE_OK) {
    throw DbError("cannot create the unicode61 tokenizer");
  }
}

FtsTokenizer::~FtsTokenizer() {
  if (tok_) api_.xDelete(tok_);
}

void FtsTokenizer::tokens(std::string_view text, FtsTokens& out, bool query) const {
  out.clear();
  // xTokenize takes the length as an int; bytes past INT_MAX yield no tokens.
  if (text.size() > static_cast<size_t>(INT_MAX)) text = text.substr(0, INT_MAX);
  int rc = api_.xTokenize(tok_, &out, query ? FTS5_TOKENIZE_QUERY : FTS5_TOKENIZE_DOCUMENT,
                          text.data(), static_cast<int>(text.size()), _collect);
  if (rc != SQLITE_OK) throw DbError("tokenizing failed", rc);
}

}  // namespace qlm
