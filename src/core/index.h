// The index of the process: the small facade that start-up, the self-test and the API use. It
// owns the store (database, settings, roots, file rows), the indexing run and the searcher, and
// forwards to them; see core/store.h, core/indexing.h and core/search.h for their contracts.
//
// Ownership and threads: one Index per process, living as long as the process (tests make their
// own). Every member may be called from any thread. Destruction cancels a run in progress and
// waits for it.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/indexing.h"
#include "core/live.h"
#include "core/search.h"
#include "core/store.h"
#include "util/json.h"

namespace qlm {

class Index {
 public:
  // Opens (creating when missing) the database at `path`, or index.db in the data folder, and
  // runs the schema. Throws DbError (or the data folder's failure). At most `max_watches`
  // folders are watched for changes (0: as many as the system allows).
  explicit Index(std::optional<fs::path> path = std::nullopt, size_t max_watches = 0);
  // Stops watching, then cancels a run in progress and waits for it.
  ~Index();
  Index(const Index&) = delete;
  Index& operator=(const Index&) = delete;

  const fs::path& path() const { return store_.path(); }

  // The parts, for code inside core and its tests that needs more than the facade.
  Store& store() { return store_; }
  Searcher& searcher() { return searcher_; }

  // --- store ---
  Json settings() { return store_.settings(); }
  // Stored settings that cannot serve, by key, with the reason ({} when all can).
  Json setting_errors() {
    Json problems;
    store_.settings(&problems);
    return problems;
  }
  // As Store::set_settings, and a new `ocr_lang` must name languages the OCR program has
  // (check_ocr_lang); without an engine it is stored unchecked.
  void set_settings(const Json& values);
  static const Json& DEFAULTS() { return Store::DEFAULTS(); }
  Json roots() { return store_.roots(); }
  void add_root(const std::string& folder) { store_.add_root(folder); }
  void remove_root(long long id) {
    live_.forget_root(id);
    store_.remove_root(id);
  }
  Json file(long long id) { return store_.file(id); }
  Json stats() { return store_.stats(); }
  // Files that failed or carry a notice: [{id, name, rel, error}], by name, at most 500. With
  // `with_root` each also names its folder ("root_id").
  Json errors(bool with_root = false);
  // What the last scan of a root left out (Store::skipped).
  Json skipped(long long root_id, const std::optional<std::string>& reason, int limit = 500) {
    return store_.skipped(root_id, reason, limit);
  }
  // Marks the given files (or, without ids, every file whose read failed) to be read again and
  // starts a run now, or right after the one in progress. Returns how many were marked.
  long long retry(const std::optional<std::vector<long long>>& ids);

  // --- indexing run ---
  // Starts a whole run (IndexRun::start); watching resumes with it when the `watch` setting is
  // on, its walk adding the watches.
  bool start(bool rebuild = false);
  // Cancels the run, drops the changes waiting for the next one, and stops watching at once
  // (until the next start).
  void cancel();
  // A whole run in the calling thread (the self-test); rethrows its failure.
  void run(bool rebuild = false) { run_.run(rebuild); }
  RunStatus status() const { return run_.status(); }
  Json status_json() const { return run_.status().to_json(); }
  // What is watched and what is checked (LiveIndex::status_json), with the setting: "on".
  Json live_json();

  // --- search ---
  SearchResult search(const SearchRequest& request) { return searcher_.search(request); }
  std::vector<long long> hit_locs(long long file_id, const std::string& q, bool prefix = true) {
    return searcher_.hit_locs(file_id, q, prefix);
  }
  ContextListing context(const ContextRequest& request) { return searcher_.context(request); }

 private:
  // Declared in this order: the run and the searcher use the store, and the run is destroyed
  // (cancelled and joined) before the store goes. The live index hands changes to the run and
  // observes its walks: it is stopped first (~Index) and destroyed after the run, whose thread
  // may still call it.
  Store store_;
  Searcher searcher_;
  LiveIndex live_;
  IndexRun run_;
};

// True when the OCR engine's executable is found, so image-only pages can be read.
bool ocr_available();

// The private temporary folder of OCR page images (see extract/ocr.h): prepare_ocr_temp removes
// what processes that have ended left behind and makes this process's folder for itself and its
// workers (before any thread starts); remove_ocr_temp removes it at the end.
void prepare_ocr_temp();
void remove_ocr_temp();

}  // namespace qlm
