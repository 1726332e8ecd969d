#include "core/indexing.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <thread>

#include "core/data_dir.h"
#include "core/scan.h"
#include "core/worker_pool.h"
#include "extract/ocr.h"
#include "extract/options.h"
#include "util/files.h"
#include "util/wide.h"

namespace qlm {
namespace {

constexpr size_t BATCH = 25;

double _now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int _worker_count() {
  long n = static_cast<long>(std::thread::hardware_concurrency());
  if (n <= 0) n = 4;
  return static_cast<int>(std::clamp<long>(n - 1, 2, 8));
}

// Writes batches on a thread of its own so that extraction never waits for the database: the run
// thread keeps taking results and feeding workers while a batch commits. At most two batches
// wait in the queue; a third push waits for the writer. The first write failure is kept and
// rethrown to the run thread by push() or finish().
class BatchWriter {
 public:
  // `written` is called on the writer's thread after each committed batch.
  BatchWriter(SegmentWriter& writer, std::function<void(const WriteCounts&)> written)
      : writer_(writer), written_(std::move(written)), thread_([this] { _loop(); }) {}
  ~BatchWriter() {
    if (thread_.joinable()) {
      {
        std::lock_guard<std::mutex> g(m_);
        closed_ = true;
      }
      cv_.notify_all();
      thread_.join();
    }
  }
  void push(std::vector<BatchEntry> batch) {
    std::unique_lock<std::mutex> g(m_);
    cv_.wait(g, [&] { return queue_.size() < 2 || error_; });
    if (error_) std::rethrow_exception(error_);
    queue_.push_back(std::move(batch));
    cv_.notify_all();
  }
  // Writes everything queued, stops the thread and rethrows a write failure.
  void finish() {
    {
      std::lock_guard<std::mutex> g(m_);
      closed_ = true;
    }
    cv_.notify_all();
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void _loop() {
    while (true) {
      std::vector<BatchEntry> batch;
      {
        std::unique_lock<std::mutex> g(m_);
        cv_.wait(g, [&] { return !queue_.empty() || closed_; });
        if (queue_.empty()) return;
        batch = std::move(queue_.front());
        queue_.pop_front();
      }
      cv_.notify_all();
      try {
        written_(writer_.write(batch));
      } catch (...) {
        std::lock_guard<std::mutex> g(m_);
        error_ = std::current_exception();
        queue_.clear();
        cv_.notify_all();
        return;
      }
    }
  }
  SegmentWriter& writer_;
  std::function<void(const WriteCounts&)> written_;
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<std::vector<BatchEntry>> queue_;
  bool closed_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

}  // namespace

std::string ocr_key(const Options& options, bool engine, const std::string& type) {
  if (!options.ocr || !engine) return "off";
  std::string key = "on|" + options.ocr_lang;
  if (type != "image") key += "|" + std::to_string(options.ocr_pdf_pages);
  return key;
}

std::string program_identity() {
  auto identity = [](const fs::path& p) {
    const EntryInfo st = entry_info(p);
    if (st.kind == EntryInfo::Kind::none || st.kind == EntryInfo::Kind::broken)
      return text_of(p) + ":?";
    return text_of(p) + ":" + std::to_string(st.size) + ":" + std::to_string(st.mtime_s) + "." +
           std::to_string(st.mtime_ns);
  };
  std::string id = identity(worker_exe());
  if (auto engine = tesseract_path()) {
    id += "|" + identity(*engine);
    try {
      for (const auto& lang : ocr_languages()) id += " " + lang;
    } catch (const std::exception&) {
      id += " ?";
    }
  }
  return id;
}

bool IndexRun::_read_again(const FileRow& row, const std::string& type, const Options& options,
                           bool engine) {
  if (row.again) return true;
  if (row.ocr && *row.ocr != ocr_key(options, engine, type)) return true;
  return row.failed && *row.failed != _fail_key(options);
}

Json RunStatus::to_json() const {
  Json j;
  j["running"] = running;
  j["phase"] = phase;
  j["done"] = done;
  j["total"] = total;
  j["current"] = current;
  j["errors"] = errors;
  j["started"] = started;
  j["finished"] = finished;
  j["added"] = added;
  j["removed"] = removed;
  j["failed"] = failed;
  j["failure"] = failure;
  j["live"] = live;
  j["changed"] = changed;
  return j;
}

IndexRun::IndexRun(Store& store, const PoolTiming& timing)
    : store_(store), writer_(store), timing_(timing) {}

IndexRun::~IndexRun() {
  cancel();
  std::lock_guard<std::mutex> g(thread_m_);
  if (thread_.joinable()) thread_.join();
}

RunStatus IndexRun::status() const {
  std::lock_guard<std::mutex> g(status_m_);
  return status_;
}

bool IndexRun::start(bool rebuild) {
  std::lock_guard<std::mutex> q(queue_m_);
  if (busy_) {
    if (!busy_live_) return false;
    // A run of a few changed places is no reason to refuse a whole one: it follows at once.
    queued_whole_ = true;
    queued_rebuild_ = queued_rebuild_ || rebuild;
    return true;
  }
  _launch(Request{rebuild, std::nullopt});
  return true;
}

bool IndexRun::start_soon() {
  std::lock_guard<std::mutex> q(queue_m_);
  if (!busy_) {
    _launch(Request{false, std::nullopt});
    return true;
  }
  queued_whole_ = true;
  return false;
}

void IndexRun::submit(std::vector<Scope> scopes) {
  if (scopes.empty()) return;
  std::lock_guard<std::mutex> q(queue_m_);
  if (!busy_) {
    _launch(Request{false, std::move(scopes)});
    return;
  }
  queued_scopes_.insert(queued_scopes_.end(), scopes.begin(), scopes.end());
}

void IndexRun::cancel() {
  std::lock_guard<std::mutex> q(queue_m_);
  cancel_ = true;
  queued_whole_ = queued_rebuild_ = false;
  queued_scopes_.clear();
}

std::optional<IndexRun::Request> IndexRun::_next_queued() {
  if (cancel_) {
    queued_whole_ = queued_rebuild_ = false;
    queued_scopes_.clear();
    return std::nullopt;
  }
  if (queued_whole_) {
    // A whole run looks at every place, those queued so far included.
    Request r{queued_rebuild_, std::nullopt};
    queued_whole_ = queued_rebuild_ = false;
    queued_scopes_.clear();
    return r;
  }
  if (!queued_scopes_.empty()) {
    Request r{false, std::move(queued_scopes_)};
    queued_scopes_.clear();
    return r;
  }
  return std::nullopt;
}

void IndexRun::_launch(Request first) {
  busy_ = true;
  busy_live_ = first.scopes.has_value();
  cancel_ = false;
  // A whole run is in progress from this moment: a status read right after start() says so.
  if (!first.scopes) {
    _update([](RunStatus& s) {
      s.running = true;
      s.phase = "scanning";
    });
  }
  std::lock_guard<std::mutex> g(thread_m_);
  if (thread_.joinable()) thread_.join();  // the previous run has ended: busy_ was false
  thread_ = std::thread([this, first = std::move(first)] {
    for (Request request = first;;) {
      try {
        _run_body(request);
      } catch (const std::exception& e) {
        std::cerr << "Indexing run failed: " << error_text(e) << std::endl;
      }
      std::lock_guard<std::mutex> q(queue_m_);
      std::optional<Request> next = _next_queued();
      if (!next) {
        busy_ = false;
        busy_live_ = false;
        return;
      }
      request = std::move(*next);
      busy_live_ = request.scopes.has_value();
    }
  });
}

void IndexRun::run(bool rebuild) {
  {
    std::lock_guard<std::mutex> q(queue_m_);
    if (busy_) throw Error("RuntimeError", "An indexing run is already in progress");
    busy_ = true;
    busy_live_ = false;
    cancel_ = false;
  }
  try {
    _run_body(Request{rebuild, std::nullopt});
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
}

void IndexRun::_finish(const std::optional<std::string>& failure, bool optimize) {
  const bool cancelled = cancel_;
  if (!cancelled && optimize) {
    try {
      store_.optimize();
    } catch (const std::exception&) {
      // A failed optimize leaves a usable, merely less compact index.
    }
  }
  _update([&](RunStatus& s) {
    s.running = false;
    s.phase = failure ? "failed" : cancelled ? "cancelled" : "done";
    s.failed = failure.has_value();
    s.failure = failure.value_or("");
    s.finished = _now();
    s.current.clear();
  });
}

void IndexRun::_begin_status(bool live) {
  _update([&](RunStatus& s) {
    s.running = true;
    s.phase = live ? "indexing" : "scanning";
    s.done = s.total = s.errors = s.added = s.removed = 0;
    s.failed = false;
    s.failure.clear();
    s.current.clear();
    s.started = _now();
    s.live = live;
    s.changed.clear();
  });
}

// Everything one run works with, from the scan to the last batch.
struct IndexRun::Plan {
  Json settings;
  Options options;
  bool engine = false;
  std::map<Key, FileRow> rows;  // the rows the scan is compared with
  ScanResult scan;
  std::vector<const FileRow*> gone;
  std::vector<size_t> work;            // indices into scan.found, in extraction order
  std::map<long long, fs::path> tops;  // root folders by id
};

void IndexRun::_run_body(const Request& request) {
  const bool live = request.scopes.has_value();
  shown_ = !live;
  if (!live) _begin_status(false);
  auto fail = [&](const std::string& text) {
    if (!shown_) _begin_status(true);  // a run of scopes shows once it fails
    _finish(text, !live);
  };
  try {
    _index_pass(request);
  } catch (const std::exception& e) {
    fail(error_text(e));
    throw;
  } catch (...) {
    fail("Error: unknown failure");
    throw;
  }
}

const std::string& IndexRun::_fail_key(const Options& options) {
  if (!fail_key_) fail_key_ = program_identity() + "|" + ocr_key(options, true, "");
  return *fail_key_;
}

void IndexRun::_index_pass(const Request& request) {
  const bool live = request.scopes.has_value();
  Plan plan;
  plan.settings = store_.settings();
  plan.options = options_from(plan.settings);
  plan.engine = tesseract_path().has_value();
  fail_key_.reset();
  if (!_scan_stage(request, plan)) {
    if (!live) _finish(std::nullopt, true);
    return;
  }
  _purge_stage(request, plan);
  _select_stage(request, plan);
  if (live && plan.gone.empty() && plan.work.empty()) return;  // nothing changed: not shown
  if (live) {
    _begin_status(true);
    shown_ = true;
  }
  _update([&](RunStatus& s) {
    s.phase = "indexing";
    s.total = static_cast<long long>(plan.work.size());
    s.removed += static_cast<long long>(plan.gone.size());
    if (!live) return;  // a whole run may change anything: its end is news enough
    for (const FileRow* r : plan.gone) {
      if (s.changed.size() >= RunStatus::CHANGED_MAX) break;
      auto top = plan.tops.find(r->root_id);
      if (top != plan.tops.end()) s.changed.push_back(text_of(top->second / path_of(r->rel)));
    }
    for (size_t i : plan.work) {
      if (s.changed.size() >= RunStatus::CHANGED_MAX) break;
      s.changed.push_back(text_of(plan.scan.found[i].second.path));
    }
  });
  for (const FileRow* r : plan.gone) plan.rows.erase(Key{r->root_id, r->rel});
  if (!plan.work.empty()) _extract_stage(plan);
  _finish(std::nullopt, !live);
}

bool IndexRun::_scan_stage(const Request& request, Plan& plan) {
  auto after_folder = [this](const fs::path& dir) {
    if (!busy_live_) _update([&](RunStatus& s) { s.current = text_of(dir); });
    return !cancel_;
  };
  const auto roots = store_.root_rows();
  for (const RootRow& r : roots) plan.tops[r.id] = from_portable(r.stored);
  const auto known_skips = store_.skipped_rows();
  auto keep = [&](std::vector<FileRow> rows) {
    for (FileRow& r : rows) {
      Key key{r.root_id, r.rel};
      plan.rows.emplace(std::move(key), std::move(r));
    }
  };
  if (!request.scopes) {
    keep(store_.file_rows());
    return scan_roots(roots, plan.settings, {&plan.rows, &known_skips}, plan.scan, after_folder,
                      observer_);
  }
  const std::vector<Scope> scopes = merge_scopes(*request.scopes);
  // The rows at or beneath the scopes, read through the (root, rel) index: each scope's own when
  // they are few, else those of the folders holding them (a burst of new files in one folder is
  // one read), kept when they lie in a scope.
  std::vector<Scope> reads = scopes;
  if (scopes.size() > 64) {
    reads.clear();
    for (const Scope& sc : scopes) {
      const size_t slash = sc.second.rfind('/');
      reads.push_back(
          {sc.first, slash == std::string::npos ? std::string() : sc.second.substr(0, slash)});
    }
    reads = merge_scopes(std::move(reads));
  }
  const std::set<Scope> set(scopes.begin(), scopes.end());
  auto covered = [&](const FileRow& r) {
    if (set.count({r.root_id, ""}) || set.count({r.root_id, r.rel})) return true;
    for (size_t slash = r.rel.find('/'); slash != std::string::npos;
         slash = r.rel.find('/', slash + 1))
      if (set.count({r.root_id, r.rel.substr(0, slash)})) return true;
    return false;
  };
  std::vector<FileRow> mine;
  for (const Scope& f : reads)
    for (FileRow& r : store_.file_rows_under(f.first, f.second))
      if (covered(r)) mine.push_back(std::move(r));
  keep(std::move(mine));
  return scan_scopes(roots, scopes, plan.settings, {&plan.rows, &known_skips}, plan.scan,
                     after_folder, observer_);
}

void IndexRun::_purge_stage(const Request& request, Plan& plan) {
  const ScanResult& scan = plan.scan;
  std::set<Key> found;
  for (const auto& [key, _] : scan.found) found.insert(key);
  if (!request.scopes) {
    // The roots walked now are the live ones: their files not found are gone, and their skipped
    // lists are replaced. Rows of a root whose folder is missing (an unplugged drive) stay.
    for (const auto& [key, row] : plan.rows)
      if (scan.skipped.count(key.first) && !found.count(key)) plan.gone.push_back(&row);
  } else {
    for (const auto& [key, row] : plan.rows) {
      if (found.count(key)) continue;
      for (const Scope& sc : scan.walked) {
        if (in_scope(sc, key)) {
          plan.gone.push_back(&row);
          break;
        }
      }
    }
  }
  if (plan.gone.empty() && scan.skipped.empty() && scan.walked.empty()) return;
  store_.write([&](WriteTxn& t) {
    for (const FileRow* r : plan.gone) Store::_delete_file(t, r->id, r->seg_lo, r->seg_hi);
    if (!request.scopes) {
      for (const auto& [root_id, skipped] : scan.skipped)
        Store::_replace_skipped(t, root_id, skipped);
      return;
    }
    static const std::vector<std::pair<std::string, SkipRow>> NONE;
    for (const Scope& sc : scan.walked) {
      auto it = scan.skipped.find(sc.first);
      Store::_replace_skipped_under(t, sc.first, sc.second,
                                    it == scan.skipped.end() ? NONE : it->second);
    }
  });
}

void IndexRun::_select_stage(const Request& request, Plan& plan) {
  const auto& scanned = plan.scan.found;
  for (size_t i = 0; i < scanned.size(); ++i) {
    auto it = plan.rows.find(scanned[i].first);
    const ScanEntry& e = scanned[i].second;
    if (request.rebuild || it == plan.rows.end() || it->second.size != e.size ||
        std::abs(it->second.mtime - e.mtime) > 1.0 ||
        _read_again(it->second, e.type, plan.options, plan.engine))
      plan.work.push_back(i);
  }
  std::stable_sort(plan.work.begin(), plan.work.end(), [&](size_t a, size_t b) {
    const ScanEntry &x = scanned[a].second, &y = scanned[b].second;
    bool xi = x.type == "image", yi = y.type == "image";
    if (xi != yi) return !xi;
    return x.size < y.size;
  });
}

void IndexRun::_extract_stage(Plan& plan) {
  const auto& scanned = plan.scan.found;
  const Options& options = plan.options;
  const bool engine = plan.engine;
  auto& rows = plan.rows;
  std::vector<size_t> work = std::move(plan.work);
  int workers = _worker_count();
  std::map<size_t, int> attempts;
  while (!work.empty() && !cancel_) {
    WorkerPool pool(work.size() > 1 ? workers : 1, options, timing_);
    for (size_t i : work) pool.submit(i, text_of(scanned[i].second.path));
    std::vector<size_t> retry;
    std::vector<BatchEntry> batch;
    BatchWriter writer(writer_, [this](const WriteCounts& c) {
      _update([&](RunStatus& s) {
        s.added += c.added;
        s.errors += c.errors;
      });
    });
    while (auto ev = pool.next(&cancel_)) {
      if (ev->cancelled) {
        pool.withdraw();
        break;
      }
      if (ev->idle) {
        // The workers are busy with slow files: what has arrived meanwhile is written now.
        if (!batch.empty()) writer.push(std::move(batch));
        batch.clear();
        continue;
      }
      const size_t i = ev->tag;
      WorkerResult result;
      if (ev->crashed) {
        if (++attempts[i] < 2) {
          retry.push_back(i);
          continue;
        }
        result = result_error(CRASH_TEXT);
      } else {
        result = std::move(ev->result);
      }
      // Named references, not a structured binding: the lambda below uses `seen`, and clang 14
      // (the checked builds' compiler) cannot capture a binding.
      const auto& key = scanned[i].first;
      const auto& seen = scanned[i].second;
      auto old = rows.find(key);
      const bool failed = result.error || result.ocr_failed;
      BatchEntry entry{key.first,
                       key.second,
                       seen,
                       std::move(result),
                       old == rows.end() ? std::nullopt : std::optional<FileRow>(old->second),
                       ocr_key(options, engine, seen.type),
                       {}};
      if (failed) entry.fail_key = _fail_key(options);
      batch.push_back(std::move(entry));
      _update([&](RunStatus& s) {
        ++s.done;
        s.current = text_of(seen.path);
      });
      if (batch.size() >= BATCH) {
        writer.push(std::move(batch));
        batch.clear();
      }
    }
    // Extractions still running after a cancellation are discarded with their workers.
    writer.push(std::move(batch));
    writer.finish();
    if (!retry.empty() && retry.size() == work.size() && workers > 1) workers = 1;
    work = std::move(retry);
  }
}

}  // namespace qlm
