// The application in its native window on a virtual display: the page loads and is drawn (a
// screenshot is kept under the build folder), the show route raises the window, and closing it
// ends the process with status 0 and removes running.json. Without a display, or with --browser,
// the front-end goes to the browser; a host that cannot start fails the calls waiting for it and
// leaves the numeric locale "C".
#include "app/window.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <clocale>
#include <cstdio>
#include <future>

#include "app/window_host.h"
#include "app_process.h"
#include "extract/doc.h"
#include "extract/readers.h"
#include "http_client.h"
#include "util/error.h"
#include "xvfb.h"

#ifdef QLM_HAVE_X11
#include <X11/Xlib.h>
#endif
#ifdef QLM_HAVE_XTEST
#include <X11/extensions/XTest.h>
#endif

namespace qlm::test {
namespace {

#if defined(QLM_HAVE_WEBKIT) && defined(QLM_HAVE_X11)
// A client connection to the virtual display, acting as a window manager would.
class XClient {
 public:
  explicit XClient(const std::string& display) : d_(XOpenDisplay(display.c_str())) {}
  ~XClient() {
    if (d_) XCloseDisplay(d_);
  }
  bool ok() const { return d_ != nullptr; }

  // Top-level windows from bottom to top, with their names ("" for none).
  std::vector<std::pair<Window, std::string>> stack() {
    std::vector<std::pair<Window, std::string>> out;
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    XSync(d_, False);
    if (!XQueryTree(d_, DefaultRootWindow(d_), &root, &parent, &kids, &n)) return out;
    for (unsigned i = 0; i < n; ++i) {
      char* name = nullptr;
      XFetchName(d_, kids[i], &name);
      out.emplace_back(kids[i], name ? name : "");
      if (name) XFree(name);
    }
    if (kids) XFree(kids);
    return out;
  }
  // Position of the topmost window called `name` in the stack, -1 when there is none.
  int level(const std::string& name) {
    auto s = stack();
    for (int i = static_cast<int>(s.size()) - 1; i >= 0; --i)
      if (s[i].second == name) return i;
    return -1;
  }
  Window find(const std::string& name) {
    for (auto& [w, n] : stack())
      if (n == name) return w;
    return 0;
  }
  // A plain window over the whole screen, on top.
  void cover(const std::string& name) {
    Window w = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1600, 1000, 0, 0, 0);
    XStoreName(d_, w, name.c_str());
    XMapRaised(d_, w);
    XSync(d_, False);
  }
#ifdef QLM_HAVE_XTEST
  // Presses and releases each key (X key names: "h", "Down", "Return") as a keyboard would; the
  // window under the pointer has the keyboard while no window manager runs.
  void keys(const std::vector<std::string>& names) {
    for (const auto& name : names) {
      KeyCode code = XKeysymToKeycode(d_, XStringToKeysym(name.c_str()));
      XTestFakeKeyEvent(d_, code, True, CurrentTime);
      XTestFakeKeyEvent(d_, code, False, CurrentTime);
      XSync(d_, False);
    }
  }
#endif
  // What a window manager sends when the user clicks the close button.
  void close(Window w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    XSendEvent(d_, w, False, NoEventMask, &e);
    XSync(d_, False);
  }

 private:
  Display* d_;
};

TEST(Window, ShowsTheFrontEndRaisesOnShowAndEndsWhenClosed) {
  auto x = Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  TempDir data;
  // A German locale: its decimal comma must not reach the process's number handling.
  AppProcess app(data.path(), {"--port", std::to_string(some_free_port())},
                 {{"DISPLAY", x->display()},
                  {"QLM_DEBUG", "1"},
                  {"LC_ALL", "de_DE.UTF-8"},
                  {"GSETTINGS_BACKEND", "memory"}});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  // The page's script asks for the status once it has loaded.
  ASSERT_TRUE(eventually([&] { return app.log().find("GET /api/status") != std::string::npos; }))
      << app.log();
  EXPECT_NE(app.log().find("\nUI: native window\n"), std::string::npos) << app.log();
  EXPECT_EQ(app.log().find("UI: browser"), std::string::npos) << app.log();

  // The window's content, kept for a look by eye; the page's background shows where it is drawn.
  const fs::path shots = fs::path(QLM_BUILD_DIR) / "artifacts";
  fs::create_directories(shots);
  const fs::path shot = shots / "window.png";
  std::map<std::string, std::string> on_display{{"DISPLAY", x->display()}};
  // The background may be painted before the text and controls: wait for both.
  auto colour_count = [&] {
    return std::atoi(
        run_program({"/usr/bin/identify", "-format", "%k", shot.string()}, {}, 60).out.c_str());
  };
  bool drawn = eventually([&] {
    run_program({"/usr/bin/import", "-window", "root", shot.string()}, on_display, 60);
    return run_program(
               {"/usr/bin/convert", shot.string(), "-format", "%[pixel:p{700,600}]", "info:"}, {},
               60)
                   .out == "srgb(244,245,247)" &&
           colour_count() > 50;
  });
  EXPECT_TRUE(drawn) << "see " << shot;
  EXPECT_GT(colour_count(), 50) << "the page's text and controls are missing";

  XClient xc(x->display());
  ASSERT_TRUE(xc.ok());
  ASSERT_NE(xc.find("Tobrin-Quillmere"), 0u);
  xc.cover("cover");
  ASSERT_GT(xc.level("cover"), xc.level("Tobrin-Quillmere"));
  auto shown = http(app.port(), "POST", "/api/show", {{"X-Token", app.token()}}, "{}");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->body, R"({"ok": true})");
  EXPECT_TRUE(eventually([&] { return xc.level("Tobrin-Quillmere") > xc.level("cover"); }));

