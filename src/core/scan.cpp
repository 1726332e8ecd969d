#include "core/scan.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cmath>
#include <set>

#include "core/data_dir.h"
#include "extract/extract.h"
#include "extract/text_sniff.h"
#include "util/files.h"
#include "util/trim.h"

namespace qlm {
namespace {

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::set<std::string> _excluded_names(const Json& settings) {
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

double _mtime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
}

// One root's walk.
class RootWalk {
 public:
  RootWalk(long long root_id, fs::path top, const std::set<std::string>& excluded, bool skip_hidden,
           const ScanMemory& memory, ScanResult& out)
      : id_(root_id),
        top_(std::move(top)),
        excluded_(excluded),
        skip_hidden_(skip_hidden),
        memory_(memory),
        out_(out),
        skipped_(out.skipped[root_id]) {}

  // Parents before children, each folder's subfolders in listing order.
  bool walk(const std::function<bool(const fs::path&)>& after_folder) {
    std::vector<fs::path> stack{top_};
    while (!stack.empty()) {
      fs::path dir = std::move(stack.back());
      stack.pop_back();
      std::vector<fs::path> subdirs;
      if (DIR* d = opendir(dir.c_str())) {
        while (dirent* ent = readdir(d)) {
          std::string name = ent->d_name;
          if (name == "." || name == "..") continue;
          if (auto sub = _entry(dir / name, name)) subdirs.push_back(std::move(*sub));
        }
        closedir(d);
      } else {
        _skip(dir, "unreadable");
      }
      for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) stack.push_back(*it);
      if (!after_folder(dir)) return false;
    }
    return true;
  }

 private:
  std::string _rel(const fs::path& full) const {
    return full == top_ ? std::string() : full.lexically_relative(top_).string();
  }
  void _skip(const fs::path& full, const char* reason, long long size = 0, double mtime = 0) {
    skipped_.push_back({_rel(full), SkipRow{reason, size, mtime}});
  }

  // Sorts one entry; answers the folder to enter, if it is one.
  std::optional<fs::path> _entry(fs::path full, const std::string& name) {
    // stat, not open: reading a pipe's or a device's entry never blocks.
    struct stat st;
    if (stat(full.c_str(), &st) != 0) {  // a dangling link, or gone meanwhile
      struct stat lst;
      if (lstat(full.c_str(), &lst) == 0) _skip(full, "unreadable");
      return std::nullopt;
    }
    if (S_ISDIR(st.st_mode)) {
      struct stat lst;
      bool link = lstat(full.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
      if (link) return std::nullopt;  // links to folders are not followed
      if (excluded_.count(_lower(name))) {
        _skip(full, "excluded");
      } else if (skip_hidden_ && name[0] == '.') {
        _skip(full, "hidden");
      } else {
        return full;
      }
      return std::nullopt;
    }
    const long long size = static_cast<long long>(st.st_size);
    const double mtime = _mtime(st);
    if (!S_ISREG(st.st_mode)) {
      _skip(full, "unsupported");  // a pipe, socket or device
      return std::nullopt;
    }
    if (skip_hidden_ && (name[0] == '.' || name.rfind("~$", 0) == 0)) {
      _skip(full, "hidden", size, mtime);
      return std::nullopt;
    }
    std::optional<std::string> type = file_type(name);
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

  const long long id_;
  const fs::path top_;
  const std::set<std::string>& excluded_;
  const bool skip_hidden_;
  const ScanMemory& memory_;
  ScanResult& out_;
  std::vector<std::pair<std::string, SkipRow>>& skipped_;
};

}  // namespace

bool scan_roots(const std::vector<RootRow>& roots, const Json& settings, const ScanMemory& memory,
                ScanResult& out, const std::function<bool(const fs::path&)>& after_folder) {
  const std::set<std::string> excluded = _excluded_names(settings);
  const bool skip_hidden = truthy(settings["skip_hidden"]);
  for (const RootRow& root : roots) {
    const fs::path top = from_portable(root.stored);
    std::error_code ec;
    if (!fs::is_directory(top, ec)) continue;
    const size_t found_before = out.found.size();
    RootWalk walk(root.id, top, excluded, skip_hidden, memory, out);
    if (!walk.walk(after_folder)) return false;
    // A root renamed away (or unplugged) while it was walked counts as missing: what the walk
    // could not reach is not gone.
    if (!fs::is_directory(top, ec)) {
      out.found.erase(out.found.begin() + static_cast<std::ptrdiff_t>(found_before),
                      out.found.end());
      out.skipped.erase(root.id);
    }
  }
  return true;
}

}  // namespace qlm
