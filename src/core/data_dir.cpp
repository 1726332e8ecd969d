#include "core/data_dir.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <vector>

#include "util/files.h"
#include "util/wide.h"

namespace qlm {
namespace {

std::string _env(const char* name) {
#if defined(_WIN32)
  // The wide environment: values in the ANSI code page could not hold every folder name.
  const wchar_t* v = _wgetenv(to_wide(name).c_str());
  return v ? from_wide(v) : std::string();
#else
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
#endif
}

std::string _home() {
  std::string h = _env("HOME");
  if (h.empty()) h = _env("USERPROFILE");
  return h.empty() ? std::string("/") : h;
}

bool _is_sep(char c, System sys) { return c == '/' || (sys == System::windows && c == '\\'); }

// Splits a Windows path into its drive part ("C:", "\\server\share" or "") and the rest.
std::pair<std::string, std::string> _win_drive(const std::string& p) {
  if (p.size() >= 2 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':')
    return {p.substr(0, 2), p.substr(2)};
  if (p.size() >= 2 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/')) {
    // \\server\share\rest
    size_t a = p.find_first_of("\\/", 2);
    if (a == std::string::npos) return {p, ""};
    size_t b = p.find_first_of("\\/", a + 1);
    if (b == std::string::npos) return {p, ""};
    return {p.substr(0, b), p.substr(b)};
  }
  return {"", p};
}

std::vector<std::string> _segments(const std::string& rest, System sys) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : rest) {
    if (_is_sep(c, sys)) {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Normalised segments of an absolute path (after drive), "." and ".." collapsed.
std::vector<std::string> _norm_segments(const std::vector<std::string>& segs) {
  std::vector<std::string> out;
  for (const auto& s : segs) {
    if (s == ".") continue;
    if (s == "..") {
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(s);
  }
  return out;
}

}  // namespace

std::string _absnorm(const std::string& path, System sys, const std::string& cwd) {
  if (sys == System::windows) {
    auto [drive, rest] = _win_drive(path);
    bool rooted = !rest.empty() && _is_sep(rest[0], sys);
    std::vector<std::string> segs;
    if (drive.empty() || !rooted) {
      auto [cd, crest] = _win_drive(cwd);
      if (drive.empty()) drive = cd;
      if (!rooted) segs = _segments(crest, sys);
    }
    for (auto& s : _segments(rest, sys)) segs.push_back(s);
    segs = _norm_segments(segs);
    std::string out = drive + "\\";
    for (size_t i = 0; i < segs.size(); ++i) out += (i ? "\\" : "") + segs[i];
    return out;
  }
  std::vector<std::string> segs;
  if (path.empty() || path[0] != '/') segs = _segments(cwd, sys);
  for (auto& s : _segments(path, sys)) segs.push_back(s);
  segs = _norm_segments(segs);
  std::string out;
  for (const auto& s : segs) out += "/" + s;
  return out.empty() ? "/" : out;
}

std::string _volume(const std::string& path, System sys, const std::string& cwd) {
  std::string p = _absnorm(path, sys, cwd);
  if (sys == System::windows) return _lower(_win_drive(p).first);
  static const std::regex VOL("^(/Volumes/[^/]+|/media/[^/]+/[^/]+|/mnt/[^/]+)");
  std::smatch m;
  if (std::regex_search(p, m, VOL)) return m[1].str();
  return "/";
}

std::string _to_portable(const std::string& path, const std::string& app, System sys,
                         const std::string& cwd) {
  std::string p = _absnorm(path, sys, cwd);
  std::string a = _absnorm(app, sys, cwd);
  std::string vol = _volume(p, sys, cwd);
  if (vol != _volume(a, sys, cwd) || vol == "/") return p;
  // Relative path from a to p, lexically.
  std::string prest = sys == System::windows ? _win_drive(p).second : p;
  std::string arest = sys == System::windows ? _win_drive(a).second : a;
  auto ps = _segments(prest, sys), as = _segments(arest, sys);
  size_t k = 0;
  auto same = [&](const std::string& x, const std::string& y) {
    return sys == System::windows ? _lower(x) == _lower(y) : x == y;
  };
  while (k < ps.size() && k < as.size() && same(ps[k], as[k])) ++k;
  std::string rel;
  for (size_t i = k; i < as.size(); ++i) rel += (rel.empty() ? "" : "/") + std::string("..");
  for (size_t i = k; i < ps.size(); ++i) rel += (rel.empty() ? "" : "/") + ps[i];
  if (rel.empty()) rel = ".";
  return "@app/" + rel;
}

std::string _from_portable(const std::string& stored, const std::string& app, System sys) {
  if (stored.rfind("@app/", 0) != 0) return stored;
  std::string sep = sys == System::windows ? "\\" : "/";
  return _absnorm(app + sep + stored.substr(5), sys, app);
}

// Creates `dir` when missing, owner-only: the index inside holds the text of the user's files.
// A folder that exists keeps its permissions here (the chosen data folder is narrowed by
// _narrow_data_dir). Throws filesystem_error.
void _make_private_dir(const fs::path& dir) {
  if (fs::is_directory(dir)) return;
  fs::create_directories(dir);
  std::error_code ec;  // a file system without permissions (a FAT stick) keeps its own
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
#if defined(_WIN32)
  make_owner_only_folder(dir);
#endif
}

void _narrow_data_dir(const fs::path& dir) {
  const auto narrow = [](const fs::path& p) {
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(p, ec);  // links are never followed
    std::error_code ignored;
    if (fs::is_directory(st))
      fs::permissions(p, fs::perms::owner_all, fs::perm_options::replace, ignored);
    else if (fs::is_regular_file(st))
      fs::permissions(p, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                      ignored);
  };
  narrow(dir);
#if defined(_WIN32)
  // Permission bits are only the read-only flag there: the folder's access list, inherited by
  // every file made in it, is what closes it to others.
  make_owner_only_folder(dir);
#endif
  // Only what this program keeps there: a folder named by hand may hold the user's own files.
  for (const char* name :
       {"index.db", "index.db-wal", "index.db-shm", "index.db-journal", "running.json", "log.txt",
        "selftest.json", "launch.html", "instance.lock", "webview"})
    narrow(dir / name);
  // The window's storage: its folders (the cache among them), which close everything beneath.
  std::error_code ec;
  for (fs::directory_iterator it(dir / "webview", ec), end; !ec && it != end; it.increment(ec))
    if (fs::is_directory(it->symlink_status())) narrow(it->path());
}

bool _writable(const fs::path& dir) {
  std::error_code ec;
  try {
    _make_private_dir(dir);
  } catch (const fs::filesystem_error&) {
    return false;
  }
  fs::path probe = dir / ".write-test";
  {
    std::ofstream f(probe, std::ios::binary | std::ios::trunc);
    if (!f) return false;
    f << "ok";
    f.close();
    if (!f) return false;
  }
  return fs::remove(probe, ec) && !ec;
}

std::string _choose_data_dir(const DataDirInputs& in, bool (*writable)(const fs::path&)) {
  if (!in.qlm_data.empty()) return in.qlm_data;
  std::string app = in.app_dir;
  while (app.size() > 1 && (app.back() == '/' || app.back() == '\\')) app.pop_back();
  std::string sep = in.sys == System::windows ? "\\" : "/";
  std::string cand = in.app_dir + (in.app_dir.ends_with(sep) ? "" : sep) + "Quillmere-data";
  if (app != "/Applications" && writable(path_of(cand))) return cand;
  std::string base;
  switch (in.sys) {
    case System::windows:
      base = !in.localappdata.empty() ? in.localappdata : in.home;
      break;
    case System::macos:
      base = in.home + "/Library/Application Support";
      break;
    default:
      base = !in.xdg_data_home.empty() ? in.xdg_data_home : in.home + "/.local/share";
  }
  return base + sep + "Tobrin-Quillmere";
}

fs::path data_dir() {
  static std::once_flag once;
  static fs::path dir;
  std::call_once(once, [] {
    DataDirInputs in{this_system(),        text_of(app_dir()),    _env("QLM_DATA"),
                     _env("LOCALAPPDATA"), _env("XDG_DATA_HOME"), _home()};
    dir = path_of(_choose_data_dir(in, [](const fs::path& p) { return _writable(p); }));
    // Whatever modes an earlier version, another program or the umask left, once per process.
    std::error_code ec;
    if (fs::is_directory(dir, ec)) _narrow_data_dir(dir);
  });
  // Created on every call until it exists, so a failure propagates to whoever asks first.
  _make_private_dir(dir);
  return dir;
}

std::string _volume(const fs::path& path) {
  return _volume(text_of(path), this_system(), text_of(fs::current_path()));
}

std::string to_portable(const fs::path& folder) {
  return _to_portable(text_of(folder), text_of(app_dir()), this_system(),
                      text_of(fs::current_path()));
}

fs::path from_portable(const std::string& stored) {
  return path_of(_from_portable(stored, text_of(app_dir()), this_system()));
}

}  // namespace qlm
