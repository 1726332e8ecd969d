// The boundary between the window host and the GUI toolkit behind it. GTK 3 and WebKitGTK 4.1 live
// in a module of their own (quillmere-window.so) that the host loads at run time, so the program
// starts and serves on a system without them and shows the front-end in the browser there.
// The module is built with the program from the same sources and compiler: the interface below is
// C++, and a module whose version number differs is refused.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "app/window_host.h"

namespace qlm {

// Raised by the module's functions as std::runtime_error; the host turns it into its own Error.
// Threads: post() from any thread; every other member on the thread that called start().
class WindowToolkit {
 public:
  virtual ~WindowToolkit() = default;

  // Initialises the toolkit (numbers keep the "C" locale) and the views' shared context.
  // `app_url` is the main window's URL: links leading away from it go to settings.open_external.
  // Throws when the display cannot be opened.
  virtual void start(const HostSettings& settings, const std::string& app_url) = 0;
  // Makes and shows a window; the first one made is the main window.
  virtual void make_window(const WindowSpec& spec) = 0;
  // Runs the event loop until the last window has closed.
  virtual void run_loop() = 0;
  // Runs `fn` on the loop's thread once the loop runs (also when it is posted before the loop
  // starts). `fn` never throws.
  virtual void post(std::function<void()> fn) = 0;

  // On the main window, nothing once it has closed.
  virtual void eval_script(const std::string& script) = 0;
  virtual std::optional<std::string> folder_dialog(const std::string& title) = 0;
  virtual std::optional<std::string> save_dialog(const std::string& name) = 0;
  virtual void restore() = 0;
  virtual void show() = 0;
  virtual void set_on_top(bool on) = 0;
};

// The module's file name, and the two functions it exports with C names.
inline constexpr const char* WINDOW_MODULE = "quillmere-window.so";
inline constexpr int WINDOW_TOOLKIT_VERSION = 1;
using WindowToolkitVersionFn = int (*)();
using WindowToolkitFn = WindowToolkit* (*)();
inline constexpr const char* WINDOW_TOOLKIT_VERSION_SYMBOL = "qlm_window_toolkit_version";
inline constexpr const char* WINDOW_TOOLKIT_SYMBOL = "qlm_window_toolkit";

// The toolkit, loaded on the first call from the executable's folder or its "lib" folder; the
// answer (the toolkit or why there is none, such as a missing GTK library named by the loader)
// holds for the process. Any thread.
struct ToolkitLoad {
  WindowToolkit* toolkit = nullptr;
  std::string why;  // set when toolkit is null
};
const ToolkitLoad& window_toolkit();

}  // namespace qlm
