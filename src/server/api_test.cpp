// The API routes and their dispatch order against a real server, a real index and counting hooks.
#include "server/api.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>

#include "index_rows.h"
#include "server_fixture.h"
#include "util/json.h"

namespace qlm {
namespace {

using test::http;
using test::InProcessServer;

Json body_of(const test::HttpResponse& r) { return parse_json(r.body); }

// Each row sends one request and compares the hook counters before and after it, which shows how
// far dispatch got: a 403 leaves both counters alone, an authorised but unknown /api/ path still
// counts one touch, and an authorised bye counts itself without a touch.
TEST(Api, LifetimeClockFollowsDispatchOrder) {
  InProcessServer s;
  auto& c = *s.counts;
  struct Case {
    const char* method;
    const char* target;
    bool auth;
    int status;
    int touches, byes;  // counted by this request
  };
  const Case cases[] = {
      {"GET", "/api/ping", true, 200, 1, 0},
      {"GET", "/api/status", true, 200, 1, 0},
      {"GET", "/api/nothing", true, 404, 1, 0},
      {"GET", "/api/quit", true, 404, 1, 0},
      {"GET", "/api/status/", true, 404, 1, 0},
      {"GET", "/API/status", false, 404, 0, 0},  // not under /api/: a static file
      {"GET", "/api/status", false, 403, 0, 0},
      {"GET", "/", true, 200, 0, 0},
      {"GET", "/view/none", true, 404, 0, 0},
      {"POST", "/api/bye", true, 200, 0, 1},
      {"POST", "/api/bye", false, 403, 0, 0},
      {"POST", "/api/nothing", true, 404, 1, 0},
      {"POST", "/", true, 404, 1, 0},
      {"POST", "/api/cancel", true, 200, 1, 0},
      {"POST", "/api/cancel", false, 403, 0, 0},
  };
  for (const auto& k : cases) {
    // The counters add up over all rows, so each row is judged by its difference from these two
    // snapshots.
    int t0 = c.touch, b0 = c.bye;
    std::vector<std::pair<std::string, std::string>> headers;
    if (k.auth) headers = s.auth();
    auto r = http(s.port, k.method, k.target, headers, std::string(k.method) == "POST" ? "{}" : "");
    // Stops the test when no response came back, since the checks below dereference r.
    ASSERT_TRUE(r) << k.method << " " << k.target;
    EXPECT_EQ(r->status, k.status) << k.method << " " << k.target;
    EXPECT_EQ(c.touch - t0, k.touches) << k.method << " " << k.target;
    EXPECT_EQ(c.bye - b0, k.byes) << k.method << " " << k.target;
  }
  EXPECT_EQ(body_of(s.get("/api/nothing")), Json({{"error", "not found"}}));
  // Compared as raw text, so the space after the colon is checked too, unlike in the parsed
  // comparison above.
  EXPECT_EQ(s.post("/api/bye").body, R"({"ok": true})");
}

// A page's searches and listings one after another: each finishes before the next, so none is
// superseded, and a finished one leaves nothing behind that could cancel the next.
TEST(Api, SearchesAndListingsOfOnePageInTurnAllAnswer) {
  InProcessServer s;
  // All six requests carry the same page value, and the rounds alternate the two routes, so each
  // kind of request directly follows the other. The index is empty, so a completed answer has
  // status 200 and a total of zero.
  for (int i = 0; i < 3; ++i) {
    auto r = s.get("/api/search?q=river&page=tab1");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["total_files"], 0);
    r = s.get("/api/context?q=river&page=tab1");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(body_of(r)["total"], 0);
  }
}

TEST(Api, StatusMap) {
  InProcessServer s;
  auto r = s.get("/api/status");
  ASSERT_EQ(r.status, 200);
  Json j = body_of(r);
  // The keys are collected in iteration order and compared as a list, so a moved or additional key
  // fails as well as a missing one.
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"status", "roots", "live", "stats", "settings", "ocr",
                                            "data_dir", "app"}));
  EXPECT_EQ(j["live"]["on"], true);
  EXPECT_EQ(j["live"]["active"], false) << "nothing is watched before the first run";
  EXPECT_EQ(j["status"], s.index->status_json());
  EXPECT_EQ(j["roots"], Json::array());
  EXPECT_EQ(j["settings"], Index::DEFAULTS());
  EXPECT_EQ(j["data_dir"], s.dir.path().string());
  EXPECT_EQ(j["app"], false);
  EXPECT_TRUE(j["ocr"].is_boolean());
  // The second request must see the change, so the route has to ask for this value each time and
  // not keep its first answer.
  s.counts->app = true;
  EXPECT_EQ(body_of(s.get("/api/status"))["app"], true);
}