  auto status = http(app.port(), "GET", "/api/status", {{"X-Token", app.token()}});
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_NO_THROW(parse_json(status->body)) << status->body;

  xc.close(xc.find("Tobrin-Quillmere"));
  EXPECT_EQ(app.wait_exit(30), 0);
  EXPECT_FALSE(fs::exists(app.instance_file()));
}

// The search-and-preview flow in the window: a folder is indexed, a query typed on the keyboard
// opens its first result, the application moves the window to a hit (QLM.openHit), and the page
// asks for the preview, the page image and its words, and draws them.
TEST(Window, OpensAHitWithItsPageImageAndTextLayer) {
  auto x = Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  TempDir data;
  const fs::path docs = data.path() / "docs";
  fs::create_directories(docs);
  fs::copy_file(source_dir() / "tests/fixtures/paged/text.pdf", docs / "text.pdf");
  AppProcess app(data.path(), {"--port", std::to_string(some_free_port())},
                 {{"DISPLAY", x->display()}, {"QLM_DEBUG", "1"}, {"GSETTINGS_BACKEND", "memory"}});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  ASSERT_TRUE(eventually([&] { return app.log().find("GET /api/status") != std::string::npos; }))
      << app.log();
  const std::vector<std::pair<std::string, std::string>> auth{{"X-Token", app.token()}};
  auto added =
      http(app.port(), "POST", "/api/roots/add", auth, Json{{"path", docs.string()}}.dump());
  ASSERT_TRUE(added && added->status == 200);
  long long id = 0;
  ASSERT_TRUE(eventually([&] {
    auto r = http(app.port(), "GET", "/api/search?q=heading", auth);
    if (!r || r->status != 200) return false;
    Json j = parse_json(r->body);
    if (j["results"].empty()) return false;
    id = j["results"][0]["id"].get<long long>();
    return true;
  }));

#ifdef QLM_HAVE_XTEST
  // Typed into the window: the query, Down and Enter open the first result for it.
  XClient xc(x->display());
  ASSERT_TRUE(xc.ok());
  xc.keys({"h", "e", "a", "d", "i", "n", "g", "Down", "Return"});
  EXPECT_TRUE(eventually([&] {
    const std::string log = app.log();
    return log.find("GET /api/search?q=heading&") != std::string::npos &&
           log.find("GET /api/preview?id=" + std::to_string(id) + "&q=heading") !=
               std::string::npos;
  })) << app.log();
  xc.keys({"Escape"});
#endif
  // The application moves the window to a hit.
  auto moved =
      http(app.port(), "POST", "/api/goto", auth, Json{{"id", id}, {"loc", 0}, {"nth", 0}}.dump());
  ASSERT_TRUE(moved && moved->status == 200);
  const std::string asked = "?id=" + std::to_string(id);
  for (const std::string route : {"GET /api/preview", "GET /api/render", "GET /api/words"}) {
    EXPECT_TRUE(eventually([&] { return app.log().find(route + asked) != std::string::npos; }))
        << route << "\n"
        << app.log();
  }

  const fs::path shots = fs::path(QLM_BUILD_DIR) / "artifacts";
  fs::create_directories(shots);
  const fs::path shot = shots / "window-preview.png";
  std::map<std::string, std::string> on_display{{"DISPLAY", x->display()}};
  // The page image drawn in the preview: the line of text at the top of the fixture's first page
  // ("Upper heading opens the page."), where the pane is blank while it loads.
  bool drawn = eventually([&] {
    run_program({"/usr/bin/import", "-window", "root", shot.string()}, on_display, 60);
    auto dark = run_program({"/usr/bin/convert", shot.string(), "-crop", "450x100+700+410",
                             "-format", "%[fx:minima.intensity]", "info:"},
                            {}, 60);
    return !dark.out.empty() && std::atof(dark.out.c_str()) < 0.4;
  });
  EXPECT_TRUE(drawn) << "see " << shot;
}
#else
TEST(Window, ShowsTheFrontEndRaisesOnShowAndEndsWhenClosed) {
  GTEST_SKIP() << "built without WebKitGTK or Xlib";
}
#endif

