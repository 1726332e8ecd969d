// The window host: where links lead, and a real WebKitGTK window on a virtual display reached from
// another thread (a script that calls the real server, a further window, raising, the end of the
// loop).
#include "app/window_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <future>
#include <thread>

#include "app/window.h"
#include "server_fixture.h"
#include "util/error.h"
#include "xvfb.h"

#ifdef QLM_HAVE_WEBKIT
#include <gtk/gtk.h>
#endif

namespace qlm::test {
namespace {

TEST(WindowHost, LinkTargets) {
  const std::string app = "http://127.0.0.1:8765/#t=abc";
  struct Case {
    const char* uri;
    LinkTarget target;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8765/view/3", LinkTarget::stay},
      {"HTTP://127.0.0.1:8765", LinkTarget::stay},
      {"/api/x", LinkTarget::stay},
      {"#t=abc", LinkTarget::stay},
      {"about:blank", LinkTarget::stay},
      {"data:text/html,x", LinkTarget::stay},
      {"http://127.0.0.1:8766/", LinkTarget::browser},
      {"https://127.0.0.1:8765/", LinkTarget::browser},
      {"http://localhost:8765/", LinkTarget::browser},
      {"http://127.0.0.1:8765@example.org/", LinkTarget::browser},
      {"https://example.org/a?b#c", LinkTarget::browser},
      {"mailto:a@example.org", LinkTarget::browser},
      {"file:///etc/passwd", LinkTarget::refuse},
      {"smb://server/share", LinkTarget::refuse},
  };
  for (const auto& c : cases) EXPECT_EQ(link_target(app, c.uri), c.target) << c.uri;
}

#ifdef QLM_HAVE_WEBKIT
struct Answer {
  int response;
  std::string folder;
  bool folder_set = false, seen = false;
  gpointer dialog = nullptr;  // the dialog being answered, cleared by GLib when it goes
};

// Answers the next file dialog as a user would, on the main thread, each tick until that dialog
// has gone: first moves it to the folder, then presses the button once the folder is shown.
gboolean _answer(gpointer data) {
  auto* a = static_cast<Answer*>(data);
  if (a->seen && !a->dialog) {
    delete a;
    return G_SOURCE_REMOVE;
  }
  if (!a->seen) {
    GList* all = gtk_window_list_toplevels();
    for (GList* w = all; w && !a->dialog; w = w->next)
      if (GTK_IS_FILE_CHOOSER_DIALOG(w->data) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        a->dialog = w->data;
    g_list_free(all);
    if (!a->dialog) return G_SOURCE_CONTINUE;
    a->seen = true;
    g_object_add_weak_pointer(G_OBJECT(a->dialog), &a->dialog);
  }
  auto* chooser = GTK_FILE_CHOOSER(a->dialog);
  if (!a->folder.empty()) {
    if (!a->folder_set) {
      gtk_file_chooser_set_current_folder(chooser, a->folder.c_str());
      a->folder_set = true;
      return G_SOURCE_CONTINUE;
    }
    gchar* now = gtk_file_chooser_get_current_folder(chooser);
    bool there = now && a->folder == now;
    g_free(now);
    if (!there) return G_SOURCE_CONTINUE;
  }
  gtk_dialog_response(GTK_DIALOG(a->dialog), a->response);
  return G_SOURCE_CONTINUE;
}

void _answer_dialog(int response, const std::string& folder) {
  g_timeout_add(50, _answer, new Answer{response, folder});
}

// Closes every window as the user would, on the main thread.
gboolean _close_all(gpointer) {
  GList* all = gtk_window_list_toplevels();
  for (GList* w = all; w; w = w->next) gtk_widget_destroy(GTK_WIDGET(w->data));
  g_list_free(all);
  return G_SOURCE_REMOVE;
}

TEST(WindowHost, RealWindowTakesCallsFromOtherThreadsAndEndsWithItsLastWindow) {
  auto x = Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  ::setenv("DISPLAY", x->display().c_str(), 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);  // no session bus here
  InProcessServer server;
  TempDir storage;
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port);

  WindowHost host;
  host.set_main(main_window_spec(base + "/#t=" + TOKEN()));
  std::string failure;
  std::thread driver([&] {
    // The front-end's own requests show that the page has loaded and runs scripts.
    if (!eventually([&] { return server.counts->touch > 0; })) {
      failure = "the page never called the API";
    } else {
      int before = server.counts->bye;
      host.eval_script("fetch('/api/bye', {method: 'POST', headers: {'X-Token': '" + TOKEN() +
                       "'}, body: '{}'})");
      if (!eventually([&] { return server.counts->bye > before; }))
        failure = "the evaluated script did not reach the server";
      WindowSpec further;
      further.title = "Report";
      further.url = base + "/";
      host.open_window(further);
      host.restore();
      host.show();
      host.set_on_top(true);
      host.set_on_top(false);
      // The dialogs, answered as a user would once they are up.
      auto cancelled = std::async(std::launch::async, [&] { return host.folder_dialog("Pick"); });
      _answer_dialog(GTK_RESPONSE_CANCEL, "");
      EXPECT_EQ(cancelled.get(), std::nullopt);
      auto chosen = std::async(std::launch::async, [&] { return host.folder_dialog("Pick"); });
      _answer_dialog(GTK_RESPONSE_ACCEPT, storage.path().string());
      EXPECT_EQ(chosen.get(), storage.path().string());
      auto saved = std::async(std::launch::async, [&] { return host.save_dialog("report.html"); });
      _answer_dialog(GTK_RESPONSE_ACCEPT, storage.path().string());
      EXPECT_EQ(saved.get(), (storage / "report.html").string());
    }
    g_idle_add(_close_all, nullptr);
  });
  HostSettings s;
  s.storage = storage / "webview";
  host.run(s);  // returns once the last window has closed
  driver.join();
  EXPECT_EQ(failure, "");
  EXPECT_TRUE(fs::is_directory(storage / "webview"));
  EXPECT_THROW(host.show(), Error);  // ended: calls fail at once
}
#else
TEST(WindowHost, RealWindowTakesCallsFromOtherThreadsAndEndsWithItsLastWindow) {
  GTEST_SKIP() << "built without WebKitGTK: " << *host_unavailable();
}
#endif  // QLM_HAVE_WEBKIT

}  // namespace
}  // namespace qlm::test
