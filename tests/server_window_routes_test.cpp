// The real binary without a native window: report views and their URLs, the browser hand-off of a
// view, the window routes' answers without a window, and the context and open routes on a folder
// indexed by the real workers.
#include <gtest/gtest.h>

#include "app_process.h"
#include "fake_opener.h"
#include "http_client.h"
#include "running_app.h"

namespace qlm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

using Running = RunningApp;

TEST(AppWindowRoutes, ViewUrlServesTheReportUntilThirtyNewerViews) {
  Running r;
  const std::string base = "http://127.0.0.1:" + std::to_string(r.port());
  auto register_view = [&](const std::string& html) {
    Json j = parse_json(r.post("/api/window", to_json(Json{{"title", "T"}, {"html", html}})).body);
    EXPECT_EQ(j["ok"], true);
    std::string url = j.value("url", "");
    EXPECT_EQ(url.rfind(base + "/view/", 0), 0u) << url;
    EXPECT_EQ(url.substr(url.size() - 25), "?t=" + r.app->token()) << url;
    return url.substr(base.size());
  };
  // The URL is all a browser needs: no token header.
  auto page = [&](const std::string& target) { return *http(r.port(), "GET", target); };

  const std::string first = register_view("<h1>Report \xe2\x9c\x93</h1>");
  EXPECT_EQ(page(first).body, "<h1>Report \xe2\x9c\x93</h1>");
  EXPECT_EQ(page(first).header("Content-Type"), "text/html; charset=utf-8");
  for (int i = 1; i < 30; ++i) register_view("<p>" + std::to_string(i));
  EXPECT_EQ(page(first).status, 200);  // 29 newer views
  const std::string last = register_view("<p>30");
  auto gone = page(first);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "gone");
  EXPECT_EQ(page(last).body, "<p>30");
  // Without the token the page is refused.
  EXPECT_EQ(page(last.substr(0, last.find('?'))).status, 403);
}

TEST(AppWindowRoutes, WithoutAWindowGotoAndSavefileDoNothing) {
  Running r;
  for (const char* body : {"", "{}", "[1]", R"({"id": "x"})"})
    EXPECT_EQ(r.post("/api/goto", body).body, R"({"ok": true})") << body;
  EXPECT_EQ(r.post("/api/savefile", R"({"name": "a/b.html", "content": "x"})").body,
            R"({"ok": false, "app": false})");
  EXPECT_EQ(parse_json(r.post("/api/window", "{}").body).contains("app"), false);
}

TEST(AppWindowRoutes, BrowserOpensOnlyViewsWithTheTokenOutOfTheCommandLine) {
  FakeOpener opener;
  Running r(opener.env());
  for (const char* body : {R"({"path": "/api/status"})", "{}", R"({"path": "view/x"})"})
    EXPECT_EQ(r.post("/api/browser", body).body, R"({"ok": true})") << body;
  EXPECT_EQ(r.post("/api/browser", R"({"path": "/view/abc?x=1"})").body, R"({"ok": true})");

  const fs::path launch = r.data / "launch.html";
  ASSERT_TRUE(eventually([&] { return fs::exists(opener.calls); }));
  // Only the view was opened, through the owner-only launch page.
  EXPECT_TRUE(eventually([&] { return read_file(opener.calls) == launch.string() + "\n"; }))
      << read_file(opener.calls);
  const std::string want =
      "http://127.0.0.1:" + std::to_string(r.port()) + "/view/abc?t=" + r.app->token();
  EXPECT_NE(read_file(launch).find("location.replace(\"" + want + "\")"), std::string::npos)
      << read_file(launch);
}

TEST(AppWindowRoutes, ContextAndOpenOnAnIndexedFolder) {
  Running r;
  TempDir docs;
  write_file(docs / "animals.txt", "The quick brown fox jumps over the lazy dog\n");
  write_file(docs / "fox.txt", "nothing to see\n");
  write_file(docs / "other.txt", "no such animal\n");
  ASSERT_EQ(r.post("/api/roots/add", to_json(Json{{"path", docs.path().string()}})).body,
            R"({"ok": true})");
  ASSERT_TRUE(r.wait_indexed());

  Json j = parse_json(r.get("/api/context?q=fox&words=2").body);
  EXPECT_EQ(j["query"], "fox");
  EXPECT_EQ(j["total"], 1);
  ASSERT_EQ(j["files"].size(), 2u) << j.dump();
  Json animals, named;
  for (const auto& f : j["files"]) (f["name"] == "fox.txt" ? named : animals) = f;
  std::vector<std::string> keys;
  for (auto it = animals.begin(); it != animals.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "name", "path", "type", "kind", "hits", "name_match"}));
  EXPECT_EQ(animals["path"], (docs / "animals.txt").string());
  ASSERT_EQ(animals["hits"].size(), 1u) << animals.dump();
  Json hit = animals["hits"][0];
  EXPECT_EQ(hit["pre"], "quick brown");
  EXPECT_EQ(hit["hit"], "fox");
  EXPECT_EQ(hit["post"], "jumps over");
  EXPECT_EQ(hit["more_before"], true);
  EXPECT_EQ(hit["more_after"], true);
  EXPECT_EQ(animals["name_match"], false);
  // Found by its name alone: listed, without hits.
  EXPECT_EQ(named["hits"], Json::array());
  EXPECT_EQ(named["name_match"], true);

  auto bad = r.get("/api/context?q=fox&words=two");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(parse_json(bad.body)["error"].get<std::string>().rfind("ValueError: ", 0), 0u);

  // A file deleted after indexing is not opened, and neither is an id the index never had.
  fs::remove(docs / "animals.txt");
  const std::string not_found = R"({"error": "File not found"})";
  auto gone = r.post("/api/open", to_json(Json{{"id", animals["id"]}}));
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, not_found);
  EXPECT_EQ(r.post("/api/open", R"({"id": 424242, "reveal": true})").body, not_found);
  EXPECT_EQ(r.post("/api/open", "{}").status, 500);
  // The server goes on.
  EXPECT_EQ(r.get("/api/ping").status, 200);
}