TEST(Window, WithoutADisplayCallsFailInsteadOfWaitingAndNumbersStayC) {
  WindowHost host;
  EXPECT_THROW(host.show(), Error);  // no main window planned
  host.set_main(main_window_spec("http://127.0.0.1:1/"));
  // A call made before the loop runs waits for it; the loop never comes, so the call fails.
  auto waiting = std::async(std::launch::async, [&] { host.restore(); });

  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  ::setenv("LC_ALL", "de_DE.UTF-8", 1);
  try {
    host.run(HostSettings{});
    FAIL() << "ran without a display";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    if (!host_unavailable()) {
      EXPECT_EQ(std::string(e.what()), "cannot open display");
    }
  }
  EXPECT_THROW(waiting.get(), Error);
  EXPECT_THROW(host.eval_script("1"), Error);

  if (host_unavailable()) GTEST_SKIP() << "built without WebKitGTK: GTK's locale is not set";
  // GTK read the environment for characters, but the decimal point stays a point.
  ASSERT_STREQ(std::setlocale(LC_CTYPE, nullptr), "de_DE.UTF-8")
      << "the de_DE.UTF-8 locale is not installed (scripts/deps.sh --test makes it)";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.6g", 1234.5);
  EXPECT_STREQ(buf, "1234.5");
  EXPECT_EQ(std::strtod("2.5", nullptr), 2.5);
  EXPECT_STREQ(std::setlocale(LC_NUMERIC, nullptr), "C");
  // A sheet read in this process (as its preview is) keeps its numbers as the file has them.
  Doc sheet = ext_xlsx(source_dir() / "tests/fixtures/ooxml/book.xlsx");
  ASSERT_FALSE(sheet.blocks.empty());
  EXPECT_NE(sheet.blocks[0].text.find("\t10.5\t0.333333\t"), std::string::npos)
      << sheet.blocks[0].text;
}

TEST(Window, BrowserWhenNoWindowCanBeShownOrTheBrowserIsAskedFor) {
  TempDir bin;
  const fs::path calls = bin / "calls.txt";
  write_file(bin / "xdg-open", "#!/bin/sh\necho \"$1\" >> '" + calls.string() + "'\n");
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const std::string no_host =
      host_unavailable()
          ? "UI: browser (the web-view host is not available: " + *host_unavailable() + " )\n"
          : "UI: native window\nUI: browser (native window failed: cannot open "
            "display )\n";
  struct Case {
    std::vector<std::string> args;
    std::string lines;  // what the log shows after the index line
  };
  const Case cases[] = {
      {{}, no_host + "Close this window (or press Ctrl+C) to quit.\n"},
      {{"--browser"}, "Close this window (or press Ctrl+C) to quit.\n"},
  };
  for (const auto& c : cases) {
    TempDir data;
    fs::remove(calls);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--port", std::to_string(some_free_port())});
    AppProcess app(data.path(), args,
                   {{"PATH", bin.path().string() + ":/usr/bin:/bin"},
                    {"DISPLAY", ""},
                    {"WAYLAND_DISPLAY", ""}});
    ASSERT_TRUE(app.wait_serving()) << app.log();
    EXPECT_TRUE(eventually([&] { return fs::exists(calls); })) << app.log();
    // The failure's trace goes to standard error, which is the same log; the lines stay in order.
    std::string log = app.log();
    size_t index = log.find("\nIndex: ");
    ASSERT_NE(index, std::string::npos) << log;
    std::string after = log.substr(log.find('\n', index + 1) + 1);
    size_t trace = after.find("Native window failed: RuntimeError: cannot open display\n");
    if (trace != std::string::npos) after.erase(trace, after.find('\n', trace) + 1 - trace);
    EXPECT_EQ(after, c.lines) << (c.args.empty() ? "default start" : c.args[0]);
    app.signal(SIGINT);
    EXPECT_EQ(app.wait_exit(15), 0);
    EXPECT_FALSE(fs::exists(app.instance_file()));
  }
}

}  // namespace
}  // namespace qlm::test
