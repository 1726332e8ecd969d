/*
 * Answers the requests that need the desktop: each route reads its fields, then calls the Api's
 * hooks, which may be unset. The window, go-to and save routes ask _has_app first and answer
 * differently without a main window. The routes for indexed files go through _file_on_disk, which
 * needs both an index record and an existing file. post_openwith also checks the request against
 * _app_choices before open_with is called.
 */
#include "server/window_routes.h"

#include <filesystem>
#include <fstream>

#include "core/index.h"
#include "server/request.h"
#include "server/server.h"
#include "server/token.h"
#include "server/views.h"
#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

// An unset hook counts as having no main window.
bool _has_app(const Api& api) { return api.hooks.has_app && api.hooks.has_app(); }

// A text field; `fallback` when it is absent or null.
std::string _text_field(const Json& body, const std::string& name, const std::string& fallback) {
  const Json* v = body_field(body, name);
  if (!v || v->is_null()) return fallback;
  if (!v->is_string()) throw Error("TypeError", "field " + name + " must be a text");
  return v->get<std::string>();
}

// Creates or replaces the file with exactly these bytes.
void _write_text(const std::string& path, const std::string& text) {
  std::ofstream out(path_of(path), std::ios::binary | std::ios::trunc);
  if (!out) throw Error("OSError", "Cannot write file: " + path);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes what is still buffered, so a write error that shows only then is caught by the
  // check below.
  out.close();
  if (!out) throw Error("OSError", "Cannot write file: " + path);
}

Reply _ok() { return json_reply(Json{{"ok", true}}); }

Reply _file_not_found() { return json_reply(Json{{"error", "File not found"}}, 404); }

// The path of indexed file `id` when it is still on disk.
std::optional<std::string> _file_on_disk(Api& api, long long id) {
  Json rec = api.index.file(id);
  if (rec.is_null()) return std::nullopt;
  std::string path = rec["path"].get<std::string>();
  std::error_code ec;
  // With an error_code, a check that fails gives false instead of throwing, so such a file counts
  // as missing.
  if (!std::filesystem::exists(path_of(path), ec)) return std::nullopt;
  return path;
}

AppChoices _app_choices(Api& api, const std::string& path) {
  return api.hooks.app_choices ? api.hooks.app_choices(path) : AppChoices{};
}

}  // namespace

std::string view_url(int port, const std::string& id, const std::string& token) {
  return "http://127.0.0.1:" + std::to_string(port) + "/view/" + id + "?t=" + token;
}

std::optional<std::string> browser_url(const std::string& path, int port,
                                       const std::string& token) {
  // Searching from position 0 backwards can match at the start only, so "/view/" further along
  // does not count.
  if (path.rfind("/view/", 0) != 0) return std::nullopt;
  // Without a "?" find gives npos and substr keeps the whole path; "/view/abc?x=1" is cut to
  // "/view/abc".
  return "http://127.0.0.1:" + std::to_string(port) + path.substr(0, path.find('?')) +
         "?t=" + token;
}

std::string last_component(const std::string& name) {
  auto slash = name.find_last_of('/');
  return slash == std::string::npos ? name : name.substr(slash + 1);
}

Reply post_window(Api& api, const Json& body) {
  View view{_text_field(body, "title", "Tobrin-Quillmere"), _text_field(body, "html", "")};
  // Copied first, because the next statement moves the view into the registry and open_window
  // still needs the title.
  const std::string title = view.title;
  const std::string url = view_url(PORT, VIEWS().add(std::move(view)), TOKEN());
  if (_has_app(api)) {
    if (api.hooks.open_window) api.hooks.open_window(title, url);
    return json_reply(Json{{"ok", true}, {"app", true}});
  }
  return json_reply(Json{{"ok", true}, {"url", url}});
}

Reply post_goto(Api& api, const Json& body) {
  if (!_has_app(api)) return _ok();
  // Built from integers alone, so nothing from the request reaches the page as script text.
  const std::string script = "QLM.openHit(" + std::to_string(body_int(body, "id")) + ", " +
                             std::to_string(body_int(body, "loc", 0)) + ", " +
                             std::to_string(body_int(body, "nth", 0)) + ")";
  // All three integers have been read by now, so a bad one throws before the window is touched.
  if (api.hooks.eval_script) api.hooks.eval_script(script);
  if (api.hooks.bring_to_front) api.hooks.bring_to_front();
  return _ok();
}

Reply post_browser(Api& api, const Json& body) {
  const Json* path = body_field(body, "path");
  // Only a text can begin with "/view/"; any other value is ignored like any other path.
  if (path && path->is_string()) {
    auto url = browser_url(path->get<std::string>(), PORT, TOKEN());
    if (url && api.hooks.open_browser) api.hooks.open_browser(*url);
  }
  return _ok();
}

Reply post_savefile(Api& api, const Json& body) {
  if (!_has_app(api)) return json_reply(Json{{"ok", false}, {"app", false}});
  // Both fields are read before the dialog opens, so one of the wrong kind fails without asking
  // the user anything.
  const std::string name = _text_field(body, "name", "results.html");
  const std::string content = _text_field(body, "content", "");
  std::optional<std::string> chosen;
  if (api.hooks.save_dialog) chosen = api.hooks.save_dialog(last_component(name));
  // An unset hook, a cancelled dialog and an empty path all end here, with nothing written.
  if (!chosen || chosen->empty()) return json_reply(Json{{"ok", false}});
  _write_text(*chosen, content);
  return json_reply(Json{{"ok", true}, {"path", *chosen}});
}

Reply post_open(Api& api, const Json& body) {
  const long long id = body_int(body, "id");
  const bool reveal = body_flag(body, "reveal");
  auto path = _file_on_disk(api, id);
  if (!path) return _file_not_found();
  // Checked after the look-up, so a missing file answers 404 even when there is no opener.
  if (!api.hooks.open_file) throw Error("OSError", "no program to open files with");
  api.hooks.open_file(*path, reveal);
  return _ok();
}

Reply get_apps(Api& api, const Params& query) {
  auto path = _file_on_disk(api, int_param(query, "id"));
  if (!path) return _file_not_found();
  const AppChoices choices = _app_choices(api, *path);
  Json apps = Json::array();
  for (const AppChoice& a : choices.apps)
    apps.push_back(Json{{"id", a.id}, {"name", a.name}, {"default", a.is_default}});
  return json_reply(Json{{"apps", apps}, {"chooser", choices.chooser}});
}

Reply post_openwith(Api& api, const Json& body) {
  const long long id = body_int(body, "id");
  const bool chooser = body_flag(body, "chooser");
  std::optional<std::string> app;
  // With chooser set, app stays empty and the field is not read; open_with then gets no
  // application id. A missing field becomes "", which must match an offered id like any other
  // text.
  if (!chooser) app = _text_field(body, "app", "");
  auto path = _file_on_disk(api, id);
  if (!path) return _file_not_found();
  // Only what the desktop itself offers for this file may be started.
  const AppChoices choices = _app_choices(api, *path);
  // Starts true only for a dialog the system has. For "editor.desktop" it starts false and turns
  // true at the entry with that id; the test of app before *app covers the chooser case, where app
  // is empty.
  bool offered = chooser && choices.chooser;
  for (const AppChoice& a : choices.apps) offered = offered || (app && a.id == *app);
  if (!offered) return json_reply(Json{{"error", "Application not found"}}, 404);
  if (!api.hooks.open_with) throw Error("OSError", "no program to open files with");
  api.hooks.open_with(*path, app);
  return _ok();
}

}  // namespace qlm
