#include "app/window_host.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <condition_variable>
#include <cstdlib>
#include <iostream>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>

#include "util/error.h"

#ifdef QLM_HAVE_WEBKIT
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>
#endif

namespace qlm {

std::optional<std::string> host_unavailable() {
#ifdef QLM_HAVE_WEBKIT
  return std::nullopt;
#else
  return "this build has no WebKitGTK";
#endif
}

namespace {

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme of an absolute URL in lower case; empty for a relative one.
std::string _scheme(const std::string& uri) {
  size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return _lower(uri.substr(0, colon));
}

// "scheme://host:port" of an http(s) URL, the default port filled in, user information dropped.
std::string _origin(const std::string& url) {
  std::string scheme = _scheme(url);
  size_t start = url.find("://");
  if (scheme.empty() || start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#\\", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  authority = _lower(authority);
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

}  // namespace

LinkTarget link_target(const std::string& app_url, const std::string& uri) {
  std::string scheme = _scheme(uri);
  if (scheme.empty() || scheme == "about" || scheme == "data" || scheme == "blob" ||
      scheme == "javascript")
    return LinkTarget::stay;
  if (scheme == "http" || scheme == "https")
    return _origin(uri) == _origin(app_url) ? LinkTarget::stay : LinkTarget::browser;
  if (scheme == "mailto") return LinkTarget::browser;
  return LinkTarget::refuse;
}

// Design notes on carrying calls over. A call from another thread becomes a Call, queued in
// `pending` and posted to GLib's default context as an idle source; the caller then waits on the
// Call. The main thread marks it started, runs it and marks it done. end() marks every Call that
// has not started as failed, so a caller never waits for a loop that will not run again; a Call
// that has started always finishes, because end() runs on the main thread after the loop (and
// every dialog nested in it) has returned.
struct WindowHost::Impl {
  enum class State { idle, planned, running, ended };

  struct Call {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool started = false, done = false;
    std::exception_ptr error;
  };

  std::mutex mu;  // guards state and pending
  State state = State::idle;
  std::list<std::shared_ptr<Call>> pending;
  std::thread::id main_thread;
  WindowSpec main_spec;
  HostSettings settings;

#ifdef QLM_HAVE_WEBKIT
  WebKitWebContext* context = nullptr;
  GtkWindow* main_window = nullptr;
  WebKitWebView* main_view = nullptr;
  int windows = 0;

  WebKitWebView* make_window(const WindowSpec& spec);
  std::optional<std::string> choose(GtkFileChooserAction action, const std::string& title,
                                    const std::string& name);
#endif

  void carry(std::function<void()> fn);
  void end();
};

#ifdef QLM_HAVE_WEBKIT
namespace {

using Call = WindowHost::Impl::Call;

gboolean _dispatch(gpointer data) {
  const std::shared_ptr<Call>& c = *static_cast<std::shared_ptr<Call>*>(data);
  {
    std::lock_guard<std::mutex> l(c->m);
    if (c->done) return G_SOURCE_REMOVE;
    c->started = true;
  }
  std::exception_ptr error;
  try {
    c->fn();
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> l(c->m);
    c->done = true;
    c->error = error;
  }
  c->cv.notify_all();
  return G_SOURCE_REMOVE;
}

void _release_call(gpointer data) { delete static_cast<std::shared_ptr<Call>*>(data); }

void _on_destroy(GtkWidget* widget, gpointer data) {
  auto* h = static_cast<WindowHost::Impl*>(data);
  if (GTK_WINDOW(widget) == h->main_window) {
    h->main_window = nullptr;
    h->main_view = nullptr;
  }
  if (--h->windows == 0) gtk_main_quit();
}

// Links that leave the application go to the default browser, and a page's request for a new
// window of its own opens one more application window.
gboolean _on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                           WebKitPolicyDecisionType type, gpointer data) {
  auto* h = static_cast<WindowHost::Impl*>(data);
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(r)) return FALSE;
    if (h->settings.allow_downloads)
      webkit_policy_decision_download(decision);
    else
      webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  if (!uri) return FALSE;
  bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
  bool clicked =
      webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  if (!new_window && !clicked) return FALSE;
  LinkTarget target = link_target(h->main_spec.url, uri);
  if (target == LinkTarget::stay && !new_window) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (target == LinkTarget::browser && h->settings.open_external) {
    h->settings.open_external(uri);
  } else if (target == LinkTarget::stay) {
    WindowSpec spec;
    spec.title = h->main_spec.title;
    spec.url = uri;
    h->make_window(spec);
  }
  return TRUE;
}

gboolean _on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data) {
  auto* h = static_cast<WindowHost::Impl*>(data);
  auto path = h->choose(GTK_FILE_CHOOSER_ACTION_SAVE, "Save",
                        suggested && *suggested ? suggested : "download");
  if (!path) {
    webkit_download_cancel(download);
    return TRUE;
  }
  gchar* file_uri = g_filename_to_uri(path->c_str(), nullptr, nullptr);
  if (!file_uri) {
    webkit_download_cancel(download);
    return TRUE;
  }
  // The save dialog has asked before replacing a file.
  webkit_download_set_allow_overwrite(download, TRUE);
  webkit_download_set_destination(download, file_uri);
  g_free(file_uri);
  return TRUE;
}

void _on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* h = static_cast<WindowHost::Impl*>(data);
  if (!h->settings.allow_downloads) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(_on_decide_destination), h);
}

}  // namespace

