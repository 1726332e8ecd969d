#include "preview/doc_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "util/error.h"

namespace qlm {

std::recursive_mutex& MU_LOCK() {
  static std::recursive_mutex m;
  return m;
}

double file_mtime(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0)
    throw Error("OSError", std::string(std::strerror(errno)) + ": '" + path.string() + "'");
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

MuDoc& DocCache::open(const fs::path& path) {
  const std::string p = path.string();
  const double mtime = file_mtime(path);
  for (auto it = entries_.begin(); it != entries_.end(); ++it) {
    if (it->path == p && it->mtime == mtime) {
      entries_.splice(entries_.begin(), entries_, it);
      return entries_.front().doc;
    }
  }
  entries_.push_front(Entry{p, mtime, mu_.open(path)});
  while (entries_.size() > capacity_) entries_.pop_back();
  return entries_.front().doc;
}

std::vector<std::pair<std::string, double>> DocCache::keys() const {
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : entries_) out.emplace_back(e.path, e.mtime);
  return out;
}

DocCache& _docs() {
  // Never destroyed: connection threads may still hold documents while the process ends.
  static DocCache* const DOCS = new DocCache();
  return *DOCS;
}

}  // namespace qlm
