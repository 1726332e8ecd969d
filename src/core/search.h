// The searcher: whole-file search over the segment table (match, rank, filter, sort, page,
// snippets), the matching locations of one file, and the keyword-in-context listing.
//
// Matching. A file matches when the query holds over its whole text, name segment included: each
// phrase of the expression is present in a file when one of the file's segments holds it (so a
// phrase still matches within one page or block), and AND, OR, NOT, implicit AND and parentheses
// combine those answers per file. The engine walks every row of each phrase once (FtsPhraseWalk);
// SegMap names the file of each row and holds the attributes the filters read; nothing of a
// non-shown file is read from the database. Totals are therefore exact whatever their size.
//
// Positive terms are the query's terms (Query::terms). A file's matching segments are those where
// any positive term matches: they give `total_hits`, `nsegs`, the shown hits and the snippets.
//
// Ranking (relevance order), per matching file:
//   1. the best segment: the one holding the most distinct positive terms, and among those the
//      lowest bm25 (the engine's formula and figures over the positive terms, computed here from
//      the instance counts of the walk and SegMap's row sizes; for a one-term query it is the
//      engine's own rank of the row);
//   2. files whose best segment holds more distinct terms come first: where the required terms
//      meet in one page or block the file ranks above files where they are scattered;
//   3. then the score best − 0.6 × ln(1 + n), lower first, n being the file's matching segments;
//   4. then the lower file id, so that equal files always come in the same order.
// Other orders (date, name, size, type) sort by their key and keep this order between ties.
//
// Memory: per search one byte and one bit per row of the table for each of the first eight
// positive terms (instance counts, and the rows they match), one bit more for the rest, one bit
// per file per phrase, and a few bytes per matching file: bounded by the size of the index. Up to
// SPARE_ARRAYS of those byte arrays are kept, zeroed (only the bytes of the rows a term matched
// were written), for the next searches, so that a search does not fault in fresh memory for
// each. Only the files of tiers that reach the page are scored (see _rank), and only the page's
// files are described and given snippets.
//
// Threads: every member may be called from any thread at once; each call reads through the
// calling thread's connection inside one read transaction and holds no lock. The HelperPool's
// threads join in: they walk phrases on their own connections, each inside a read transaction
// that must see the same version of the segment table as the calling thread's (a helper that sees
// another leaves the work to the others), and they rank files and make the page's snippets (text
// only, no reads).
// Between calls a Searcher keeps only the SegMap of the segment table, made again from the held
// one when the table has changed, and the spare byte arrays.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/context_listing.h"
#include "core/helper_pool.h"
#include "core/search_result.h"
#include "core/seg_map.h"
#include "core/store.h"
#include "util/json.h"

namespace qlm {

class Query;

// The search was given up because its caller set the cancel flag; kind "Cancelled".
struct SearchCancelled : Error {
  SearchCancelled() : Error("Cancelled", "Superseded by a newer search") {}
};

// The context listing's bounds: context words on either side are capped at MAX_WORDS; at most
// LIST_HITS occurrences are listed and COUNT_HITS counted per listing, after which it is cut.
constexpr int CONTEXT_MAX_WORDS = 100;
constexpr long long CONTEXT_LIST_HITS = 5000;
constexpr long long CONTEXT_COUNT_HITS = 50000;

// What the listing is asked, beyond the search's query and filters.
struct ContextRequest {
  SearchRequest search;  // q, types, root, prefix and the other filters; offset = files to skip
  int words = 20;        // clamped to 0..CONTEXT_MAX_WORDS
  int max_files = 1000;
  std::optional<long long> file;  // list this file's occurrences only
};

class Searcher {
 public:
  // Reads `store`, which must outlive it. `threads` as HelperPool's. When the segment table has
  // changed since the SegMap was built, a table of fewer than `wait_map_rows` rows has it made
  // again from the held one while the search waits (the new files' rows are read); on a larger one
  // a helper builds it while searches meanwhile use the one held, so that during an indexing run a
  // search does not wait for every committed batch: files committed since are found once it is
  // built.
  explicit Searcher(Store& store, int threads = 0, long long wait_map_rows = 300000)
      : store_(store), wait_map_rows_(wait_map_rows), pool_(store, threads) {}
  ~Searcher() { quitting_ = true; }
  Searcher(const Searcher&) = delete;
  Searcher& operator=(const Searcher&) = delete;

  // Waits until no map is being built aside.
  void settle();

  // The page of matching files the request asks for, with exact totals. A request whose cancel
  // flag is set while it runs stops within milliseconds with SearchCancelled. Throws DbError when
  // the engine fails other than on the expression itself (a refused expression is searched as
  // its plain words, the result saying `fallback`).
  SearchResult search(const SearchRequest& request);
  // Ascending locations of one file where any positive term matches, name segment excluded;
  // empty for an unknown file.
  std::vector<long long> hit_locs(long long file_id, const std::string& q, bool prefix = true);
  // The occurrences of the query's terms in the files the same search finds, in its order, within
  // the listing's bounds. Throws SearchCancelled as search() does.
  ContextListing context(const ContextRequest& request);

 private:
  struct State;
  void _parse(State& st);
  void _walk(State& st);
  void _match_files(State& st);
  void _rank(State& st);
  void _describe(State& st);
  void _snippets(State& st);
  SearchResult _search(const SearchRequest& request);
  std::shared_ptr<const SegMap::Snap> _snapshot(Db& db, const std::string& version);
  // n zero bytes, in a spare array when one is kept.
  std::vector<uint8_t> _zeroed(size_t n);
  // Keeps `v`, whose bytes must all be 0, when fewer than SPARE_ARRAYS are kept.
  void _give_back(std::vector<uint8_t>&& v);
  static constexpr size_t SPARE_ARRAYS = 4;

  Store& store_;
  SegMap map_;
  long long wait_map_rows_;
  std::atomic<bool> quitting_{false};  // a map build aside gives up
  std::mutex map_lock_;
  std::condition_variable map_built_;
  bool map_building_ = false;  // a helper builds the map
  std::mutex spare_lock_;
  std::vector<std::vector<uint8_t>> spare_;  // zeroed byte arrays for the next searches
  HelperPool pool_;                          // last: its helpers stop before the rest goes
};

}  // namespace qlm
