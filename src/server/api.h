// The JSON API: authorisation and lifetime order of dispatch, and the index and process routes.
#pragma once
#include <functional>
#include <optional>
#include <string>

#include "server/reply.h"
#include "server/request.h"

namespace qlm {

class Index;

// What the API needs from the application around it. Any hook may be left empty: touch, bye and
// bring_to_front then do nothing, quit ends nothing, pick_folder gives no folder and has_app
// false. Hooks are called on connection threads (quit on a timer thread of its own).
struct AppHooks {
  std::function<void()> touch;           // a sign of life
  std::function<void()> bye;             // the front-end said goodbye
  std::function<void()> quit;            // end the process
  std::function<void()> bring_to_front;  // raise the main window
  std::function<std::optional<std::string>()> pick_folder;
  std::function<bool()> has_app;  // a native main window exists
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
