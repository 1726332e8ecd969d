#include "core/scan.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <set>

#include "core/data_dir.h"
#include "extract/formats.h"
#include "extract/text_sniff.h"
#include "util/files.h"
#include "util/trim.h"
#include "util/wide.h"

namespace qlm {
namespace {

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

std::set<std::string> excluded_names(const Json& settings) {
  std::set<std::string> excluded;
  std::string ex = settings.value("exclude", std::string());
  for (size_t start = 0; start <= ex.size();) {
    size_t semi = ex.find(';', start);
    if (semi == std::string::npos) semi = ex.size();
    std::string name = _lower(std::string(trim_ascii_space(ex.substr(start, semi - start))));
    if (!name.empty()) excluded.insert(name);
    start = semi + 1;
  }
  return excluded;
}

bool hidden_name(const std::string& name, bool folder) {
  return !name.empty() && (name[0] == '.' || (!folder && name.rfind("~$", 0) == 0));
}

namespace {

// One root's walk.
class RootWalk {
 public:
  RootWalk(long long root_id, fs::path top, const std::set<std::string>& excluded, bool skip_hidden,
           const ScanMemory& memory, ScanResult& out, WalkObserver* observer)
      : observer_(observer),
        id_(root_id),
        top_(std::move(top)),
        excluded_(excluded),
        skip_hidden_(skip_hidden),
        memory_(memory),
        out_(out),
        skipped_(out.skipped[root_id]) {}

  // Parents before children, each folder's subfolders in listing order; from `start` (a folder
  // of this root), by default its top.
  bool walk(const std::function<bool(const fs::path&)>& after_folder,
            std::optional<fs::path> start = std::nullopt) {
    std::vector<fs::path> stack{start ? *start : top_};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::vector<fs::path> subdirs;
      if (observer_) observer_->folder(id_, dir);
      if (auto names = folder_names(dir)) {
        for (const std::string& name : *names)
          if (auto sub = _entry(dir / path_of(name), name)) subdirs.push_back(std::move(*sub));
      } else {
        _skip(dir, "unreadable");
      }
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
      if (!after_folder(dir)) return false;
    }
    return true;
  }

  // Looks at one path of this root (rel not empty) with everything beneath it.
  bool walk_scope(const std::string& rel,
                  const std::function<bool(const fs::path&)>& after_folder) {
    const fs::path relp = path_of(rel);
    fs::path at = top_;
    // The folders above must be ones the whole walk would enter.
    for (auto it = relp.begin(); std::next(it) != relp.end(); ++it) {
      at /= *it;
      const std::string name = text_of(*it);
      const EntryInfo info = entry_info(at);
      if (info.kind != EntryInfo::Kind::folder || info.link) return true;
      if (excluded_.count(_lower(name)) || (skip_hidden_ && hidden_name(name, true))) return true;
    }
    const fs::path full = top_ / relp;
    if (auto sub = _entry(full, text_of(relp.filename()))) return walk(after_folder, *sub);
    return true;
  }

 private:
  // Relative paths are UTF-8 with "/" between names on every system.
  std::string _rel(const fs::path& full) const {
    if (full == top_) return std::string();
    std::string rel = text_of(full.lexically_relative(top_));
#if defined(_WIN32)
    std::replace(rel.begin(), rel.end(), '\\', '/');
#endif
    return rel;
  }
  void _skip(const fs::path& full, const char* reason, long long size = 0, double mtime = 0) {
    skipped_.push_back({_rel(full), SkipRow{reason, size, mtime}});
  }

  // Sorts one entry; answers the folder to enter, if it is one.
  std::optional<fs::path> _entry(fs::path full, const std::string& name) {
    // Asked of the entry, not opened: reading a pipe's or a device's entry never blocks.
    const EntryInfo info = entry_info(full);
    if (info.kind == EntryInfo::Kind::none) return std::nullopt;  // gone meanwhile
    if (info.kind == EntryInfo::Kind::broken) {                   // a dangling link
      _skip(full, "unreadable");
      return std::nullopt;
    }
    if (info.kind == EntryInfo::Kind::folder) {
      if (info.link) return std::nullopt;  // links to folders are not followed
      if (excluded_.count(_lower(name))) {
        _skip(full, "excluded");
      } else if (skip_hidden_ && hidden_name(name, true)) {
        _skip(full, "hidden");
      } else {
        return full;
      }
      return std::nullopt;
    }
    const long long size = info.size;
    const double mtime = info.mtime();
    if (info.kind != EntryInfo::Kind::file) {
      _skip(full, "unsupported");  // a pipe, socket or device
      return std::nullopt;
    }
    if (skip_hidden_ && hidden_name(name, false)) {
      _skip(full, "hidden", size, mtime);
      return std::nullopt;
    }
    std::optional<std::string> type = file_type(path_of(name));
    if (!type) {
      const char* why = _by_content(full, size, mtime);
      if (why) {
        _skip(full, why, size, mtime);
        return std::nullopt;
      }
      type = "text";
    }
    if (size > MAX_SIZE) {
      _skip(full, "too_large", size, mtime);
      return std::nullopt;
    }
    std::string rel = _rel(full);
    out_.found.push_back({{id_, std::move(rel)}, ScanEntry{std::move(full), *type, size, mtime}});
    return std::nullopt;
  }

