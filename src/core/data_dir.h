// Where the application keeps its files (data folder), and the portable stored form of root
// folders ("@app/..." for folders on the volume of the app folder, which util/platform.h finds).
#pragma once
#include <filesystem>
#include <string>

#include "util/platform.h"

namespace qlm {

namespace fs = std::filesystem;

// The data folder, chosen once (QLM_DATA, then "Quillmere-data" beside the app when writable,
// else the per-user folder) and created when missing, readable by its owner only: on the first
// call of the process an existing folder is narrowed by _narrow_data_dir. Thread-safe. Throws on
// creation failure.
fs::path data_dir();

// Makes `dir` and what this program keeps in it owner-only, whatever modes they had: the folder,
// the window's storage folder "webview" and the folders in it 0700, the data files (index.db and
// its side files, running.json, log.txt, selftest.json, launch.html, instance.lock) 0600. Links
// are not followed; other entries are left alone. Failures are ignored (a file system without
// permissions keeps its own).
void _narrow_data_dir(const fs::path& dir);

// True when a file can be created in `dir` (creating the folder first when it is missing).
bool _writable(const fs::path& dir);

// The data folder choice as a pure function, for tests: `env` gives environment values
// (empty = unset), `writable` answers the probe, `home` is the user's home folder.
struct DataDirInputs {
  System sys;
  std::string app_dir, qlm_data, localappdata, xdg_data_home, home;
};
std::string _choose_data_dir(const DataDirInputs& in, bool (*writable)(const fs::path&));

// Volume text of a path on the given system ("c:", "\\\\server\\share", "/Volumes/X",
// "/media/u/X", "/mnt/X" or "/"). `cwd` makes relative paths absolute.
std::string _volume(const std::string& path, System sys, const std::string& cwd);
std::string _volume(const fs::path& path);

// Stored text for a folder relative to `app` on `sys`; pure, for tests.
std::string _to_portable(const std::string& path, const std::string& app, System sys,
                         const std::string& cwd);
std::string _from_portable(const std::string& stored, const std::string& app, System sys);

// The same against this process's app folder and system.
std::string to_portable(const fs::path& folder);
fs::path from_portable(const std::string& stored);

// Lexically normalised absolute path (no symlink resolution) on the given system.
std::string _absnorm(const std::string& path, System sys, const std::string& cwd);

}  // namespace qlm
