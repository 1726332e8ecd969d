#include "app/window_toolkit.h"

#if defined(QLM_HAVE_WEBKIT)
#include <dlfcn.h>
#endif

#include <system_error>

#include "util/platform.h"

namespace qlm {
namespace {

ToolkitLoad _load() {
#if defined(_WIN32)
  // The Windows program shows its front-end in the browser; a WebView2 window is to come.
  return {nullptr, "this build has no native window"};
#elif !defined(QLM_HAVE_WEBKIT)
  return {nullptr, "this build has no WebKitGTK"};
#else
  // Beside the executable in the build folder, in its "lib" folder in the portable bundle.
  std::filesystem::path file;
  for (const auto& dir : {exe_dir(), exe_dir() / "lib"}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / WINDOW_MODULE, ec)) {
      file = dir / WINDOW_MODULE;
      break;
    }
  }
  if (file.empty()) return {nullptr, std::string(WINDOW_MODULE) + " is not beside the program"};
  // Never closed: the toolkit's threads and signal handlers live as long as the process.
  void* module = ::dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    // The loader's text names the library that is missing or unusable, such as
    // "libwebkit2gtk-4.1.so.0: cannot open shared object file: No such file or directory".
    const char* e = ::dlerror();
    return {nullptr, e ? e : "cannot load " + file.string()};
  }
  auto version =
      reinterpret_cast<WindowToolkitVersionFn>(::dlsym(module, WINDOW_TOOLKIT_VERSION_SYMBOL));
  auto make = reinterpret_cast<WindowToolkitFn>(::dlsym(module, WINDOW_TOOLKIT_SYMBOL));
  if (!version || !make || version() != WINDOW_TOOLKIT_VERSION)
    return {nullptr, file.string() + " belongs to another version of the program"};
  return {make(), ""};
#endif
}

}  // namespace

const ToolkitLoad& window_toolkit() {
  static const ToolkitLoad load = _load();
  return load;
}

}  // namespace qlm