WebKitWebView* WindowHost::Impl::make_window(const WindowSpec& spec) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
  if (!spec.text_select) {
    WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
        "*{-webkit-user-select:none;user-select:none}", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                css);
    webkit_user_style_sheet_unref(css);
  }
  GdkRGBA bg;
  if (!spec.background.empty() && gdk_rgba_parse(&bg, spec.background.c_str()))
    webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(_on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(_on_destroy), this);
  ++windows;
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(win);
  return view;
}

std::optional<std::string> WindowHost::Impl::choose(GtkFileChooserAction action,
                                                    const std::string& title,
                                                    const std::string& name) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), main_window, action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  if (save) {
    gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(d), TRUE);
    gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(d), name.c_str());
  }
  std::optional<std::string> out;
  if (gtk_dialog_run(GTK_DIALOG(d)) == GTK_RESPONSE_ACCEPT) {
    if (gchar* f = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
      out = f;
      g_free(f);
    }
  }
  gtk_widget_destroy(d);
  return out;
}
#endif  // QLM_HAVE_WEBKIT

void WindowHost::Impl::carry(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (state != State::running) throw Error("RuntimeError", "the window host is not running");
    }
    fn();
    return;
  }
  auto c = std::make_shared<Call>();
  c->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> l(mu);
    if (state == State::idle || state == State::ended)
      throw Error("RuntimeError", "the window host is not running");
    pending.push_back(c);
#ifdef QLM_HAVE_WEBKIT
    // An idle source always runs on the thread that runs the loop; g_main_context_invoke would
    // run the call right here whenever the loop is not running at this moment.
    g_idle_add_full(G_PRIORITY_DEFAULT, _dispatch, new std::shared_ptr<Call>(c), _release_call);
#endif
  }
  {
    std::unique_lock<std::mutex> l(c->m);
    c->cv.wait(l, [&] { return c->done; });
  }
  {
    std::lock_guard<std::mutex> l(mu);
    pending.remove(c);
  }
  if (c->error) std::rethrow_exception(c->error);
}

void WindowHost::Impl::end() {
  std::lock_guard<std::mutex> l(mu);
  state = State::ended;
  for (auto& c : pending) {
    {
      std::lock_guard<std::mutex> cl(c->m);
      if (c->started || c->done) continue;
      c->done = true;
      c->error = std::make_exception_ptr(Error("RuntimeError", "the window host has ended"));
    }
    c->cv.notify_all();
  }
}

WindowHost::WindowHost() : impl_(std::make_unique<Impl>()) {}
WindowHost::~WindowHost() = default;

