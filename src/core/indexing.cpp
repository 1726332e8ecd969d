#include "core/indexing.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "extract/extract.h"
#include "extract/ocr.h"

namespace qlm {
namespace {

constexpr size_t BATCH = 25;

double _now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

int _worker_count() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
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
    struct stat st;
    if (stat(p.c_str(), &st) != 0) return p.string() + ":?";
    return p.string() + ":" + std::to_string(st.st_size) + ":" + std::to_string(st.st_mtim.tv_sec) +
           "." + std::to_string(st.st_mtim.tv_nsec);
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

void IndexRun::cancel() { cancel_ = true; }

bool IndexRun::start(bool rebuild) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true)) return false;
  cancel_ = false;
  // The run is in progress from this moment: a status read right after start() says so.
  _update([](RunStatus& s) {
    s.running = true;
    s.phase = "scanning";
  });
  std::lock_guard<std::mutex> g(thread_m_);
  if (thread_.joinable()) thread_.join();  // the previous run has ended: busy_ was false
  thread_ = std::thread([this, rebuild] {
    for (bool all = rebuild;;) {
      try {
        _run_body(all);
      } catch (const std::exception& e) {
        std::cerr << "Indexing run failed: " << error_text(e) << std::endl;
      }
      std::lock_guard<std::mutex> rerun_lock(rerun_m_);
      if (!rerun_ || cancel_) {
        rerun_ = false;
        busy_ = false;
        return;
      }
      rerun_ = false;
      all = false;
    }
  });
  return true;
}

bool IndexRun::start_soon() {
  std::lock_guard<std::mutex> g(rerun_m_);
  if (start()) return true;
  rerun_ = true;
  return false;
}

void IndexRun::run(bool rebuild) {
  bool expected = false;
  if (!busy_.compare_exchange_strong(expected, true))
    throw Error("RuntimeError", "An indexing run is already in progress");
  cancel_ = false;
  try {
    _run_body(rebuild);
  } catch (...) {
    busy_ = false;
    throw;
  }
  busy_ = false;
}

void IndexRun::_finish(const std::optional<std::string>& failure) {
  const bool cancelled = cancel_;
  if (!cancelled) {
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

void IndexRun::_run_body(bool rebuild) {
  _update([&](RunStatus& s) {
    s.running = true;
    s.phase = "scanning";
    s.done = s.total = s.errors = s.added = s.removed = 0;
    s.failed = false;
    s.failure.clear();
    s.current.clear();
    s.started = _now();
  });
  try {
    _index_pass(rebuild);
  } catch (const std::exception& e) {
    _finish(error_text(e));
    throw;
  } catch (...) {
    _finish(std::string("Error: unknown failure"));
    throw;
  }
  _finish(std::nullopt);
}

const std::string& IndexRun::_fail_key(const Options& options) {
  if (!fail_key_) fail_key_ = program_identity() + "|" + ocr_key(options, true, "");
  return *fail_key_;
}

void IndexRun::_index_pass(bool rebuild) {
  const Json settings = store_.settings();
  const Options options = options_from(settings);
  const bool engine = tesseract_path().has_value();
  fail_key_.reset();
  std::map<Key, FileRow> rows;
  for (FileRow& r : store_.file_rows()) {
    Key key{r.root_id, r.rel};
    rows.emplace(std::move(key), std::move(r));
  }
  ScanResult scan;
  {
    const auto known_skips = store_.skipped_rows();
    const bool done = scan_roots(store_.root_rows(), settings, {&rows, &known_skips}, scan,
                                 [this](const fs::path& dir) {
                                   _update([&](RunStatus& s) { s.current = dir.string(); });
                                   return !cancel_;
                                 });
    if (!done) return;
  }
  auto& scanned = scan.found;

  // The roots walked now are the live ones: their files not found are gone, and their skipped
  // lists are replaced. Rows of a root whose folder is missing (an unplugged drive) stay.
  std::set<Key> found;
  for (const auto& [key, _] : scanned) found.insert(key);
  std::vector<const FileRow*> gone;
  for (const auto& [key, row] : rows)
    if (scan.skipped.count(key.first) && !found.count(key)) gone.push_back(&row);
  store_.write([&](WriteTxn& t) {
    for (const FileRow* r : gone) Store::_delete_file(t, r->id, r->seg_lo, r->seg_hi);
    for (const auto& [root_id, skipped] : scan.skipped)
      Store::_replace_skipped(t, root_id, skipped);
  });
  if (!gone.empty()) {
    _update([&](RunStatus& s) { s.removed += static_cast<long long>(gone.size()); });
    for (const FileRow* r : gone) rows.erase(Key{r->root_id, r->rel});
  }

  std::vector<size_t> work;
  for (size_t i = 0; i < scanned.size(); ++i) {
    auto it = rows.find(scanned[i].first);
    const ScanEntry& e = scanned[i].second;
    if (rebuild || it == rows.end() || it->second.size != e.size ||
        std::abs(it->second.mtime - e.mtime) > 1.0 ||
        _read_again(it->second, e.type, options, engine))
      work.push_back(i);
  }
  std::stable_sort(work.begin(), work.end(), [&](size_t a, size_t b) {
    const ScanEntry &x = scanned[a].second, &y = scanned[b].second;
    bool xi = x.type == "image", yi = y.type == "image";
    if (xi != yi) return !xi;
    return x.size < y.size;
  });
  _update([&](RunStatus& s) {
    s.phase = "indexing";
    s.total = static_cast<long long>(work.size());
  });
  if (work.empty()) return;

  int workers = _worker_count();
  std::map<size_t, int> attempts;
  while (!work.empty() && !cancel_) {
    WorkerPool pool(work.size() > 1 ? workers : 1, options, timing_);
    for (size_t i : work) pool.submit(i, scanned[i].second.path.string());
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
        s.current = seen.path.string();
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
