// The native window host: top-level windows that each hold one web view, their event loop on the
// main thread, and the dialogs and calls that other threads ask of them. On Linux the toolkit is
// GTK 3 with WebKitGTK 4.1, loaded at run time from a module of its own (window_toolkit.h): where
// the module or the libraries it needs are missing, or the build has no WebKitGTK, the host is
// never available. GTK and WebKit are used by that module alone.
//
// States of a host and the member that moves between them:
//   idle     made, no main window yet; calls from other threads fail at once.
//   planned  set_main() recorded the main window; calls from other threads queue and wait.
//   running  run() has made the windows and runs the loop; queued and new calls are carried to
//            the main thread and their callers wait for the answer.
//   ended    run() returned (the last window closed) or failed; calls still queued and every
//            later call fail at once with Error "RuntimeError", so no caller waits for ever.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qlm {

// One window: its title and URL, size and smallest size in pixels (0: no minimum), whether text
// may be selected, and the view's background ("#RRGGBB"; empty keeps the view's own).
struct WindowSpec {
  std::string title, url;
  int width = 1000, height = 860;
  int min_width = 0, min_height = 0;
  bool text_select = true;
  std::string background;
};

// What the host is started with; applies to every window it makes.
struct HostSettings {
  std::filesystem::path storage;  // the views' persistent data (cookies, local storage, cache)
  std::optional<std::filesystem::path> icon;  // the default window icon
  bool allow_downloads = true;  // a download asks where to save it; otherwise it is refused
  // Called on the main thread with a link's URL when a link leads away from the application.
  std::function<void(const std::string& url)> open_external;
};

// Nothing when this build has a window host; else why not.
std::optional<std::string> host_unavailable();

// Where a view opens `uri` that a link leads to: in place (the application's own pages, relative,
// about:, data:, blob: and javascript: URLs), in the default browser (http and https URLs whose
// scheme, host or port differ from `app_url`'s, and mailto), or nowhere (any other scheme, so a
// document's link never hands a file: or custom URL to the desktop). Pure.
enum class LinkTarget { stay, browser, refuse };
LinkTarget link_target(const std::string& app_url, const std::string& uri);

// One host per process (GTK is process-wide). Owns the windows it made; they live until the user
// closes them. Threads: set_main() and run() on the main thread; every other member from any
// thread, the main thread included (then it runs at once, not queued). Members other than run()
// throw Error "RuntimeError" in the states where the header block above says calls fail.
class WindowHost {
 public:
  WindowHost();
  ~WindowHost();
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;

  // Records the main window; it is made when run() starts. Moves idle to planned (without a
  // toolkit the host stays idle, so calls fail at once).
  void set_main(const WindowSpec& spec);

  // Initialises GTK with the numeric locale kept "C" (only character handling and messages follow
  // the environment), makes the main window and runs the event loop until the last window has
  // closed. Throws Error "RuntimeError" when the host is not available or the display cannot be
  // opened; the host is ended either way when it returns.
  void run(const HostSettings& settings);

  // A further window, shown at once.
  void open_window(const WindowSpec& spec);
  // Runs a script in the main window's page; its result is not used. Nothing without that window.
  void eval_script(const std::string& script);
  // The folder dialog on the main window: the chosen folder, or nothing when cancelled.
  std::optional<std::string> folder_dialog(const std::string& title);
  // The save dialog on the main window suggesting `name`: the chosen path, or nothing.
  std::optional<std::string> save_dialog(const std::string& name);
  // Undoes minimising, shows, and sets or clears always-on-top for the main window; nothing
  // without it.
  void restore();
  void show();
  void set_on_top(bool on);

  // The host's state, defined beside the GTK code.
  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace qlm