  // Why an unlisted file is not text, or nothing when it is. An unchanged file keeps the answer
  // of the run that last read it: indexed (as the run's unchanged rule sees it) or unsupported.
  const char* _by_content(const fs::path& full, long long size, double mtime) {
    if (is_binary_ext(file_ext(full))) return "unsupported";
    const FileKey key{id_, _rel(full)};
    if (memory_.rows) {
      auto it = memory_.rows->find(key);
      if (it != memory_.rows->end() && it->second.size == size &&
          std::abs(it->second.mtime - mtime) <= 1.0)
        return nullptr;
    }
    if (memory_.skipped) {
      auto it = memory_.skipped->find(key);
      if (it != memory_.skipped->end() && it->second.reason == "unsupported" &&
          it->second.size == size && it->second.mtime == mtime)
        return "unsupported";
    }
    std::string sample;
    try {
      sample = read_file_prefix(full, SNIFF_BYTES);
    } catch (const std::exception&) {
      return "unreadable";
    }
    return is_text_sample(sample) ? nullptr : "unsupported";
  }

  WalkObserver* const observer_;
  const long long id_;
  const fs::path top_;
  const std::set<std::string>& excluded_;
  const bool skip_hidden_;
  const ScanMemory& memory_;
  ScanResult& out_;
  std::vector<std::pair<std::string, SkipRow>>& skipped_;
};

}  // namespace

bool in_scope(const Scope& scope, const FileKey& key) {
  return scope.first == key.first && rel_under(scope.second, key.second);
}

std::vector<Scope> merge_scopes(std::vector<Scope> scopes) {
  // In sorted order a scope's descendants follow it, before anything that is not beneath it
  // except for siblings such as "a b" between "a" and "a/x" (' ' sorts before '/'): hence the
  // check against every kept scope of the same root that could hold it, its ancestors.
  std::sort(scopes.begin(), scopes.end());
  scopes.erase(std::unique(scopes.begin(), scopes.end()), scopes.end());
  std::set<Scope> kept;
  std::vector<Scope> out;
  for (const Scope& s : scopes) {
    bool covered = kept.count({s.first, ""}) > 0;
    for (size_t slash = s.second.find('/'); !covered && slash != std::string::npos;
         slash = s.second.find('/', slash + 1))
      covered = kept.count({s.first, s.second.substr(0, slash)}) > 0;
    if (covered) continue;
    kept.insert(s);
    out.push_back(s);
  }
  return out;
}

namespace {

struct ScanRules {
  std::set<std::string> excluded;
  bool skip_hidden;
  explicit ScanRules(const Json& settings)
      : excluded(excluded_names(settings)), skip_hidden(truthy(settings["skip_hidden"])) {}
};

// Walks one root (or one scope of it) into `out`; false when cancelled. A root that is missing,
// or goes away during the walk, leaves nothing in `out` and is reported to the observer.
bool _walk_root(const RootRow& root, const std::string* rel, const ScanRules& rules,
                const ScanMemory& memory, ScanResult& out,
                const std::function<bool(const fs::path&)>& after_folder, WalkObserver* observer) {
  const fs::path top = from_portable(root.stored);
  std::error_code ec;
  if (!fs::is_directory(top, ec)) {
    if (observer) observer->root_missing(root.id, top);
    return true;
  }
  const bool whole = !rel || rel->empty();
  if (whole && observer) observer->root_begins(root.id, top, rel == nullptr);
  const size_t found_before = out.found.size();
  const bool had_skips = out.skipped.count(root.id) > 0;
  RootWalk walk(root.id, top, rules.excluded, rules.skip_hidden, memory, out, observer);
  if (!(whole ? walk.walk(after_folder) : walk.walk_scope(*rel, after_folder))) return false;
  // A root renamed away (or unplugged) while it was walked counts as missing: what the walk
  // could not reach is not gone.
  if (!fs::is_directory(top, ec)) {
    out.found.erase(out.found.begin() + static_cast<std::ptrdiff_t>(found_before), out.found.end());
    if (!had_skips) out.skipped.erase(root.id);
    if (observer) observer->root_missing(root.id, top);
    return true;
  }
  if (rel) out.walked.push_back({root.id, *rel});
  if (whole && observer) observer->root_ends(root.id, out.found.size() - found_before);
  return true;
}

}  // namespace

bool scan_roots(const std::vector<RootRow>& roots, const Json& settings, const ScanMemory& memory,
                ScanResult& out, const std::function<bool(const fs::path&)>& after_folder,
                WalkObserver* observer) {
  const ScanRules rules(settings);
  for (const RootRow& root : roots)
    if (!_walk_root(root, nullptr, rules, memory, out, after_folder, observer)) return false;
  return true;
}

bool scan_scopes(const std::vector<RootRow>& roots, const std::vector<Scope>& scopes,
                 const Json& settings, const ScanMemory& memory, ScanResult& out,
                 const std::function<bool(const fs::path&)>& after_folder, WalkObserver* observer) {
  const ScanRules rules(settings);
  std::map<long long, const RootRow*> by_id;
  for (const RootRow& r : roots) by_id[r.id] = &r;
  for (const Scope& scope : merge_scopes(scopes)) {
    auto it = by_id.find(scope.first);
    if (it == by_id.end()) continue;
    if (!_walk_root(*it->second, &scope.second, rules, memory, out, after_folder, observer))
      return false;
  }
  return true;
}

}  // namespace qlm