// A desktop of its own for the application: XDG folders with a viewer for text files (the default
// there, a script that records its arguments), one that needs a terminal, and one for images only.
struct FakeDesktop {
  TempDir home;
  fs::path calls = home / "calls";
  FakeDesktop() {
    const fs::path viewer = home / "viewer";
    // Each argument followed by a NUL byte, then renamed, so the test never reads half.
    write_file(viewer, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" +
                           calls.string() + ".tmp'\nmv '" + calls.string() + ".tmp' '" +
                           calls.string() + "'\n");
    fs::permissions(viewer, fs::perms::owner_all);
    const fs::path apps = home / "data" / "applications";
    fs::create_directories(apps);
    auto entry = [&](const std::string& id, const std::string& name, const std::string& mime,
                     const std::string& extra) {
      write_file(apps / id, "[Desktop Entry]\nType=Application\nName=" + name +
                                "\nExec=" + viewer.string() + " --from-test %f\nMimeType=" + mime +
                                ";\n" + extra);
    };
    entry("qlm-test-viewer.desktop", "Test Viewer", "text/plain", "");
    entry("qlm-test-terminal.desktop", "Test Terminal Editor", "text/plain", "Terminal=true\n");
    entry("qlm-test-images.desktop", "Test Images", "image/png", "");
    // The index of types to applications that update-desktop-database keeps, which GIO reads.
    write_file(apps / "mimeinfo.cache",
               "[MIME Cache]\ntext/plain=qlm-test-viewer.desktop;qlm-test-terminal.desktop;\n"
               "image/png=qlm-test-images.desktop;\n");
    fs::create_directories(home / "config");
    write_file(home / "config" / "mimeapps.list",
               "[Default Applications]\ntext/plain=qlm-test-viewer.desktop\n");
  }
  std::map<std::string, std::string> env() const {
    return {{"XDG_DATA_HOME", (home / "data").string()},
            {"XDG_CONFIG_HOME", (home / "config").string()}};
  }
};

TEST(AppWindowRoutes, OpenWithListsTheDesktopsApplicationsAndStartsOnlyThose) {
  FakeDesktop desktop;
  Running r(desktop.env());
  TempDir docs;
  const fs::path odd = docs / "a b 'c' $(touch x) \xc3\xa9.txt";
  write_file(odd, "The quick brown fox\n");
  ASSERT_EQ(r.post("/api/roots/add", to_json(Json{{"path", docs.path().string()}})).body,
            R"({"ok": true})");
  ASSERT_TRUE(eventually(
      [&] {
        Json s = parse_json(r.get("/api/status").body)["status"];
        return s["running"] == false && s["phase"] == "done";
      },
      60));
  const Json found = parse_json(r.get("/api/search?q=fox").body)["results"];
  ASSERT_EQ(found.size(), 1u) << found.dump();
  const long long id = found[0]["id"].get<long long>();

  // The default first; nothing that needs a terminal, nothing for another type; no dialog here.
  Json offered = parse_json(r.get("/api/apps?id=" + std::to_string(id)).body);
  ASSERT_FALSE(offered["apps"].empty()) << offered.dump();
  EXPECT_EQ(offered["apps"][0].dump(),
            R"({"id":"qlm-test-viewer.desktop","name":"Test Viewer","default":true})");
  for (const auto& a : offered["apps"]) {
    EXPECT_NE(a["id"], "qlm-test-terminal.desktop");
    EXPECT_NE(a["id"], "qlm-test-images.desktop");
  }
  EXPECT_EQ(offered["chooser"], false);

  // The chosen application gets the path exactly, as one argument, through no shell.
  EXPECT_EQ(
      r.post("/api/openwith", to_json(Json{{"id", id}, {"app", "qlm-test-viewer.desktop"}})).body,
      R"({"ok": true})");
  ASSERT_TRUE(eventually([&] { return fs::exists(desktop.calls); }, 30));
  EXPECT_EQ(read_file(desktop.calls), std::string("--from-test\0", 12) + odd.string() + '\0');
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  // Only an application offered for this file starts; anything else names nothing to run.
  const std::string no_app = R"({"error": "Application not found"})";
  for (const Json& body : {Json{{"id", id}, {"app", "qlm-test-images.desktop"}},
                           Json{{"id", id}, {"app", "qlm-test-terminal.desktop"}},
                           Json{{"id", id}, {"app", "/bin/sh"}}, Json{{"id", id}},
                           Json{{"id", id}, {"chooser", true}}}) {
    auto refused = r.post("/api/openwith", to_json(body));
    EXPECT_EQ(refused.status, 404) << body.dump();
    EXPECT_EQ(refused.body, no_app) << body.dump();
  }
  EXPECT_EQ(r.post("/api/openwith", to_json(Json{{"id", id}, {"app", 5}})).status, 500);
  const std::string not_found = R"({"error": "File not found"})";
  EXPECT_EQ(r.get("/api/apps?id=424242").body, not_found);
  EXPECT_EQ(r.post("/api/openwith", R"({"id": 424242, "app": "qlm-test-viewer.desktop"})").body,
            not_found);
  EXPECT_EQ(r.get("/api/apps?id=x").status, 500);
  fs::remove(odd);
  EXPECT_EQ(r.get("/api/apps?id=" + std::to_string(id)).status, 404);
}

}  // namespace
}  // namespace qlm::test
