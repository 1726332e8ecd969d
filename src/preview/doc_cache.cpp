#include "preview/doc_cache.h"

#include <cerrno>
#include <chrono>
#include <cstring>

#include "preview/opened_file.h"
#include "util/error.h"
#include "util/files.h"
#include "util/wide.h"

namespace qlm {

double file_mtime(const fs::path& path) { return modified_time(path); }

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

DocCache::Lease DocCache::open(const fs::path& path, double wait_s) {
  const OpenedFile file(path);
  const std::string p = text_of(path);
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> g(m_);
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if ((*it)->path == p && (*it)->mtime == file.mtime()) {
        entries_.splice(entries_.begin(), entries_, it);
        e = entries_.front();
        break;
      }
    }
    if (!e) {
      entries_.push_front(std::make_shared<Entry>(p, file.mtime()));
      e = entries_.front();
      while (entries_.size() > capacity_) entries_.pop_back();
    }
  }
  std::unique_lock<std::timed_mutex> lock(e->lock, std::defer_lock);
  if (!lock.try_lock_for(std::chrono::duration<double>(wait_s)))
    throw Error("TimeoutError", "The document is busy with another request: '" + p + "'");
  if (!e->doc) {
    try {
      e->doc.emplace(e->mu.open(file.reach(), p));
    } catch (...) {
      lock.unlock();
      _forget(e);
      throw;
    }
  }
  return Lease(std::move(e), std::move(lock));
}

void DocCache::_forget(const std::shared_ptr<Entry>& e) {
  std::lock_guard<std::mutex> g(m_);
  entries_.remove(e);
}

std::vector<std::pair<std::string, double>> DocCache::keys() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : entries_) out.emplace_back(e->path, e->mtime);
  return out;
}

DocCache& _docs() {
  // Never destroyed: connection threads may still hold documents while the process ends.
  static DocCache* const DOCS = new DocCache();
  return *DOCS;
}

}  // namespace qlm
