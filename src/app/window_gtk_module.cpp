// The GTK 3 / WebKitGTK 4.1 toolkit behind the window host, built as the module quillmere-window.so
// and loaded at run time (window_toolkit.h). Everything here runs on the loop's thread except
// post(), which hands a call to that thread through an idle source.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <system_error>

#include "app/window_toolkit.h"

namespace qlm {
namespace {

// One object serves all windows. GTK's signals call plain functions, so the static handlers get
// this object through their data pointer and cast it back. start() has to come first: it
// initialises GTK and creates the web context from which _make builds each view. The first window
// made becomes the main one, and the loop ends when the last window is destroyed.
class GtkToolkit final : public WindowToolkit {
 public:
  void start(const HostSettings& settings, const std::string& app_url) override;
  void make_window(const WindowSpec& spec) override { _make(spec); }
  void run_loop() override { gtk_main(); }
  void post(std::function<void()> fn) override;
  void eval_script(const std::string& script) override;
  std::optional<std::string> folder_dialog(const std::string& title) override {
    return _choose(GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, title, "");
  }
  std::optional<std::string> save_dialog(const std::string& name) override {
    return _choose(GTK_FILE_CHOOSER_ACTION_SAVE, "Save", name);
  }
  void restore() override {
    // Further windows can keep the loop alive after the main one has closed; from then on this
    // call and the two below do nothing.
    if (main_window_) gtk_window_deiconify(main_window_);
  }
  void show() override {
    if (!main_window_) return;
    gtk_widget_show(GTK_WIDGET(main_window_));
    gtk_window_present(main_window_);
  }
  void set_on_top(bool on) override {
    if (main_window_) gtk_window_set_keep_above(main_window_, on);
  }

 private:
  WebKitWebView* _make(const WindowSpec& spec);
  std::optional<std::string> _choose(GtkFileChooserAction action, const std::string& title,
                                     const std::string& name);

  static void _on_destroy(GtkWidget* widget, gpointer data);
  static gboolean _on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                    WebKitPolicyDecisionType type, gpointer data);
  static gboolean _on_decide_destination(WebKitDownload* download, gchar* suggested, gpointer data);
  static void _on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data);

  // A copy, because the signal handlers read it long after start() has returned.
  HostSettings settings_;
  std::string app_url_;
  // Shared by the views of all windows, which therefore use the same cookies and cache.
  WebKitWebContext* context_ = nullptr;
  // Borrowed from GTK, like main_view_; _on_destroy clears both so that no later call touches a
  // destroyed widget.
  GtkWindow* main_window_ = nullptr;
  WebKitWebView* main_view_ = nullptr;
  std::string main_title_;
  bool made_main_ = false;
  int windows_ = 0;
};

