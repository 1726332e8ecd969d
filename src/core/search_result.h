// What a search is asked (SearchRequest) and what it answers (SearchResult): typed records that
// the API turns into JSON, and that the self-test and the context listing read directly.
#pragma once
#include <atomic>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qlm {

enum class SortBy { relevance, date, name, size, type };

// "relevance", "date", "name", "size" or "type". Throws Error("ValueError") naming `sort` else.
SortBy parse_sort(std::string_view text);
// "asc" (false) or "desc" (true). Throws Error("ValueError") naming `dir` else.
bool parse_descending(std::string_view text);

struct SearchRequest {
  std::string q;
  std::vector<std::string> types;  // empty: every type
  std::optional<long long> root;   // absent or 0: every root
  long long offset = 0;            // the page starts at this place of the ordered list
  long long limit = 300;           // page size; 0 or less gives an empty page with totals
  bool prefix = true;
  SortBy sort = SortBy::relevance;
  // Absent: newest first for date, largest first for size, ascending for name and type (and best
  // first for relevance). Ties keep relevance order whichever way the key goes.
  std::optional<bool> descending;
  std::optional<double> after, before;          // after <= mtime < before
  std::optional<long long> min_size, max_size;  // inclusive, bytes
  bool counts = false;                          // fill type_counts
  std::optional<long long> only_file;           // match this file id alone (context by file)
  bool snippets = true;  // false: shown hits without snippets (the listing needs none)
  const std::atomic<bool>* cancel = nullptr;    // set true: the search stops (SearchCancelled)
};

// One shown segment of a result: its location and its snippet (marks U+0002 / U+0003).
struct SearchHit {
  long long loc = 0;
  std::string snippet;
};

// One matching file of the page.
struct SearchRecord {
  long long id = 0;
  std::string name, path, rel, type, ext;
  long long size = 0;
  double mtime = 0;
  std::string kind;
  long long pages = 0;
  long long nsegs = 0;          // matching content segments (location >= 0)
  bool name_match = false;      // the name segment matches a positive term
  std::vector<SearchHit> hits;  // the first four matching content segments, else the name
};

struct SearchResult {
  bool empty_query = true;  // nothing searchable: the short answer
  std::vector<SearchRecord> results;
  long long total_files = 0, total_hits = 0;
  double ms = 0;
  std::string fts;
  bool fallback = false;  // the engine would refuse the expression: its plain words were searched
  bool bounded = false;   // ranking work was bounded (never so far: ranking is exact)
  std::optional<std::map<std::string, long long>> type_counts;
  // The search answer: results, total_files, total_hits, ms, then fts, and fallback, bounded and
  // type_counts where they apply; the empty query's answer has the first four only.
  Json to_json() const;
};

Json to_json(const SearchRecord& r);

}  // namespace qlm
