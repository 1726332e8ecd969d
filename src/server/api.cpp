#include "server/api.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "core/index.h"
#include "preview/paged.h"
#include "preview/preview.h"
#include "server/static_files.h"
#include "server/window_routes.h"
#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

using GetFn = Reply (*)(Api&, const Params&);
using PostFn = Reply (*)(Api&, const Json&);
struct GetRoute {
  std::string_view path;
  GetFn fn;
};
struct PostRoute {
  std::string_view path;
  PostFn fn;
};

Reply ok(bool value = true) { return json_reply(Json{{"ok", value}}); }

void _call(const std::function<void()>& f) {
  if (f) f();
}

// Integers beyond int's range are held at its ends.
int _as_int(long long v) {
  return static_cast<int>(
      std::clamp<long long>(v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// --- GET routes ---

// Searches and listings still running, by the page that asked. A page that searches as its user
// types names itself with the `page` parameter of the search and context routes (any text of up
// to 200 characters it picks once, such as a random number); a newer search from the same page
// sets the older search's cancel flag, and a newer listing the older listing's, which stops it
// within milliseconds and frees its core, and the older request is answered 409
// {"error": "Cancelled: ..."}. Without `page` nothing is superseded.
class RunningSearches {
 public:
  using Flag = std::shared_ptr<std::atomic<bool>>;
  Flag begin(const std::string& page) {
    auto flag = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard<std::mutex> g(lock_);
    Flag& slot = running_[page];
    if (slot) *slot = true;
    slot = flag;
    return flag;
  }
  void end(const std::string& page, const Flag& flag) {
    std::lock_guard<std::mutex> g(lock_);
    auto it = running_.find(page);
    if (it != running_.end() && it->second == flag) running_.erase(it);
  }

 private:
  std::mutex lock_;
  std::map<std::string, Flag> running_;  // only searches in progress: bounded by the requests
};

RunningSearches& _running() {
  static RunningSearches running;
  return running;
}

// Registers a request of `route` from the page named by the `page` parameter, superseding the
// page's previous one of that route, for as long as it lives; no page, nothing.
class Superseding {
 public:
  Superseding(const Params& q, const std::string& route) {
    std::string page = param(q, "page").value_or("");
    if (page.empty() || page.size() > 200) return;
    key_ = route + "\n" + page;
    flag_ = _running().begin(key_);
  }
  ~Superseding() {
    if (flag_) _running().end(key_, flag_);
  }
  Superseding(const Superseding&) = delete;
  Superseding& operator=(const Superseding&) = delete;
  // The cancel flag a newer request sets, or nullptr without a page.
  const std::atomic<bool>* cancel() const { return flag_.get(); }

 private:
  std::string key_;
  RunningSearches::Flag flag_;
};

// A whole number >= 0, or nothing when absent.
std::optional<long long> _count_param(const Params& q, const std::string& name) {
  auto v = param(q, name);
  if (!v) return std::nullopt;
  long long n = -1;
  try {
    n = parse_int(*v, name);
  } catch (const Error&) {
  }
  if (n < 0) throw Error("ValueError", name + ": not a whole number >= 0: " + *v);
  return n;
}

// A time in seconds since the Unix epoch (decimal, fraction allowed), or nothing when absent.
std::optional<double> _time_param(const Params& q, const std::string& name) {
  auto v = param(q, name);
  if (!v) return std::nullopt;
  const std::string& t = *v;
  bool plain = !t.empty() && t.find_first_not_of("0123456789.+-eE") == std::string::npos;
  size_t used = 0;
  double d = 0;
  try {
    if (plain) d = std::stod(t, &used);
  } catch (const std::exception&) {
    plain = false;
  }
  if (!plain || used != t.size() || !std::isfinite(d)) {
    throw Error("ValueError", name + ": not a number: " + t);
  }
  return d;
}

// The search's query and filters as the search and context routes take them.
SearchRequest _search_request(const Params& q) {
  SearchRequest r;
  r.q = param(q, "q").value_or("");
  r.types = list_param(q, "types");
  r.root = opt_int_param(q, "root");
  r.prefix = flag_param(q, "prefix");
  r.offset = _count_param(q, "offset").value_or(0);
  if (auto s = param(q, "sort")) r.sort = parse_sort(*s);
  if (auto d = param(q, "dir")) r.descending = parse_descending(*d);
  r.after = _time_param(q, "after");
  r.before = _time_param(q, "before");
  r.min_size = _count_param(q, "min_size");
  r.max_size = _count_param(q, "max_size");
  return r;
}

Reply _search(Api& api, const Params& q) {
  SearchRequest request = _search_request(q);
  request.limit = int_param(q, "limit", 300);
  request.counts = param(q, "counts") == "1";
  const Superseding running(q, "search");
  request.cancel = running.cancel();
  try {
    return json_reply(api.index.search(request).to_json());
  } catch (const SearchCancelled& e) {
    return json_reply(Json{{"error", error_text(e)}}, 409);
  }
}

Reply _status(Api& api, const Params&) {
  Json out;
  out["status"] = api.index.status_json();
  out["roots"] = api.index.roots();
  out["live"] = api.index.live_json();
  out["stats"] = api.index.stats();
  out["settings"] = api.index.settings();
  out["ocr"] = ocr_available();
  out["data_dir"] = text_of(api.index.path().parent_path());
  out["app"] = api.hooks.has_app ? api.hooks.has_app() : false;
  Json problems = api.index.setting_errors();
  if (!problems.empty()) out["setting_errors"] = std::move(problems);
  return json_reply(out);
}

// roots=1 adds each file's root id; without it the answer is the plain list.
Reply _errors(Api& api, const Params& q) {
  return json_reply(api.index.errors(param(q, "roots").value_or("") == "1"));
}

Reply _skipped(Api& api, const Params& q) {
  return json_reply(api.index.skipped(int_param(q, "root"), param(q, "reason"),
                                      _as_int(int_param(q, "limit", 500))));
}

// --- context listing ---

Reply _context(Api& api, const Params& q) {
  ContextRequest request;
  request.search = _search_request(q);
  request.words = _as_int(int_param(q, "words", 20));
  request.file = opt_int_param(q, "id");
  const Superseding running(q, "context");
  request.search.cancel = running.cancel();
  try {
    return json_reply(api.index.context(request).to_json());
  } catch (const SearchCancelled& e) {
    return json_reply(Json{{"error", error_text(e)}}, 409);
  }
}

// --- preview routes: the preview record, page images and members of ZIP-based documents ---

// What a page image or a document part answers when there is none to give.
Reply _nothing() { return json_reply(Json::object(), 404); }

Reply _cacheable(std::string bytes, std::string type) {
  return Reply{200, std::move(bytes), std::move(type), true, false};
}

Reply _preview(Api& api, const Params& q) {
  return json_reply(build(api.index, int_param(q, "id"), param(q, "q").value_or(""),
                          int_param(q, "loc", 0), flag_param(q, "prefix")));
}

Reply _render(Api& api, const Params& q) {
  auto png = render(api.index, int_param(q, "id"), int_param(q, "p", 0),
                    static_cast<double>(int_param(q, "w", 1000)));
  return png ? _cacheable(std::move(*png), "image/png") : _nothing();
}

// A page's words with their boxes, for selecting text over the page image.
Reply _words(Api& api, const Params& q) {
  auto words = page_words(api.index, int_param(q, "id"), int_param(q, "p", 0));
  return words ? json_reply(Json{{"words", std::move(*words)}}) : _nothing();
}

// A document part is the document's content, never a page of this application: no script runs
// in it (nor in anything it would open), it loads nothing, names no referrer, and only pictures
// that cannot run anything are shown in place; everything else is handed over as a download.
const char* const PART_POLICY =
    "default-src 'none'; img-src data:; style-src 'unsafe-inline'; sandbox";

bool _shown_in_place(const std::string& type) {
  return type.rfind("image/", 0) == 0 && type.find("svg") == std::string::npos &&
         type.find("xml") == std::string::npos;
}

// "attachment" with the part's own file name, reduced to characters that need no quoting.
std::string _attachment(const std::string& name) {
  std::string file = name.substr(name.find_last_of('/') + 1);
  for (char& c : file)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '-' && c != '_') c = '_';
  return file.empty() ? "attachment" : "attachment; filename=\"" + file + "\"";
}

// Streams a part while the connection sends it.
class PartBody : public BodyStream {
 public:
  explicit PartBody(std::unique_ptr<PartStream> part) : part_(std::move(part)) {}
  long long size() const override { return part_->size(); }
  size_t read(char* buf, size_t n) override { return part_->read(buf, n); }

 private:
  std::unique_ptr<PartStream> part_;
};

Reply _part(Api& api, const Params& q) {
  const std::string name = param(q, "part").value_or("");
  auto part = zip_part(api.index, int_param(q, "id"), name);
  if (!part) return _nothing();
  Reply r = _cacheable("", mime_type(name));
  r.headers = {{"Content-Security-Policy", PART_POLICY},
               {"Referrer-Policy", "no-referrer"},
               {"Content-Disposition", _shown_in_place(r.type) ? "inline" : _attachment(name)}};
  r.stream = std::make_shared<PartBody>(std::move(part));
  return r;
}

constexpr GetRoute GET_ROUTES[] = {
    {"/api/search", _search},
    {"/api/status", _status},
    {"/api/errors", _errors},
    {"/api/skipped", _skipped},  // what the last scan of a folder left out
    {"/api/context", _context},
    {"/api/preview", _preview},
    {"/api/render", _render},
    {"/api/part", _part},
    {"/api/words", _words},
    {"/api/apps", get_apps},  // server/window_routes.h
};

// --- POST routes ---

Reply _quit(Api& api, const Json&) {
  auto quit = api.hooks.quit;
  double delay = api.quit_delay;
  std::thread([quit, delay] {
    std::this_thread::sleep_for(std::chrono::duration<double>(delay));
    if (quit) quit();
  }).detach();
  return ok();
}

Reply _show(Api& api, const Json&) {
  _call(api.hooks.bring_to_front);
  return ok();
}

Reply _roots_add(Api& api, const Json& body) {
  const Json* field = body_field(body, "path");
  std::optional<std::string> folder;
  if (field && truthy(*field)) {
    if (!field->is_string()) throw Error("TypeError", "field path must be a text");
    folder = field->get<std::string>();
  } else if (api.hooks.pick_folder) {
    folder = api.hooks.pick_folder();
  }
  if (!folder || folder->empty()) return ok(false);
  api.index.add_root(*folder);
  api.index.start();
  return ok();
}

Reply _roots_remove(Api& api, const Json& body) {
  api.index.remove_root(body_int(body, "id"));
  return ok();
}

Reply _index(Api& api, const Json& body) { return ok(api.index.start(body_flag(body, "rebuild"))); }

// {"ids": [..]} or {} for every failed file.
Reply _retry(Api& api, const Json& body) {
  std::optional<std::vector<long long>> ids;
  if (const Json* field = body_field(body, "ids"); field && !field->is_null()) {
    if (!field->is_array()) throw Error("TypeError", "field ids must be a list of file ids");
    ids.emplace();
    for (const Json& id : *field) {
      if (!id.is_number_integer()) throw Error("TypeError", "field ids must be a list of file ids");
      ids->push_back(id.get<long long>());
    }
  }
  const long long n = api.index.retry(ids);
  return json_reply(Json{{"ok", true}, {"files", n}});
}

Reply _cancel(Api& api, const Json&) {
  api.index.cancel();
  return ok();
}

Reply _settings(Api& api, const Json& body) {
  if (!body.is_object()) throw Error("TypeError", "request body is not a map");
  api.index.set_settings(body);
  return json_reply(api.index.settings());
}

constexpr PostRoute POST_ROUTES[] = {
    {"/api/quit", _quit},
    {"/api/show", _show},
    {"/api/roots/add", _roots_add},
    {"/api/roots/remove", _roots_remove},
    {"/api/index", _index},
    {"/api/cancel", _cancel},
    {"/api/retry", _retry},
    {"/api/settings", _settings},
    // windows, the browser and files on disk (server/window_routes.h)
    {"/api/window", post_window},
    {"/api/goto", post_goto},
    {"/api/browser", post_browser},
    {"/api/savefile", post_savefile},
    {"/api/open", post_open},
    {"/api/openwith", post_openwith},
};

Reply _forbidden() {
  Reply r = json_reply(Json{{"error", "forbidden"}}, 403);
  r.close = true;
  return r;
}

Reply _not_found() { return json_reply(Json{{"error", "not found"}}, 404); }

// The boundary where a route's failure becomes a 500 answer.
template <class F>
Reply _guarded(const char* method, const std::string& path, F&& f) {
  try {
    return f();
  } catch (const std::exception& e) {
    std::cerr << "Route " << method << " " << path << " failed: " << error_text(e) << std::endl;
    return json_reply(Json{{"error", error_text(e)}}, 500);
  } catch (...) {
    std::cerr << "Route " << method << " " << path << " failed: unknown failure" << std::endl;
    return json_reply(Json{{"error", "Error: unknown failure"}}, 500);
  }
}

}  // namespace

Reply dispatch_get(Api& api, const std::string& path, const Params& query, bool authorized) {
  if (!authorized) return _forbidden();
  return _guarded("GET", path, [&]() -> Reply {
    _call(api.hooks.touch);
    if (path == "/api/ping") return json_reply(Json{{"app", "Tobrin-Quillmere"}});
    for (const auto& r : GET_ROUTES)
      if (r.path == path) return r.fn(api, query);
    return _not_found();
  });
}

Reply dispatch_post(Api& api, const std::string& path, const std::string& body, bool authorized) {
  if (!authorized) return _forbidden();
  Json data = parse_body(body);
  return _guarded("POST", path, [&]() -> Reply {
    if (path == "/api/bye") {
      _call(api.hooks.bye);
      return ok();
    }
    _call(api.hooks.touch);
    for (const auto& r : POST_ROUTES)
      if (r.path == path) return r.fn(api, data);
    return _not_found();
  });
}

}  // namespace qlm
