// Facts about the system and this executable: which system it is, where the executable lives and
// the app folder that portable paths and packaged helpers are found relative to.
// Every function may be called from any thread; the executable's path is asked for once.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qlm {

enum class System { linux_, macos, windows };

// The system this binary runs on.
System this_system();

// This executable as an absolute path, asked of the system on the first call (/proc/self/exe,
// _NSGetExecutablePath or GetModuleFileNameW) and kept; nothing when the system cannot tell.
const std::optional<std::filesystem::path>& exe_path();

// The folder holding this executable; the current folder (at the first call) when its path is
// unknown. Fixed for the process.
const std::filesystem::path& exe_dir();

// The app folder for an executable folder: the folder holding the bundle for an executable inside
// "X.app/Contents/MacOS", else the folder itself. Pure.
std::string _app_dir_for(const std::string& exe_dir);

// The folder the application considers itself to live in: _app_dir_for(exe_dir()). Fixed for the
// process.
std::filesystem::path app_dir();

// The bundle's resource folder ("X.app/Contents/Resources") when this executable sits inside a
// macOS bundle, the only packaged form that has one; nothing otherwise.
std::optional<std::filesystem::path> resource_dir();

}  // namespace qlm
