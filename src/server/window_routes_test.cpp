// The window, go-to, browser, save, open and context routes against the real server and a real
// index. Where a route's work is to call the window host, the hooks record their calls: the host
// itself (GTK windows, dialogs, desktop openers) is tested with the application's window.
#include "server/window_routes.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "index_rows.h"
#include "server/views.h"
#include "server_fixture.h"
#include "util/json.h"

namespace qlm {
namespace {

using test::InProcessServer;

Json body_of(const test::HttpResponse& r) { return parse_json(r.body); }

// The window host's side of each call, as one line per call in order.
struct Desk {
  // Guards calls, which the hooks append to while serving requests and the test takes from its own
  // thread.
  std::mutex m;
  std::vector<std::string> calls;
  // Empty stands for a cancelled dialog. The lock does not cover this field, so set it between
  // requests.
  std::optional<std::string> saved_to;  // what the save dialog gives

  void record(std::string call) {
    std::lock_guard<std::mutex> g(m);
    calls.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(m);
    // Empties the log while reading it, so each take gives just the calls made since the one
    // before.
    return std::exchange(calls, {});
  }
};

// A server whose hooks record into `desk`; `app` says whether a main window exists.
std::unique_ptr<InProcessServer> desk_server(const std::shared_ptr<Desk>& desk, bool app) {
  // The hooks hold the Desk by shared pointer, so it lives as long as they do, whatever order a
  // test's variables are destroyed in.
  return std::make_unique<InProcessServer>(Connections::Limits{}, [desk, app](AppHooks& h) {
    // Fixed for the server's life; a test that needs both cases makes two servers on one Desk.
    h.has_app = [app] { return app; };
    h.open_window = [desk](const std::string& title, const std::string& url) {
      desk->record("window " + title + " " + url);
    };
    h.eval_script = [desk](const std::string& script) { desk->record("eval " + script); };
    h.bring_to_front = [desk] { desk->record("front"); };
    h.save_dialog = [desk](const std::string& suggested) {
      desk->record("save " + suggested);
      // The route really writes to this path, so tests point it into a temporary directory.
      return desk->saved_to;
    };
    h.open_file = [desk](const std::string& path, bool reveal) {
      // The flag becomes a suffix, so comparing one text checks both arguments.
      desk->record("open " + path + (reveal ? " revealed" : ""));
    };
    // Two applications for text files, and a dialog of the system's own.
    h.app_choices = [desk](const std::string& path) {
      desk->record("choices " + path);
      return AppChoices{{{"viewer.desktop", "Viewer", true}, {"editor.desktop", "Editor", false}},
                        true};
    };
    h.open_with = [desk](const std::string& path, const std::optional<std::string>& app) {
      // No application id means the system's dialog was asked for; the wording keeps that apart
      // from a real id.
      desk->record("open " + path + " with " + app.value_or("the dialog"));
    };
    h.open_browser = [desk](const std::string& url) {
      desk->record("browser " + url);
      // post_browser does not look at this result.
      return true;
    };
  });
}

// The target part of a view URL on this server, or "" when it is not one.
std::string view_target(const std::string& url, int port) {
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  return url.rfind(base + "/view/", 0) == 0 ? url.substr(base.size()) : "";
}

TEST(WindowRoutes, BrowserUrlAndSuggestedName) {
  struct Case {
    const char* path;
    const char* url;  // nullptr: no browser
  };
  // The cut is at the first "?", so neither a second one nor a "t" of the caller's own survives.
  // The prefix must match exactly, in case and from the first character.
  const Case urls[] = {
      {"/view/abc", "http://127.0.0.1:8765/view/abc?t=TOK"},
      {"/view/abc?x=1", "http://127.0.0.1:8765/view/abc?t=TOK"},
      {"/view/abc?t=other?y", "http://127.0.0.1:8765/view/abc?t=TOK"},
      {"/view/", "http://127.0.0.1:8765/view/?t=TOK"},
      {"/api/status", nullptr},
      {"/", nullptr},
      {"view/abc", nullptr},
      {"/views/abc", nullptr},
      {"/VIEW/abc", nullptr},
      {"http://elsewhere/view/abc", nullptr},
  };
  for (const auto& c : urls) {
    // Port and token are plain arguments, so fixed values do and no server is needed.
    auto url = browser_url(c.path, 8765, "TOK");
    if (c.url)
      EXPECT_EQ(url, std::optional<std::string>(c.url)) << c.path;
    else
      EXPECT_FALSE(url) << c.path << " gave " << *url;
  }
  // A name that ends in "/" has nothing after its last slash and gives an empty text.
  const std::pair<const char*, const char*> names[] = {
      {"results.html", "results.html"},
      {"reports/2024/r.html", "r.html"},
      {"/abs/x.html", "x.html"},
      {"folder/", ""},
  };
  for (const auto& [name, last] : names) EXPECT_EQ(last_component(name), last) << name;
}

TEST(WindowRoutes, WindowWithoutMainWindowAnswersTheViewUrl) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, false);
  auto r = s->post("/api/window", R"({"title": "Report", "html": "<h1>Caf\u00e9</h1>"})");
  ASSERT_EQ(r.status, 200) << r.body;
  Json j = body_of(r);
  // Exactly "ok" and "url": the "app" field belongs to the answer given when there is a main
  // window.
  ASSERT_EQ(j.size(), 2u) << r.body;
  EXPECT_EQ(j["ok"], true);
  std::string target = view_target(j["url"], s->port);
  ASSERT_NE(target, "") << r.body;
  // "/view/" is 6 characters long, so the id runs from position 6 up to the "?".
  const std::string id = target.substr(6, target.find('?') - 6);
  EXPECT_EQ(id.size(), 11u);
  EXPECT_EQ(target, "/view/" + id + "?t=" + TOKEN());
  // The server runs in this process, so the test can look into the same registry the route filled.
  EXPECT_EQ(VIEWS().get(id)->title, "Report");

