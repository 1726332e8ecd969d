// The search as it was before whole-file matching (segments matched alone, the best 50,000 rows
// ranked by the Ranker or by the engine's single statement), kept as the benchmark's reference
// for "the current search". Not part of the program.
#pragma once
#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/search.h"
#include "core/store.h"
#include "ranker.h"
#include "util/json.h"

namespace qlm {

class Query;

class PreviousSearch {
 public:
  struct Options {
    bool engine_ranking = false;   // rank with the engine's single statement only
    int threads = 0;               // threads one search ranks with; 0: one per processor, at most 8
    int max_rows = 50000;          // matching segments read per search, best first
    long long split_rows = 20000;  // tables with fewer rows are ranked by one thread
    // Tables with fewer rows have the ranker's map rebuilt while a search waits; larger ones
    // have it rebuilt aside, searches going to the engine's statement meanwhile.
    long long wait_map_rows = 100000;
  };
  // Reads `store`, which must outlive it.
  explicit PreviousSearch(Store& store) : PreviousSearch(store, Options{}) {}
  PreviousSearch(Store& store, Options options);

  // Search answer {results, total_files, total_hits, ms, fts}. `types` empty means no filter;
  // root absent or 0 means every root. `cancel`, when given and set true while the search runs,
  // stops it within milliseconds (its statements are interrupted, its helper threads freed) with
  // SearchCancelled. Throws DbError when the engine fails other than on the expression itself.
  Json search(const std::string& q, const std::vector<std::string>& types = {},
              std::optional<long long> root = std::nullopt, int limit = 300, bool prefix = true,
              const std::atomic<bool>* cancel = nullptr);
  // Drops what searches keep between calls (besides the segment map), so that the next one
  // costs what the first after a change of the index does.
  void forget() { ranker_.forget(); }

 private:
  // Runs `sql`, whose first parameter is `expr` (q's expression), with `params` after it and
  // returns every row. When the engine rejects the statement with an operational error (a
  // malformed expression), retries once with the fallback query (all the terms' words, prefix
  // matching on), whose expression then replaces `expr`; an empty fallback gives no rows. A second
  // failure propagates.
  // Each row is read by `read(const Stmt&)` into a Row.
  template <class Row, class Read>
  std::vector<Row> _match(std::string_view sql, const Query& q, std::string& expr,
                          const std::vector<Value>& params, Read read);
  Json _search(const std::string& q, const std::vector<std::string>& types,
               std::optional<long long> root, int limit, bool prefix,
               const std::atomic<bool>* cancel);
  // `run(fts)` with the same guard and fallback as _match.
  template <class Run>
  auto _guarded(const Query& q, std::string& expr, Run run) -> decltype(run(std::string()));
  Store& store_;
  Options options_;
  Ranker ranker_;
};

}  // namespace qlm
