/*
 * Keeps one window host for the whole process and lets other threads reach it through the atomic
 * APP pointer. run_window publishes that pointer before the loop starts and clears it only when
 * the host throws. The functions that use it read it once into a local and have their own answer
 * to null: do nothing, ask the desktop, or throw. WindowHost then carries each call to the loop's
 * thread and blocks the caller until it is done.
 */
#include "app/window.h"

#include <atomic>
#include <iostream>

#include "app/browser.h"
#include "app/desktop.h"
#include "core/data_dir.h"
#include "server/static_files.h"
#include "util/error.h"

namespace qlm {

namespace {

// APP: set on the main thread before its loop starts, read by connection threads. The host
// itself is never destroyed, so a reader never holds a dangling pointer.
std::atomic<WindowHost*> APP{nullptr};

// Each call gets the same host, so a second run_window fails in set_main, which accepts a window
// only while the host is idle.
WindowHost& _host() {
  static WindowHost* host = new WindowHost;
  return *host;
}

}  // namespace

WindowSpec main_window_spec(const std::string& url) {
  WindowSpec w;
  w.title = "Tobrin-Quillmere";
  w.url = url;
  w.width = 1400;
  w.height = 900;
  w.min_width = 900;
  w.min_height = 560;
  w.text_select = true;
  w.background = "#F4F5F7";
  return w;
}

std::optional<std::filesystem::path> window_icon(System system,
                                                 const std::filesystem::path& resource_root) {
  if (system != System::linux_) return std::nullopt;
  std::filesystem::path icon = resource_root / "assets" / "icon.png";
  // With an error_code, a path that cannot be examined counts as no icon instead of throwing.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(icon, ec)) return std::nullopt;
  return icon;
}

bool run_window(const std::string& url) {
  if (auto why = host_unavailable()) {
    std::cout << "UI: browser (the web-view host is not available: " << *why << " )" << std::endl;
    return false;
  }
  try {
    WindowHost& host = _host();
    host.set_main(main_window_spec(url));
    // Only after set_main: a thread that sees the pointer earlier would find the host idle and its
    // call would fail instead of waiting for the loop.
    APP = &host;
    HostSettings s;
    s.storage = data_dir() / "webview";
    // The front-end's folder sits directly in the resource root, beside assets.
    s.icon = window_icon(this_system(), STATIC().parent_path());
    s.allow_downloads = true;
    s.open_external = [](const std::string& link) { open_browser(link); };
    std::cout << "UI: native window" << std::endl;
    host.run(s);
    return true;
  } catch (const std::exception& e) {
    std::cerr << "Native window failed: " << error_text(e) << std::endl;
    APP = nullptr;
    std::cout << "UI: browser (native window failed: " << e.what() << " )" << std::endl;
    return false;
  }
}

bool has_app() { return APP.load() != nullptr; }

void bring_to_front() {
  WindowHost* app = APP.load();
  if (!app) return;
  // Raising is best effort: each step on its own, whatever the one before did.
  try {
    app->restore();
  } catch (...) {
  }
  try {
    app->show();
  } catch (...) {
  }
  try {
    app->set_on_top(true);
  } catch (...) {
  }
  try {
    app->set_on_top(false);
  } catch (...) {
  }
}

std::optional<std::string> pick_folder() {
  if (WindowHost* app = APP.load()) {
    try {
      return app->folder_dialog("Folder to index");
    } catch (const std::exception& e) {
      std::cerr << "Folder dialog failed: " << error_text(e) << std::endl;
    }
  }
  // Also reached once the loop has ended normally: APP is still set then, and the dialog call
  // throws.
  return pick_folder_desktop();
}

void open_app_window(const std::string& title, const std::string& url) {
  WindowHost* app = APP.load();
  if (!app) throw Error("RuntimeError", "there is no application window");
  WindowSpec w;
  w.title = title;
  w.url = url;
  w.width = 1000;
  w.height = 860;
  w.text_select = true;
  app->open_window(w);
}

// Unlike in bring_to_front, a failure of the host passes through to the caller.
void eval_in_app(const std::string& script) {
  if (WindowHost* app = APP.load()) app->eval_script(script);
}

std::optional<std::string> save_in_app(const std::string& suggested) {
  WindowHost* app = APP.load();
  if (!app) return std::nullopt;
  return app->save_dialog(suggested);
}

}  // namespace qlm