  // The URL alone, token included, opens the page.
  auto page = test::http(s->port, "GET", target);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page->body, "<h1>Caf\xc3\xa9</h1>");
  // has_app is asked but not recorded, so an empty log means that no desktop action was started.
  EXPECT_TRUE(desk->take().empty());

  // Defaults, and fields of the wrong kind.
  j = body_of(s->post("/api/window", ""));
  // Takes the 11 characters after "/view/", the length that 8 random bytes encode to.
  auto view = VIEWS().get(view_target(j["url"], s->port).substr(6, 11));
  ASSERT_TRUE(view) << j.dump();
  EXPECT_EQ(view->title, "Tobrin-Quillmere");
  EXPECT_EQ(view->html, "");
  // The last body is valid JSON but not an object, and must fail with the same kind of error as a
  // field of the wrong type.
  for (const char* bad : {R"({"html": 5})", R"({"title": ["x"]})", "[1]"}) {
    auto e = s->post("/api/window", bad);
    EXPECT_EQ(e.status, 500) << bad;
    // Compares just the kind at the start, which leaves the rest of the message free to change.
    EXPECT_EQ(body_of(e)["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << e.body;
  }
}

TEST(WindowRoutes, WindowWithMainWindowOpensTheViewThere) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, true);
  // An exact text comparison, so the order of the keys and the spacing of the answer are fixed
  // too.
  EXPECT_EQ(s->post("/api/window", R"({"title": "Hits", "html": "<p>x"})").body,
            R"({"ok": true, "app": true})");
  auto calls = desk->take();
  // Stops the test here on a wrong count, as calls[0] is read next.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].rfind("window Hits http://", 0), 0u) << calls[0];
  // Cuts "window Hits " off the recorded line, which leaves the URL alone.
  std::string target = view_target(calls[0].substr(std::string("window Hits ").size()), s->port);
  ASSERT_NE(target, "") << calls[0];
  // The URL handed to the window carries its own token, so a plain request for it gets the page.
  EXPECT_EQ(s->get(target).body, "<p>x");
}