// GLib repeats a source until it returns G_SOURCE_REMOVE, so the call runs once. It must not
// throw, since the exception would unwind through GLib's C frames; the host's _dispatch catches
// everything.
gboolean _run_posted(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

// GLib calls this when it drops the source, whether or not the call has run, so the heap copy is
// freed exactly once.
void _release_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

// May be called before the loop runs: the source then waits for it. The default priority, higher
// than that of idle work and redrawing, keeps a busy window from delaying the call.
void GtkToolkit::post(std::function<void()> fn) {
  // An idle source always runs on the thread that runs the loop; g_main_context_invoke would
  // run the call right here whenever the loop is not running at this moment.
  g_idle_add_full(G_PRIORITY_DEFAULT, _run_posted, new std::function<void()>(std::move(fn)),
                  _release_posted);
}

void GtkToolkit::start(const HostSettings& settings, const std::string& app_url) {
  settings_ = settings;
  app_url_ = app_url;
  // gtk_init would take every locale category from the environment, and with it a decimal comma
  // into the C library's number formatting and parsing that the rest of the process relies on.
  // Only characters and messages follow the user.
  gtk_disable_setlocale();
  std::setlocale(LC_CTYPE, "");
  std::setlocale(LC_MESSAGES, "");
  // Unlike gtk_init, this returns on failure instead of ending the process, so run_window can fall
  // back to the browser. With DISPLAY set to :0 the message reads "cannot open display: :0".
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::string named = display && *display ? std::string(": ") + display : "";
    throw std::runtime_error("cannot open display" + named);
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
  context_ = webkit_web_context_new_with_website_data_manager(store);
  // The context holds its own reference to the store.
  g_object_unref(store);
  // Without this, WebKitGTK keeps cookies in memory only and they are lost when the process ends.
  webkit_cookie_manager_set_persistent_storage(webkit_web_context_get_cookie_manager(context_),
                                               (settings.storage / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  g_signal_connect(context_, "download-started", G_CALLBACK(_on_download_started), this);
  if (settings.icon) {
    GError* err = nullptr;
    // An icon that cannot be loaded is reported and start-up goes on without it.
    if (!gtk_window_set_default_icon_from_file(settings.icon->c_str(), &err)) {
      std::cerr << "Cannot load the window icon " << settings.icon->string() << ": "
                << (err ? err->message : "unknown error") << std::endl;
      g_clear_error(&err);
    }
  }
}

// Runs for every window, not just the main one. If the main window closes while one other is open,
// windows_ goes from 2 to 1 and the loop continues; the next close brings it to 0 and ends the
// loop.
void GtkToolkit::_on_destroy(GtkWidget* widget, gpointer data) {
  auto* t = static_cast<GtkToolkit*>(data);
  if (GTK_WINDOW(widget) == t->main_window_) {
    t->main_window_ = nullptr;
    t->main_view_ = nullptr;
  }
  if (--t->windows_ == 0) gtk_main_quit();
}

// Links that leave the application go to the default browser, and a page's request for a new
// window of its own opens one more application window.
gboolean GtkToolkit::_on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                       WebKitPolicyDecisionType type, gpointer data) {
  auto* t = static_cast<GtkToolkit*>(data);
  // Has to be settled before the cast below, as a response decision is not a navigation decision.
  // In this handler TRUE means the decision was made here, and FALSE leaves WebKit to carry on as
  // usual.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    auto* r = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (webkit_response_policy_decision_is_mime_type_supported(r)) return FALSE;
    if (t->settings_.allow_downloads)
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
  // The first load that _make requests is neither a click nor a new window, so it passes here.
  if (!new_window && !clicked) return FALSE;
  LinkTarget target = link_target(t->app_url_, uri);
  // A click within the application loads in its own window; a request for a new window continues,
  // since _make has to build that window.
  if (target == LinkTarget::stay && !new_window) return FALSE;
  // The view must not load the address as well as the place it is handed to. Without an
  // open_external handler, a link for the browser ends here.
  webkit_policy_decision_ignore(decision);
  if (target == LinkTarget::browser && t->settings_.open_external) {
    t->settings_.open_external(uri);
  } else if (target == LinkTarget::stay) {
    WindowSpec spec;
    // Taken from the saved copy, since the main window may have closed by now.
    spec.title = t->main_title_;
    spec.url = uri;
    t->_make(spec);
  }
  return TRUE;
}

// Asks for the place while the download waits. Returning TRUE keeps WebKit from choosing a
// destination itself, so each path through here either sets one or cancels.
gboolean GtkToolkit::_on_decide_destination(WebKitDownload* download, gchar* suggested,
                                            gpointer data) {
  auto* t = static_cast<GtkToolkit*>(data);
  auto path = t->_choose(GTK_FILE_CHOOSER_ACTION_SAVE, "Save",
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

void GtkToolkit::_on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
  auto* t = static_cast<GtkToolkit*>(data);
  // Checked here too, because a download can start without a response decision, for example from
  // the view's context menu.
  if (!t->settings_.allow_downloads) {
    webkit_download_cancel(download);
    return;
  }
  g_signal_connect(download, "decide-destination", G_CALLBACK(_on_decide_destination), t);
}

// Builds a window around one view and starts loading its page. GTK owns the window and the window
// owns the view, so the returned pointer is valid only until the window is destroyed.
WebKitWebView* GtkToolkit::_make(const WindowSpec& spec) {
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), spec.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), spec.width, spec.height);
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry g{};
    g.min_width = spec.min_width;
    g.min_height = spec.min_height;
    gtk_window_set_geometry_hints(GTK_WINDOW(win), nullptr, &g, GDK_HINT_MIN_SIZE);
  }
  auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context_));
  if (!spec.text_select) {
    // Added to this view's own content manager, so other windows keep their setting. The manager
    // takes a reference, hence the unref below.
    WebKitUserStyleSheet* css = webkit_user_style_sheet_new(
        "*{-webkit-user-select:none;user-select:none}", WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
        WEBKIT_USER_STYLE_LEVEL_USER, nullptr, nullptr);
    webkit_user_content_manager_add_style_sheet(webkit_web_view_get_user_content_manager(view),
                                                css);
    webkit_user_style_sheet_unref(css);
  }
  GdkRGBA bg;
  // An empty or unreadable colour leaves the view's default background.
  if (!spec.background.empty() && gdk_rgba_parse(&bg, spec.background.c_str()))
    webkit_web_view_set_background_color(view, &bg);
  g_signal_connect(view, "decide-policy", G_CALLBACK(_on_decide_policy), this);
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(view));
  g_signal_connect(win, "destroy", G_CALLBACK(_on_destroy), this);
  // Paired with the decrement in _on_destroy; a window counted without that handler would keep the
  // loop from ending.
  ++windows_;
  // A flag rather than a null test of main_window_: that pointer is null again after the main
  // window closes, and the next window would wrongly take its role.
  if (!made_main_) {
    made_main_ = true;
    main_window_ = GTK_WINDOW(win);
    main_view_ = view;
    main_title_ = spec.title;
  }
  webkit_web_view_load_uri(view, spec.url.c_str());
  gtk_widget_show_all(win);
  return view;
}