// Three of the four files are listed: two by their error status and alpha.docx by its notice text
// alone. The order goes by file name, not by path or id: zeta.pdf comes last, although its path
// b/zeta.pdf would sort before mid.xlsx.
TEST(Api, ErrorsListsFailedAndNoticedFilesByName) {
  InProcessServer s;
  struct Row {
    long long root;
    test::FileRows file;
  };
  const Row rows[] = {
      {1, {.rel = "b/zeta.pdf", .status = "error", .error = "ValueError: broken", .id = 1}},
      {1, {.rel = "alpha.docx", .error = "notice: 2 pages skipped", .id = 2}},
      {1, {.rel = "fine.txt", .id = 3}},
      {2, {.rel = "mid.xlsx", .status = "error", .id = 4}},
  };
  for (const Row& r : rows) test::add_file_rows(*s.index, r.root, r.file);
  Json j = body_of(s.get("/api/errors"));
  ASSERT_EQ(j.size(), 3u) << j.dump();
  // Comparing the text also fixes the key order and shows that root_id is left out unless roots=1
  // is asked for.
  EXPECT_EQ(
      to_json(j[0]),
      R"({"id": 2, "name": "alpha.docx", "rel": "alpha.docx", "error": "notice: 2 pages skipped"})");
  EXPECT_EQ(j[1]["name"], "mid.xlsx");
  // This row was given a status but no error text, so the missing text must come out as null and
  // must not drop the file from the list.
  EXPECT_TRUE(j[1]["error"].is_null());
  EXPECT_EQ(j[2]["rel"], "b/zeta.pdf");
  // Asked with roots=1, each row also names its folder; the rows and their order stay.
  Json r = body_of(s.get("/api/errors?roots=1"));
  ASSERT_EQ(r.size(), 3u) << r.dump();
  // In name order: alpha.docx lies in root 1, mid.xlsx in root 2 and zeta.pdf in root 1.
  const long long roots[] = {1, 2, 1};
  for (size_t i = 0; i < r.size(); ++i) {
    EXPECT_EQ(r[i]["id"], j[i]["id"]);
    EXPECT_EQ(r[i]["root_id"], roots[i]);
  }
}

TEST(Api, SettingsStoreKnownKeysAndAnswerTheWholeMap) {
  InProcessServer s;
  Json j = body_of(s.post("/api/settings", R"({"ocr": false, "nonsense": 5})"));
  // The expected map is the defaults with one known key replaced, so the unknown key would break
  // the comparison if it were stored or echoed.
  Json want = Index::DEFAULTS();
  want["ocr"] = false;
  EXPECT_EQ(j, want);
  EXPECT_EQ(s.index->settings(), want);
  EXPECT_EQ(body_of(s.post("/api/settings", "not json")), want);  // an empty map changes nothing
  // Unlike the broken text above, this is valid JSON of the wrong type, so it is an error and not
  // an empty map. The rfind call with position 0 below tests for a prefix.
  auto bad = s.post("/api/settings", "[1, 2]");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(body_of(bad)["error"].get<std::string>().rfind("TypeError: ", 0), 0u) << bad.body;
}

// A bad value is tried both ways: sent through the route, which refuses it, and placed in the
// index directly, where reading falls back to the default and the status names the problem.
TEST(Api, BadSettingsAreRefusedAndStoredOnesReportedInTheStatus) {
  InProcessServer s;
  auto r = s.post("/api/settings", R"({"exclude": 5})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"],
            "ValueError: setting exclude must be a text of at most 10000 characters");
  // Nested deeper than any setting could be: not JSON to the server, so nothing changes.
  std::string deep = "{\"exclude\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(body_of(s.post("/api/settings", deep)), Index::DEFAULTS());
  // The key is absent, not empty, while the stored settings are good, which also shows that the
  // refused request stored nothing.
  EXPECT_FALSE(body_of(s.get("/api/status")).contains("setting_errors"));
  test::put_setting_text(*s.index, "exclude", "5");
  Json status = body_of(s.get("/api/status"));
  EXPECT_EQ(status["settings"]["exclude"], Index::DEFAULTS()["exclude"]);
  EXPECT_EQ(status["setting_errors"],
            Json({{"exclude", "must be a text of at most 10000 characters"}}));
}

