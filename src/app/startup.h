// Start-up of the application: single instance, server, indexing, window or browser, lifetime.
#pragma once
#include <optional>

namespace qlm {

// Where the front-end is shown once the server runs.
enum class Show {
  none,     // nowhere: the server only (--no-browser)
  window,   // the application's window, or the default browser when no window can be shown
  browser,  // the default browser (--browser)
};

struct StartOptions {
  Show show = Show::window;
  std::optional<int> port;  // absent or 0: the first free port from 8765
};

// Starts the application and returns its exit status when it ends.
int start_app(const StartOptions& options);

}  // namespace qlm
