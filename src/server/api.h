// The JSON API: authorisation and lifetime order of dispatch, and the index and process routes.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "server/reply.h"
#include "server/request.h"

namespace qlm {

class Index;

// An application the desktop offers to open a file with ("Open with").
struct AppChoice {
  std::string id;    // how the desktop names it; the only thing a client may send back
  std::string name;  // for people
  bool is_default = false;
};

// What the desktop offers for one file: applications to pick from, and whether the system has a
// dialog of its own to choose one.
struct AppChoices {
  std::vector<AppChoice> apps;
  bool chooser = false;
};

// What the API needs from the application around it, the native window host included. Any hook
// may be left empty: touch, bye, bring_to_front, open_window and eval_script then do nothing, quit
// ends nothing, pick_folder and save_dialog give no path, has_app false, app_choices offers
// nothing, and open_file, open_with and open_browser fail (open_file and open_with throw). Hooks
// are called on connection threads (quit on a timer thread of its own); the window hooks carry
// their call over to the window's own thread and wait for it.
struct AppHooks {
  std::function<void()> touch;           // a sign of life
  std::function<void()> bye;             // the front-end said goodbye
  std::function<void()> quit;            // end the process
  std::function<void()> bring_to_front;  // raise the main window
  std::function<std::optional<std::string>()> pick_folder;
  std::function<bool()> has_app;  // a native main window exists

  // A further native window (title, URL), 1000 x 860, text selection allowed.
  std::function<void(const std::string& title, const std::string& url)> open_window;
  // Runs a script in the main window's page; its result is not used.
  std::function<void(const std::string& script)> eval_script;
  // The main window's save dialog suggesting a file name: the chosen path, or nothing if cancelled.
  std::function<std::optional<std::string>(const std::string& suggested)> save_dialog;
  // Opens a file with the desktop's own application, or shows its folder; throws when the opener
  // cannot be started.
  std::function<void(const std::string& path, bool reveal)> open_file;
  // The applications the desktop offers for a file.
  std::function<AppChoices(const std::string& path)> app_choices;
  // Opens a file with the application of that id from app_choices, or with the system's own
  // dialog when the id is nothing; throws when the application is not offered for the file or
  // cannot be started.
  std::function<void(const std::string& path, const std::optional<std::string>& app)> open_with;
  // Opens the default browser at a URL; false when it cannot be started.
  std::function<bool(const std::string& url)> open_browser;
};

// The state the routes work on; lives as long as the server.
struct Api {
  Index& index;
  AppHooks hooks;
  double quit_delay = 0.3;  // seconds between the quit route's answer and quit
};

// A GET whose path begins "/api/". Order: refused (403, connection closed) when not authorised;
// then the lifetime clock; then ping, the other routes, 404 for an unknown path, 500 for a failure
// inside a route (its text printed to standard error).
Reply dispatch_get(Api& api, const std::string& path, const Params& query, bool authorized);

// A POST, whatever its path; `body` has already been read in full. Order: 403 when not
// authorised; body parsed; bye without touching the clock; touch for every other path; routes;
// 404; 500 for failures.
Reply dispatch_post(Api& api, const std::string& path, const std::string& body, bool authorized);

}  // namespace qlm