TEST(WindowRoutes, GotoRunsTheScriptFromIntegersThenRaises) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, true);
  struct Case {
    const char* body;
    const char* script;  // nullptr: fails with `error`
    const char* error;
  };
  // Integers may come as numeric text, even with spaces around it, and fractions are cut toward
  // zero: 4.9 gives 4 and -1.5 gives -1. A missing loc or nth is 0, but a null one is an error,
  // unlike the text fields, where null means the default. The text "3); alert(1" would end the
  // call early if it were pasted into the script, so it must fail as a non-integer.
  const Case cases[] = {
      {R"({"id": 3, "loc": 7, "nth": 2})", "QLM.openHit(3, 7, 2)", nullptr},
      {R"({"id": "12"})", "QLM.openHit(12, 0, 0)", nullptr},
      {R"({"id": 4.9, "loc": -1.5, "nth": " 2 "})", "QLM.openHit(4, -1, 2)", nullptr},
      {"{}", nullptr, "KeyError: "},
      {"", nullptr, "KeyError: "},
      {R"({"id": "3); alert(1"})", nullptr, "ValueError: "},
      {R"({"id": 1, "nth": "x"})", nullptr, "ValueError: "},
      {R"({"id": 1, "loc": null})", nullptr, "TypeError: "},
      {"[1]", nullptr, "TypeError: "},
  };
  for (const auto& c : cases) {
    auto r = s->post("/api/goto", c.body);
    if (c.script) {
      EXPECT_EQ(r.body, R"({"ok": true})") << c.body;
      // The order matters: the script runs first, then the window is raised.
      EXPECT_EQ(desk->take(), (std::vector<std::string>{std::string("eval ") + c.script, "front"}))
          << c.body;
    } else {
      EXPECT_EQ(r.status, 500) << c.body;
      EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind(c.error, 0), 0u) << r.body;
      // A rejected request must leave the window alone, not even raise it.
      EXPECT_TRUE(desk->take().empty()) << c.body;
    }
  }
}

TEST(WindowRoutes, BrowserOpensViewPathsOnly) {
  auto desk = std::make_shared<Desk>();
  // Made without a main window, since this route does not depend on one.
  auto s = desk_server(desk, false);
  const std::string base = "http://127.0.0.1:" + std::to_string(s->port);
  // The first case expects the caller's query replaced by the token; TOKEN() gives the server's
  // own value because both share one process.
  const std::pair<const char*, std::vector<std::string>> cases[] = {
      {R"({"path": "/view/abc?x=1"})", {"browser " + base + "/view/abc?t=" + TOKEN()}},
      {R"({"path": "/api/status"})", {}},
      {"{}", {}},
      {R"({"path": 5})", {}},
  };
  for (const auto& [body, calls] : cases) {
    EXPECT_EQ(s->post("/api/browser", body).body, R"({"ok": true})") << body;
    EXPECT_EQ(desk->take(), calls) << body;
  }
  // A path of the wrong kind is ignored, but a body that is not an object is an error.
  EXPECT_EQ(s->post("/api/browser", "[]").status, 500);
}

