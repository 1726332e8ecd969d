// The keyword-in-context listing: every occurrence of the query's terms in the files a search
// finds, each with a number of tokens of context on either side.
#include <algorithm>

#include "core/blanks.h"
#include "core/search.h"
#include "query/query.h"

namespace qlm {
namespace {

constexpr long long MAX_HITS = 50000;

struct Token {
  size_t start, end;  // bytes
};

// Maximal runs of characters that are not white space.
std::vector<Token> _tokens(std::string_view s) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < s.size()) {
    if (size_t n = _blank_len(s, i)) {
      i += n;
      continue;
    }
    size_t start = i;
    while (i < s.size() && !_blank_len(s, i)) ++i;
    out.push_back({start, i});
  }
  return out;
}

// Index of the last token that starts at or before byte `at`, or 0.
long long _token_at(const std::vector<Token>& toks, size_t at) {
  auto it = std::upper_bound(toks.begin(), toks.end(), at,
                             [](size_t a, const Token& t) { return a < t.start; });
  return std::max<long long>(0, (it - toks.begin()) - 1);
}

// The occurrences in one segment.
void _segment_hits(const Regex& re, std::string_view body, long long loc, long long words,
                   Json& hits) {
  std::vector<Token> toks;
  bool tokenized = false;
  re.for_each(body, [&](const RegexMatch& m) {
    if (!tokenized) toks = _tokens(body), tokenized = true;
    long long t = static_cast<long long>(toks.size());
    size_t from = 0, to = body.size();
    long long i = 0, j = 0;
    if (t > 0) {
      i = _token_at(toks, m.start);
      j = _token_at(toks, m.end - 1);
      from = toks[std::max(0LL, i - words)].start;
      to = toks[std::min(t - 1, j + words)].end;
    }
    Json h;
    h["loc"] = loc;
    h["pre"] = _collapse_blanks(body.substr(from, m.start - from));
    h["hit"] = std::string(body.substr(m.start, m.end - m.start));
    h["post"] = _collapse_blanks(body.substr(m.end, std::max(to, m.end) - m.end));
    h["more_before"] = i - words > 0;
    h["more_after"] = j + words < t - 1;
    hits.push_back(std::move(h));
    return true;
  });
}

}  // namespace

Json Searcher::context(const std::string& text, const std::vector<std::string>& types,
                    std::optional<long long> root, int words, bool prefix, int max_files) {
  Json out;
  out["query"] = text;
  out["files"] = Json::array();
  // Without a pattern there is nothing to list; the search would change nothing of that.
  Query q(text, prefix);
  if (!q.regex) return out;
  Json found = search(text, types, root, max_files, prefix);
  long long w = std::max(words, 0);
  long long total = 0;
  Db& d = store_.db();
  Stmt range(d, "SELECT seg_lo, seg_hi FROM files WHERE id=?");
  Stmt segs(d, "SELECT body, loc FROM segs WHERE rowid BETWEEN ? AND ? AND loc >= 0 "
               "ORDER BY rowid");
  for (const Json& r : found["results"]) {
    range.reset();
    range.bind(1, r["id"].get<long long>());
    if (!range.step()) continue;  // re-indexed or removed since the search
    Json hits = Json::array();
    if (!range.is_null(0)) {
      segs.reset();
      segs.bind(1, range.int64(0)).bind(2, range.is_null(1) ? range.int64(0) : range.int64(1));
      while (segs.step()) _segment_hits(*q.regex, segs.text(0), segs.int64(1), w, hits);
    }
    total += static_cast<long long>(hits.size());
    if (total > MAX_HITS) break;
    Json f;
    f["id"] = r["id"];
    f["name"] = r["name"];
    f["path"] = r["path"];
    f["type"] = r["type"];
    f["kind"] = r["kind"];
    f["hits"] = std::move(hits);
    f["name_match"] = r["name_match"];
    out["files"].push_back(std::move(f));
  }
  out["total"] = total;
  return out;
}

}  // namespace qlm