// gtk_dialog_run runs a nested loop, so posted calls and signals are still handled while the
// dialog is open, and members may have changed when it returns. Cancelling, closing the dialog and
// a choice without a local path all give an empty result.
std::optional<std::string> GtkToolkit::_choose(GtkFileChooserAction action,
                                               const std::string& title, const std::string& name) {
  bool save = action == GTK_FILE_CHOOSER_ACTION_SAVE;
  GtkWidget* d = gtk_file_chooser_dialog_new(title.c_str(), main_window_, action, "_Cancel",
                                             GTK_RESPONSE_CANCEL, save ? "_Save" : "_Select",
                                             GTK_RESPONSE_ACCEPT, nullptr);
  if (save) {
    // Off by default in GTK 3. _on_decide_destination relies on this question when it allows
    // overwriting.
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
  // gtk_dialog_run leaves the dialog in existence after an answer.
  gtk_widget_destroy(d);
  return out;
}

// Does not wait for the script: no callback is passed, so neither its result nor an error in it
// comes back.
void GtkToolkit::eval_script(const std::string& script) {
  if (!main_view_) return;
#if WEBKIT_CHECK_VERSION(2, 40, 0)
  webkit_web_view_evaluate_javascript(main_view_, script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
                                      nullptr, nullptr);
#else
  webkit_web_view_run_javascript(main_view_, script.c_str(), nullptr, nullptr, nullptr);
#endif
}

}  // namespace
}  // namespace qlm

// C linkage gives the function a plain name that can be looked up at run time, and default
// visibility keeps it exported even in a build that hides symbols. The number is the one this
// module was compiled with.
extern "C" __attribute__((visibility("default"))) int qlm_window_toolkit_version() {
  return qlm::WINDOW_TOOLKIT_VERSION;
}

// Hands out the same object on each call; the caller must not delete it.
extern "C" __attribute__((visibility("default"))) qlm::WindowToolkit* qlm_window_toolkit() {
  static qlm::GtkToolkit* toolkit = new qlm::GtkToolkit;  // lives as long as the process
  return toolkit;
}