TEST(WindowRoutes, SavefileWritesTheChosenFile) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, true);
  test::TempDir dir;
  const std::string out = (dir / "saved.html").string();
  // The dialog hook reads this at each request, so later steps change its answer just by setting
  // it again.
  desk->saved_to = out;

  auto r = s->post("/api/savefile",
                   R"({"name": "reports/2024/r.html", "content": "na\u00efve \u2713\nline\n"})");
  // Built with to_json because the path may hold characters that JSON has to escape.
  EXPECT_EQ(r.body, to_json(Json{{"ok", true}, {"path", out}}));
  EXPECT_EQ(test::read_file(out), "na\xc3\xafve \xe2\x9c\x93\nline\n");
  // Of "reports/2024/r.html" the dialog is offered the last part only.
  EXPECT_EQ(desk->take(), std::vector<std::string>{"save r.html"});

  // Defaults: the suggested name, and an empty content that replaces what was there.
  EXPECT_EQ(s->post("/api/savefile", "{}").status, 200);
  // The file held text from the request before, so this shows that it is cut to nothing and not
  // left alone.
  EXPECT_EQ(test::read_file(out), "");
  EXPECT_EQ(desk->take(), std::vector<std::string>{"save results.html"});

  desk->saved_to = std::nullopt;
  // No "app" field here, which lets the page tell a cancelled dialog from a missing main window.
  EXPECT_EQ(s->post("/api/savefile", R"({"content": "x"})").body, R"({"ok": false})");

  // The directory "missing" is not created, and opening a file for writing does not create it, so
  // the write fails.
  const std::string nowhere = (dir / "missing" / "r.html").string();
  desk->saved_to = nowhere;
  r = s->post("/api/savefile", R"({"content": "x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"], "OSError: Cannot write file: " + nowhere);
  // The dialog would still answer the unwritable path; getting a TypeError and not an OSError
  // shows that the fields are checked first.
  r = s->post("/api/savefile", R"({"content": {"a": 1}})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << r.body;

  // Without a main window nothing is asked or read.
  auto bare = desk_server(desk, false);
  // Drops the dialog calls left by the cancelled and the failed save, so the check below sees
  // those of the new server alone.
  desk->take();
  // A body that is an array would fail if any field were read from it, so this answer shows that
  // it was not.
  EXPECT_EQ(bare->post("/api/savefile", "[1]").body, R"({"ok": false, "app": false})");
  EXPECT_TRUE(desk->take().empty());
}

TEST(WindowRoutes, OpenGivesIndexedFilesStillOnDiskToTheOpener) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, false);
  test::TempDir root;
  test::write_file(root / "sub/here.txt", "here");
  long long rid = test::add_root_row(*s->index, root.path().string());
  long long here = test::add_file_rows(*s->index, rid, {"sub/here.txt", {{0, "here"}}});
  // Just a row in the index, with no file written for it: the case of a file deleted since it was
  // indexed.
  long long gone = test::add_file_rows(*s->index, rid, {"gone.txt", {{0, "gone"}}});
  const std::string path = (root / "sub/here.txt").string();

  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body, or the start of the error text for a 500
    std::vector<std::string> calls;
  };
  const std::string not_found = R"({"error": "File not found"})";
  // The id may be numeric text, and reveal follows truthiness: 1 is true and "" is false. A file
  // gone from disk and an id not in the index give the same 404.
  const Case cases[] = {
      {to_json(Json{{"id", here}}), 200, R"({"ok": true})", {"open " + path}},
      {to_json(Json{{"id", std::to_string(here)}, {"reveal", 1}}),
       200,
       R"({"ok": true})",
       {"open " + path + " revealed"}},
      {to_json(Json{{"id", here}, {"reveal", ""}}), 200, R"({"ok": true})", {"open " + path}},
      {to_json(Json{{"id", gone}}), 404, not_found, {}},
      {R"({"id": 99999})", 404, not_found, {}},
      {"{}", 500, "KeyError: ", {}},
      {R"({"id": "one"})", 500, "ValueError: ", {}},
  };
  for (const auto& c : cases) {
    auto r = s->post("/api/open", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // Errors are matched by kind, other answers by their whole text.
    if (c.status == 500)
      EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind(c.answer, 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.answer) << c.body;
    // For each 404 and 500 the expected list is empty: the opener must not be called.
    EXPECT_EQ(desk->take(), c.calls) << c.body;
  }

  // An application without a file opener cannot open anything: a failure, not a success.
  InProcessServer plain;
  // This server has an index of its own, so the root and the file are added again; the file on
  // disk is the same one.
  long long prid = test::add_root_row(*plain.index, root.path().string());
  long long pid = test::add_file_rows(*plain.index, prid, {"sub/here.txt", {{0, "here"}}});
  auto r = plain.post("/api/open", to_json(Json{{"id", pid}}));
  EXPECT_EQ(r.status, 500);
  // The file is indexed and on disk, so the failure comes from the unset open_file hook and not
  // from the look-up.
  EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("OSError: ", 0), 0u) << r.body;
}