TEST(Api, FailuresBecome500AndTheConnectionStaysOpen) {
  InProcessServer s;
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    const char* error_prefix;
  };
  // The prefix separates the kinds of failure: a missing id is a KeyError, an id whose text is no
  // number a ValueError, and an id or body of the wrong JSON type a TypeError.
  const Case cases[] = {
      {"GET", "/api/search?q=x&limit=abc", "", "ValueError: "},
      {"GET", "/api/search?q=x&root=1.5", "", "ValueError: "},
      {"POST", "/api/roots/remove", "{}", "KeyError: "},
      {"POST", "/api/roots/remove", R"({"id": "seven"})", "ValueError: "},
      {"POST", "/api/roots/remove", R"({"id": [1]})", "TypeError: "},
      {"POST", "/api/index", "[true]", "TypeError: "},
      {"POST", "/api/roots/add", "\"text\"", "TypeError: "},
  };
  // One connection carries all the requests, so a failure that closed it would leave the next read
  // without a response.
  test::HttpConn conn(s.port);
  for (const auto& c : cases) {
    conn.send(test::raw_request(s.port, c.method, c.target, s.auth(), c.body));
    auto r = conn.read_response();
    ASSERT_TRUE(r) << c.target << " " << c.body;
    EXPECT_EQ(r->status, 500) << c.target << " " << c.body;
    EXPECT_EQ(r->header("Content-Type"), "application/json");
    std::string error = body_of(*r)["error"];
    EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << c.target << " " << c.body << ": " << error;
  }
  // No table row follows the last failure, so this ping proves that the connection outlived that
  // one too.
  conn.send(test::raw_request(s.port, "GET", "/api/ping", s.auth()));
  EXPECT_EQ(conn.read_response()->status, 200);
}

TEST(Api, SearchAndContextParameters) {
  InProcessServer s;
  long long root = test::add_root_row(*s.index, "/data");
  for (int f = 0; f < 5; ++f) {
    // Size is 100 * f and time is 1000 + f, so both orders follow the number in the name. The odd
    // files f1 and f3 are pdf, the even ones f0, f2 and f4 are text.
    test::FileRows rows{"f" + std::to_string(f) + ".txt",
                        {{0, "curlew"}},
                        f % 2 ? "pdf" : "text",
                        "flow",
                        100LL * f,
                        1000.0 + f};
    test::add_file_rows(*s.index, root, rows);
  }
  struct Bad {
    const char* target;
    const char* error;
  };
  // The messages repeat the parameter name and the text as sent. The value 1e999 is beyond the
  // range of a double and must be refused, not taken as infinity.
  const Bad bad[] = {
      {"/api/search?q=curlew&offset=-3", "ValueError: offset: not a whole number >= 0: -3"},
      {"/api/search?q=curlew&offset=1.5", "ValueError: offset: not a whole number >= 0: 1.5"},
      {"/api/search?q=curlew&min_size=x", "ValueError: min_size: not a whole number >= 0: x"},
      {"/api/search?q=curlew&max_size=-1", "ValueError: max_size: not a whole number >= 0: -1"},
      {"/api/search?q=curlew&after=yesterday", "ValueError: after: not a number: yesterday"},
      {"/api/search?q=curlew&before=1e999", "ValueError: before: not a number: 1e999"},
      {"/api/search?q=curlew&sort=random",
       "ValueError: sort: not one of relevance, date, name, size, type: random"},
      {"/api/search?q=curlew&dir=up", "ValueError: dir: not asc or desc: up"},
      {"/api/context?q=curlew&offset=-1", "ValueError: offset: not a whole number >= 0: -1"},
      {"/api/context?q=curlew&id=x", "ValueError: "},
  };
  for (const auto& b : bad) {
    auto r = s.get(b.target);
    EXPECT_EQ(r.status, 500) << b.target;
    std::string error = body_of(r)["error"];
    EXPECT_EQ(error.rfind(b.error, 0), 0u) << b.target << ": " << error;
  }
  // The bound after=1001 is inclusive and leaves f1 to f4. Sorted by size, largest first, that is
  // f4, f3, f2, f1; offset 1 and limit 2 then cut out f3 and f2. The total and the type counts
  // cover all four matches, not just the page.
  Json a = body_of(s.get("/api/search?q=curlew&sort=size&offset=1&limit=2&counts=1&after=1001"));
  ASSERT_EQ(a["results"].size(), 2u);
  EXPECT_EQ(a["results"][0]["name"], "f3.txt");
  EXPECT_EQ(a["results"][1]["name"], "f2.txt");
  EXPECT_EQ(a["total_files"], 4);
  EXPECT_EQ(to_json(a["type_counts"]), R"({"pdf": 2, "text": 2})");
  // An offset past the end is no error: the page is empty and the total still counts all five
  // files.
  Json past = body_of(s.get("/api/search?q=curlew&offset=99"));
  EXPECT_TRUE(past["results"].empty());
  EXPECT_EQ(past["total_files"], 5);
  EXPECT_EQ(body_of(s.get("/api/search?q=(curlew%20OR%20x)%20y"))["fallback"], true);
  Json k = body_of(s.get("/api/context?q=curlew&offset=1&types=text"));
  EXPECT_EQ(k["files"].size(), 2u);  // the text files after the first
  EXPECT_FALSE(k.contains("cut"));
}

