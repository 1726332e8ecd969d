// The POST routes that reach outside the page: report windows (registered as views), moving the
// main window to a hit, opening a view in the browser, saving a report, opening an indexed file.
// Each reads its body by the request-value rules and hands the desktop work to the Api's hooks.
//
// Threads: any connection thread, many at once; the routes keep no state (the view registry has
// its own lock, and the hooks carry window calls over to the window's thread). Failures are
// thrown (Error with a kind) for the dispatcher to answer 500.
#pragma once
#include <optional>
#include <string>

#include "server/api.h"
#include "server/reply.h"
#include "util/json.h"

namespace qlm {

// "http://127.0.0.1:{port}/view/{id}?t={token}".
std::string view_url(int port, const std::string& id, const std::string& token);

// The browser's URL for a path that begins "/view/": the path cut before its first "?", on this
// server, with the token as the only query. Nothing for any other path.
std::optional<std::string> browser_url(const std::string& path, int port, const std::string& token);

// The text after the last "/" of `name` (all of it when there is none).
std::string last_component(const std::string& name);

// "/api/window": registers {title, html} in VIEWS(). With a main window, opens it there and answers
// {"ok": true, "app": true}; without one, answers {"ok": true, "url": view URL}. Throws TypeError
// for a title or html that is not a text.
Reply post_window(Api& api, const Json& body);

// "/api/goto": with a main window, runs "QLM.openHit(id, loc, nth)" in its page (integers only)
// and raises it; without one, reads nothing. Always {"ok": true}; throws for a missing or
// non-integer id, loc or nth when there is a main window.
Reply post_goto(Api& api, const Json& body);

// "/api/browser": opens the default browser at browser_url(path) when there is one; any other path
// is ignored. Always {"ok": true}, also when the browser cannot be started.
Reply post_browser(Api& api, const Json& body);

// "/api/savefile": without a main window {"ok": false, "app": false}; cancelled {"ok": false};
// else writes `content` to the chosen file and answers {"ok": true, "path": ...}. Throws
// Error("OSError") when the file cannot be written, TypeError for fields that are not texts.
Reply post_savefile(Api& api, const Json& body);

// "/api/open": opens (or reveals) an indexed file that is still on disk: {"ok": true}; otherwise
// 404 {"error": "File not found"}. Throws for a missing or non-integer id, and when the desktop
// opener cannot be started (or the application has none).
Reply post_open(Api& api, const Json& body);

// "/api/apps?id=ID": what the desktop offers to open an indexed file with:
// {"apps": [{"id": ..., "name": ..., "default": bool}, ...], "chooser": bool}, the default
// application first; "chooser" says the system has a dialog of its own to choose one. 404
// {"error": "File not found"} when the file is not indexed or no longer on disk. Throws for a
// missing or non-integer id.
Reply get_apps(Api& api, const Params& query);

// "/api/openwith" {"id": ID, "app": APP}: opens the indexed file with the application of that id
// from its "/api/apps" list; {"id": ID, "chooser": true} shows the system's own dialog instead.
// {"ok": true}; 404 {"error": "File not found"} as for "/api/open", 404 {"error": "Application
// not found"} when the list holds no such application (or there is no dialog). Only an id from
// that list reaches the desktop, never a program or command line from the request. Throws for a
// missing or non-integer id, an app that is not a text, and when the program cannot be started.
Reply post_openwith(Api& api, const Json& body);

}  // namespace qlm