TEST(WindowRoutes, OpenWithStartsOnlyWhatTheDesktopOffersForTheFile) {
  auto desk = std::make_shared<Desk>();
  auto s = desk_server(desk, false);
  test::TempDir root;
  test::write_file(root / "here.txt", "here");
  long long rid = test::add_root_row(*s->index, root.path().string());
  long long here = test::add_file_rows(*s->index, rid, {"here.txt", {{0, "here"}}});
  // Indexed but not written to disk, so both routes must treat it as not found.
  long long gone = test::add_file_rows(*s->index, rid, {"gone.txt", {{0, "gone"}}});
  const std::string path = (root / "here.txt").string();

  auto list = s->get("/api/apps?id=" + std::to_string(here));
  EXPECT_EQ(list.body,
            R"({"apps": [{"id": "viewer.desktop", "name": "Viewer", "default": true}, )"
            R"({"id": "editor.desktop", "name": "Editor", "default": false}], "chooser": true})");
  // Listing asks for the choices and opens nothing.
  EXPECT_EQ(desk->take(), std::vector<std::string>{"choices " + path});

  struct Case {
    std::string body;
    int status;
    std::string answer;  // exact body, or the start of the error text for a 500
    std::vector<std::string> calls;
  };
  const std::string no_file = R"({"error": "File not found"})";
  const std::string no_app = R"({"error": "Application not found"})";
  const std::string choices = "choices " + path;
  // An accepted request leaves two calls, the choices and then the opening. A missing app is read
  // as "" and refused like an explicit "". The file that is gone, the app that is a number and the
  // missing id all fail before the choices are asked for, so they leave no call.
  const Case cases[] = {
      {to_json(Json{{"id", here}, {"app", "editor.desktop"}}),
       200,
       R"({"ok": true})",
       {choices, "open " + path + " with editor.desktop"}},
      {to_json(Json{{"id", here}, {"chooser", true}}),
       200,
       R"({"ok": true})",
       {choices, "open " + path + " with the dialog"}},
      // Never a program the desktop does not offer for this file.
      {to_json(Json{{"id", here}, {"app", "/usr/bin/xterm"}}), 404, no_app, {choices}},
      {to_json(Json{{"id", here}, {"app", ""}}), 404, no_app, {choices}},
      {to_json(Json{{"id", here}}), 404, no_app, {choices}},
      {to_json(Json{{"id", gone}, {"app", "viewer.desktop"}}), 404, no_file, {}},
      {to_json(Json{{"id", here}, {"app", 3}}), 500, "TypeError: ", {}},
      {to_json(Json{{"app", "viewer.desktop"}}), 500, "KeyError: ", {}},
  };
  for (const auto& c : cases) {
    auto r = s->post("/api/openwith", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (c.status == 500)
      EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind(c.answer, 0), 0u) << r.body;
    else
      EXPECT_EQ(r.body, c.answer) << c.body;
    // Shows how far the route got: "choices" alone means it was refused after comparing with the
    // offer, an empty list that it stopped earlier.
    EXPECT_EQ(desk->take(), c.calls) << c.body;
  }
  EXPECT_EQ(s->get("/api/apps?id=" + std::to_string(gone)).body, no_file);

  // Without the desktop's hooks nothing is offered, and nothing can be opened.
  InProcessServer plain;
  // The new server has its own index, so the file needs a row there before it can be found.
  long long prid = test::add_root_row(*plain.index, root.path().string());
  long long pid = test::add_file_rows(*plain.index, prid, {"here.txt", {{0, "here"}}});
  EXPECT_EQ(plain.get("/api/apps?id=" + std::to_string(pid)).body,
            R"({"apps": [], "chooser": false})");
  // The offer is checked before the open_with hook, so this is a 404 and not the 500 for a missing
  // opener.
  EXPECT_EQ(plain.post("/api/openwith", to_json(Json{{"id", pid}, {"chooser", true}})).body,
            no_app);
}