TEST(Api, RootsAddAndRemove) {
  InProcessServer s;
  test::TempDir folder;
  // Missing folder: the index's own refusal, as a 500.
  auto r = s.post("/api/roots/add", to_json(Json{{"path", (folder / "nope").string()}}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(body_of(r)["error"],
            "FileNotFoundError: Folder not found: " + (folder / "nope").string());

  // A real folder is stored; the answer is whatever starting the run gives.
  r = s.post("/api/roots/add", to_json(Json{{"path", folder.path().string()}}));
  // Read from the index itself, because the folder must be stored even when starting the run makes
  // the route answer with an error.
  Json roots = s.index->roots();
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0]["path"], folder.path().string());
  if (r.status == 200)
    EXPECT_EQ(r.body, R"({"ok": true})");
  else
    EXPECT_TRUE(body_of(r).contains("error")) << r.body;

  // The id is sent as text on purpose: a string of digits is accepted like a number, while "seven"
  // is a ValueError in the failure table above.
  EXPECT_EQ(s.post("/api/roots/remove",
                   to_json(Json{{"id", std::to_string(roots[0]["id"].get<long long>())}}))
                .body,
            R"({"ok": true})");
  EXPECT_EQ(s.index->roots(), Json::array());
  // Removing an id that no root has still answers ok, so a client may repeat a removal.
  EXPECT_EQ(s.post("/api/roots/remove", R"({"id": 999})").body, R"({"ok": true})");
}

TEST(Api, RootsAddWithoutPathAsksThePicker) {
  InProcessServer s;
  // An empty body, a missing, empty or null path and broken JSON all count as no path: each asks
  // the picker exactly once, and a picker that gives nothing makes the answer ok: false.
  for (const char* body : {"", "{}", R"({"path": ""})", R"({"path": null})", "garbage"}) {
    int before = s.counts->pick;
    auto r = s.post("/api/roots/add", body);
    EXPECT_EQ(r.body, R"({"ok": false})") << body;
    EXPECT_EQ(s.counts->pick - before, 1) << body;
  }
  test::TempDir folder;
  // From here on the picker returns a folder, which the route must add just as if the client had
  // sent its path.
  s.counts->picked = folder.path().string();
  s.post("/api/roots/add", "{}");
  ASSERT_EQ(s.index->roots().size(), 1u);
  EXPECT_EQ(s.index->roots()[0]["path"], folder.path().string());
}

TEST(Api, ProcessRoutes) {
  // The quit hook waits until the test has its answer: a route that quit before answering would
  // never answer.
  auto answered = std::make_shared<std::promise<void>>();
  // A shared_future can be copied, which the std::function holding the hook requires, and its copy
  // keeps the shared state alive for the quit thread.
  std::shared_future<void> gate = answered->get_future().share();
  // Allocated on the heap and not deleted, because the quit thread may still touch it after the
  // locals of this test are gone.
  std::atomic<int>* quits = new std::atomic<int>(0);  // used by a detached thread
  InProcessServer s({}, [gate, quits](AppHooks& h) {
    h.quit = [gate, quits] {
      gate.wait();
      ++*quits;
    };
  });
  EXPECT_EQ(s.post("/api/show", "").body, R"({"ok": true})");
  EXPECT_EQ(s.counts->show, 1);
  EXPECT_EQ(s.post("/api/cancel", "}{").body, R"({"ok": true})");

  // Quit answers at once and quits afterwards, on its own thread.
  auto r = s.post("/api/quit");
  EXPECT_EQ(r.body, R"({"ok": true})");
  // Opens the gate only now that the answer has arrived. The count is then polled, since the hook
  // runs later on another thread.
  answered->set_value();
  EXPECT_TRUE(test::eventually([&] { return quits->load() == 1; }));
}

}  // namespace
}  // namespace qlm
