// The keyword-in-context listing: every occurrence of the query's terms in the files a search
// finds, each with a number of tokens of context on either side.
//
// Bounds: whatever the file, the work and the answer stay small. Occurrences are listed until
// CONTEXT_LIST_HITS and counted until CONTEXT_COUNT_HITS; the context of each is found by walking
// the text outwards from the match (no token list of the segment is built), and `words` is held
// at CONTEXT_MAX_WORDS. A listing cut by either bound, or by its number of files, says so.
#include <algorithm>

#include "core/blanks.h"
#include "core/schema.h"
#include "core/search.h"
#include "query/query.h"

namespace qlm {
namespace {

// Byte length of the white-space character that ends just before s[i], or 0.
size_t _blank_before(std::string_view s, size_t i) {
  for (size_t n = 1; n <= 3 && n <= i; ++n) {
    auto b = static_cast<unsigned char>(s[i - n]);
    if (n == 1 && b < 0x80) return _blank_len(s, i - 1);
    if (b >= 0xC0) return _blank_len(s, i - n) == n ? n : 0;  // the character's first byte
  }
  return 0;
}

size_t _skip_blanks_back(std::string_view s, size_t i) {
  while (size_t n = i ? _blank_before(s, i) : 0) i -= n;
  return i;
}

size_t _skip_blanks(std::string_view s, size_t i) {
  while (size_t n = i < s.size() ? _blank_len(s, i) : 0) i += n;
  return i;
}

// The start of the token holding byte `at` (a byte of a token), then `words` tokens further back
// while there are any. Sets `more` when a token stands before the result.
size_t _back(std::string_view s, size_t at, long long words, bool& more) {
  auto token_start = [&](size_t i) {
    while (i > 0 && !_blank_before(s, i)) --i;
    return i;
  };
  size_t i = token_start(at);
  for (long long k = 0; k < words; ++k) {
    size_t j = _skip_blanks_back(s, i);
    if (j == 0) break;
    i = token_start(j);
  }
  more = _skip_blanks_back(s, i) > 0;
  return i;
}

// The end of the token holding byte `at`, then `words` tokens further on while there are any.
// Sets `more` when a token follows the result.
size_t _forward(std::string_view s, size_t at, long long words, bool& more) {
  auto token_end = [&](size_t i) {
    while (i < s.size() && !_blank_len(s, i)) ++i;
    return i;
  };
  size_t i = token_end(at);
  for (long long k = 0; k < words; ++k) {
    size_t j = _skip_blanks(s, i);
    if (j >= s.size()) break;
    i = token_end(j);
  }
  more = _skip_blanks(s, i) < s.size();
  return i;
}

struct Listing {
  const Regex& re;
  long long words;
  long long listed = 0, counted = 0;
  bool stopped = false;  // the count bound was reached
};

// The occurrences in one segment: listed while the list bound allows, counted while the count
// bound allows.
void _segment_hits(Listing& l, std::string_view body, long long loc,
                   std::vector<ContextHit>& hits) {
  l.re.for_each(body, [&](const RegexMatch& m) {
    if (l.counted >= CONTEXT_COUNT_HITS) {
      l.stopped = true;
      return false;
    }
    ++l.counted;
    if (l.listed >= CONTEXT_LIST_HITS) return true;
    ++l.listed;
    ContextHit h;
    size_t from = _back(body, m.start, l.words, h.more_before);
    size_t to = _forward(body, m.end - 1, l.words, h.more_after);
    h.loc = loc;
    h.pre = _collapse_blanks(body.substr(from, m.start - from));
    h.hit = std::string(body.substr(m.start, m.end - m.start));
    h.post = _collapse_blanks(body.substr(m.end, std::max(to, m.end) - m.end));
    hits.push_back(std::move(h));
    return true;
  });
}

}  // namespace

ContextListing Searcher::context(const ContextRequest& request) {
  ContextListing out;
  out.query = request.search.q;
  // Without a pattern there is nothing to list; the search would change nothing of that.
  Query q(out.query, request.search.prefix);
  if (!q.regex) return out;
  SearchRequest sr = request.search;
  sr.limit = std::max(0, request.max_files);
  sr.snippets = false;
  if (request.file) sr.only_file = request.file, sr.offset = 0;
  SearchResult found = search(sr);
  Listing l{*q.regex, std::clamp(request.words, 0, CONTEXT_MAX_WORDS)};
  Db& d = store_.db();
  Stmt range(d, sql::FILE_SEGS);
  Stmt segs(d, sql::SEG_TEXTS_BETWEEN);
  for (const SearchRecord& r : found.results) {
    if (l.stopped) break;
    if (sr.cancel && sr.cancel->load(std::memory_order_relaxed)) throw SearchCancelled();
    // Once the list is full, later files are only counted.
    const bool listing = l.listed < CONTEXT_LIST_HITS;
    range.reset();
    range.bind(1, r.id);
    if (!range.step()) continue;  // re-indexed or removed since the search
    std::vector<ContextHit> hits;
    if (!range.is_null(0)) {
      segs.reset();
      segs.bind(1, range.int64(0)).bind(2, range.is_null(1) ? range.int64(0) : range.int64(1));
      while (!l.stopped && segs.step()) _segment_hits(l, segs.text(0), segs.int64(1), hits);
    }
    if (!listing) continue;
    out.files.push_back({r.id, r.name, r.path, r.type, r.kind, std::move(hits), r.name_match});
  }
  out.total = l.counted;
  const long long files_listed = static_cast<long long>(out.files.size());
  const long long skipped = request.file ? 0 : std::max(0LL, sr.offset);
  if (l.stopped || l.listed < l.counted || skipped + files_listed < found.total_files) {
    out.cut = true;
    out.hits_listed = l.listed;
    out.files_listed = files_listed;
    out.total_files = found.total_files;
  }
  return out;
}

}  // namespace qlm
