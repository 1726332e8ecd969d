// The searcher: ranked search over the segment table (match, group by file, score, filter,
// snippets), the matching locations of one file, and the keyword-in-context listing.
//
// Threads: every member may be called from any thread at once; each call reads through the
// calling thread's connection and holds no lock. A Searcher keeps no state between calls.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/store.h"
#include "util/json.h"

namespace qlm {

class Query;

class Searcher {
 public:
  // Reads `store`, which must outlive it.
  explicit Searcher(Store& store) : store_(store) {}

  // Search answer {results, total_files, total_hits, ms, fts}. `types` empty means no filter;
  // root absent or 0 means every root. Throws DbError when the engine fails other than on the
  // expression itself.
  Json search(const std::string& q, const std::vector<std::string>& types = {},
              std::optional<long long> root = std::nullopt, int limit = 300, bool prefix = true);
  // Ascending matching locations of one file, name segment excluded; empty for an unknown file.
  std::vector<long long> hit_locs(long long file_id, const std::string& q, bool prefix = true);
  // Listing answer {query, files, total}: every occurrence in the files a search finds, each
  // with `words` tokens of context on either side.
  Json context(const std::string& q, const std::vector<std::string>& types = {},
               std::optional<long long> root = std::nullopt, int words = 20, bool prefix = true,
               int max_files = 1000);

 private:
  // Runs `sql`, whose first parameter is q.fts, with `params` after it and returns every row.
  // When the engine rejects the statement with an operational error (a malformed expression),
  // retries once with the fallback query (all the terms' words, prefix matching on), whose
  // expression then replaces q.fts; an empty fallback gives no rows. A second failure propagates.
  // Each row is read by `read(const Stmt&)` into a Row.
  template <class Row, class Read>
  std::vector<Row> _match(std::string_view sql, Query& q, const std::vector<Value>& params,
                          Read read);
  Store& store_;
};

}  // namespace qlm
