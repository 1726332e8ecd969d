// What the keyword-in-context listing answers: the occurrences of a query's terms, by file, with
// the words around each; typed records that the API turns into JSON.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"

namespace qlm {

// One occurrence: where it stands, the words before it, the match, the words after it, and
// whether more words stand beyond either side.
struct ContextHit {
  long long loc = 0;
  std::string pre, hit, post;
  bool more_before = false, more_after = false;
};

// One listed file, as the search that found it describes it.
struct ContextFile {
  long long id = 0;
  std::string name, path, type, kind;
  std::vector<ContextHit> hits;
  bool name_match = false;
};

struct ContextListing {
  std::string query;
  std::vector<ContextFile> files;
  // Occurrences counted; absent when the query has nothing to list (no term to find).
  std::optional<long long> total;
  // Set when a bound, or the number of files, cut the listing; then the figures below count.
  bool cut = false;
  long long hits_listed = 0, files_listed = 0, total_files = 0;
  // The listing answer {query, files, total} (total only when counted) and, when cut, cut,
  // hits_listed, files_listed and total_files.
  Json to_json() const;
};

}  // namespace qlm
