/*
 * Finds the running executable and derives the application's folders from it. The system is asked
 * once, and the folder functions build on that kept answer. Whether the executable sits in a macOS
 * bundle is decided by one text pattern, which the app folder and the resource folder both rely
 * on.
 */
#include "util/platform.h"

#include <regex>

#include "util/wide.h"

#if defined(_WIN32)
#include <windows.h>
#elif defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <cstring>
#endif

namespace qlm {

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> _ask_exe_path() {
#if defined(_WIN32)
  std::wstring buf(260, L'\0');
  while (true) {
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    // A full buffer means the name may have been cut short: try again with more room.
    if (n < buf.size()) return fs::path(buf.substr(0, n));
    buf.resize(buf.size() * 2);
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  // This call has no room to write the path; it only stores the needed size in `size`.
  _NSGetExecutablePath(nullptr, &size);
  std::string buf(size, '\0');
  if (_NSGetExecutablePath(buf.data(), &size) != 0) return std::nullopt;
  buf.resize(std::strlen(buf.c_str()));
  // The name may be the one the program was started by; resolve it as /proc/self/exe does.
  std::error_code ec;
  fs::path exe = fs::canonical(buf, ec);
  if (ec) return std::nullopt;
  return exe;
#else
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return exe;
#endif
}

}  // namespace

System this_system() {
#if defined(_WIN32)
  return System::windows;
#elif defined(__APPLE__)
  return System::macos;
#else
  return System::linux_;
#endif
}

const std::optional<fs::path>& exe_path() {
  // Initialised once even when several threads make the first call together.
  static const std::optional<fs::path> exe = _ask_exe_path();
  return exe;
}

const fs::path& exe_dir() {
  static const fs::path dir = exe_path() ? exe_path()->parent_path() : fs::current_path();
  return dir;
}

std::string _app_dir_for(const std::string& exe_dir) {
  // The shortest prefix that lets the whole text match wins. In "/a/X.app/Contents/MacOS" the
  // group is "/a"; a nested bundle yields the folder around the inner one, as the pattern must
  // reach the end.
  static const std::regex BUNDLE("^(.*?)/[^/]+\\.app/Contents/MacOS$");
  std::smatch m;
  if (std::regex_match(exe_dir, m, BUNDLE)) return m[1].str();
  return exe_dir;
}

fs::path app_dir() {
  static const fs::path dir(path_of(_app_dir_for(text_of(exe_dir()))));
  return dir;
}

std::optional<fs::path> resource_dir() {
  const fs::path& dir = exe_dir();
  // An unchanged folder means the bundle pattern did not match.
  if (_app_dir_for(text_of(dir)) == text_of(dir)) return std::nullopt;
  return dir.parent_path() / "Resources";
}

}  // namespace qlm