TEST(WindowRoutes, ContextPassesItsParametersToTheListing) {
  InProcessServer s;
  test::TempDir root;
  long long rid = test::add_root_row(*s.index, root.path().string());
  // A second root without any files, used below to show that the root parameter narrows the
  // search.
  long long other = test::add_root_row(*s.index, (root / "other").string());
  long long id = test::add_file_rows(
      *s.index, rid, {"notes.txt", {{0, "one two river three four"}, {5, "the riverbank"}}});

  // One word of context on each side: "one two river three four" gives "two", "river" and "three".
  // Since "one" and "four" are left out, more_before and more_after are both true.
  Json j = body_of(s.get("/api/context?q=river&words=1"));
  ASSERT_EQ(j["files"].size(), 1u) << j.dump();
  EXPECT_EQ(j["total"], 2);
  EXPECT_EQ(j["files"][0]["id"], id);
  EXPECT_EQ(to_json(j["files"][0]["hits"][0]),
            R"({"loc": 0, "pre": "two", "hit": "river", "post": "three", "more_before": true, )"
            R"("more_after": true})");
  EXPECT_EQ(j["files"][0]["hits"][1]["hit"], "riverbank");  // words that begin with the term

  struct Case {
    std::string target;
    int files;  // -1: no "total" at all
    int total;
  };
  // With prefix=0 "riverbank" no longer counts, which leaves one hit of the two. The empty entry
  // in "pdf,,text" is skipped. A query of just "-river" and no query at all both answer without a
  // total.
  const Case cases[] = {
      {"/api/context?q=river", 1, 2},
      {"/api/context?q=river&prefix=0", 1, 1},
      {"/api/context?q=river&types=pdf,,text", 1, 2},
      {"/api/context?q=river&types=pdf", 0, 0},
      {"/api/context?q=river&root=" + std::to_string(rid), 1, 2},
      {"/api/context?q=river&root=" + std::to_string(other), 0, 0},
      {"/api/context?q=-river", -1, 0},
      {"/api/context", -1, 0},
  };
  for (const auto& c : cases) {
    Json a = body_of(s.get(c.target));
    // Turns the marker -1 into 0, as those answers must list no files either.
    EXPECT_EQ(a["files"].size(), static_cast<size_t>(std::max(c.files, 0))) << c.target;
    if (c.files < 0)
      EXPECT_FALSE(a.contains("total")) << c.target;
    else
      EXPECT_EQ(a["total"], c.total) << c.target;
  }
  // The default of 20 words takes the whole segment.
  EXPECT_EQ(body_of(s.get("/api/context?q=river"))["files"][0]["hits"][0]["pre"], "one two");

  // A fraction in the query is an error, whereas the go-to route cuts a fractional number in its
  // JSON body to an integer.
  for (const char* bad : {"/api/context?q=river&words=many", "/api/context?q=river&root=1.5"}) {
    auto r = s.get(bad);
    EXPECT_EQ(r.status, 500) << bad;
    EXPECT_EQ(body_of(r)["error"].get<std::string>().rfind("ValueError: ", 0), 0u) << r.body;
  }
}

}  // namespace
}  // namespace qlm