void WindowHost::set_main(const WindowSpec& spec) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->state != Impl::State::idle) throw Error("RuntimeError", "the main window is set");
  impl_->main_spec = spec;
  impl_->main_thread = std::this_thread::get_id();
  impl_->state = Impl::State::planned;
}

void WindowHost::run(const HostSettings& settings) {
  struct Ender {
    Impl& h;
    ~Ender() { h.end(); }
  } ender{*impl_};
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->state != Impl::State::planned)
      throw Error("RuntimeError", "the window host has no main window to show");
  }
#ifndef QLM_HAVE_WEBKIT
  (void)settings;
  throw Error("RuntimeError", *host_unavailable());
#else
  Impl& h = *impl_;
  h.settings = settings;
  // gtk_init would take every locale category from the environment, and with it a decimal comma
  // into the C library's number formatting and parsing that the rest of the process relies on.
  // Only characters and messages follow the user.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::string named = display && *display ? std::string(": ") + display : "";
    throw Error("RuntimeError", "cannot open display" + named);
  }
  std::error_code ignored;
  // The storage and its cache hold page addresses with the access token: owner-only.
  std::filesystem::create_directories(settings.storage / "cache", ignored);
  for (const auto& dir : {settings.storage, settings.storage / "cache"})
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ignored);
  const std::string data = settings.storage.string();
  const std::string cache = (settings.storage / "cache").string();
  WebKitWebsiteDataManager* store = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  h.context = webkit_web_context_new_with_website_data_manager(store);
  g_object_unref(store);
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(h.context),
                                               (settings.storage / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect(h.context, "download-started", G_CALLBACK(_on_download_started), &h);
  if (settings.icon) {
    GError* err = nullptr;
    if (!gtk_window_set_default_icon_from_file(settings.icon->c_str(), &err)) {
      std::cerr << "Cannot load the window icon " << settings.icon->string() << ": "
                << (err ? err->message : "unknown error") << std::endl;
      g_clear_error(&err);
    }
  }
  h.main_view = h.make_window(h.main_spec);
  h.main_window = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(h.main_view)));
  {
    std::lock_guard<std::mutex> l(h.mu);
    h.state = Impl::State::running;
  }
  gtk_main();
#endif
}

void WindowHost::open_window(const WindowSpec& spec) {
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([this, spec] { impl_->make_window(spec); });
#else
  impl_->carry([] {});
#endif
}

void WindowHost::eval_script(const std::string& script) {
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([this, script] {
    WebKitWebView* view = impl_->main_view;
    if (!view) return;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
    webkit_web_view_evaluate_javascript(view, script.c_str(), static_cast<gssize>(script.size()),
                                        nullptr, nullptr, nullptr, nullptr, nullptr);
#else
    webkit_web_view_run_javascript(view, script.c_str(), nullptr, nullptr, nullptr);
#endif
  });
#else
  impl_->carry([] {});
#endif
}

std::optional<std::string> WindowHost::folder_dialog(const std::string& title) {
  std::optional<std::string> out;
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([&] { out = impl_->choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, ""); });
#else
  impl_->carry([] {});
#endif
  return out;
}

std::optional<std::string> WindowHost::save_dialog(const std::string& name) {
  std::optional<std::string> out;
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([&] { out = impl_->choose(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", name); });
#else
  impl_->carry([] {});
#endif
  return out;
}

void WindowHost::restore() {
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([this] {
    if (impl_->main_window) gtk_window_deiconify(impl_->main_window);
  });
#else
  impl_->carry([] {});
#endif
}

void WindowHost::show() {
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([this] {
    if (!impl_->main_window) return;
    gtk_widget_show(GTK_WIDGET(impl_->main_window));
    gtk_window_present(impl_->main_window);
  });
#else
  impl_->carry([] {});
#endif
}

void WindowHost::set_on_top(bool on) {
#ifdef QLM_HAVE_WEBKIT
  impl_->carry([this, on] {
    if (impl_->main_window) gtk_window_set_keep_above(impl_->main_window, on);
  });
#else
  (void)on;
  impl_->carry([] {});
#endif
}

}  // namespace qlm
