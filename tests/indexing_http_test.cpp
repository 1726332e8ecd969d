// Indexing through the real binary's API: skipped files counted and listed, the OCR language
// checked, and images that failed under a bad language read again once it is fixed, without a
// rebuild.
#include <gtest/gtest.h>

#include "core/store.h"
#include "running_app.h"
#include "util/process.h"

namespace qlm::test {
namespace {

// Started by the test once it has prepared the data folder.
struct App : RunningApp {
  TempDir docs;
  App() : RunningApp(RunningApp::Later{}) {}
  // Waits for the run that began at or after `since` to end; returns its status.
  Json run_after(double since) {
    Json st;
    bool ended = eventually([&] {
      st = json("/api/status")["status"];
      return st["running"] == false && st["started"].get<double>() >= since &&
             st["phase"] != "idle";
    });
    if (!ended) throw std::runtime_error("the run did not end: " + st.dump());
    return st;
  }
};

TEST(IndexingHttp, SkippedFilesOcrLanguageAndFailedImagesReadAgain) {
  App a;
  // A 300 by 20 strip of clear text, too small for the engine as it stands.
  ProcessResult made =
      run_process({"/usr/bin/convert", "-size", "300x20", "xc:white", "-font", "DejaVu-Sans",
                   "-pointsize", "14", "-fill", "black", "-annotate", "+4+15",
                   "Invoice number 4711 paid", (a.docs / "strip.png").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  write_file(a.docs / "README", "Read me: the quarterly figures\n");
  fs::copy_file("/bin/true", a.docs / "prog");
  if (!find_program("tesseract")) GTEST_SKIP() << "tesseract is not installed";
  {
    // A language stored before it was checked, as an older version did.
    Store store(a.data / "index.db");
    store.set_settings({{"ocr_lang", "xyz"}});
  }
  a.start();
  const double t0 = a.json("/api/status")["status"]["finished"].get<double>();
  ASSERT_EQ(a.call("POST", "/api/roots/add", to_json(Json{{"path", a.docs.path().string()}})).body,
            R"({"ok": true})");
  Json st = a.run_after(t0);
  EXPECT_EQ(st["phase"], "done");
  EXPECT_EQ(st["failed"], false);
  Json root = a.json("/api/status")["roots"][0];
  EXPECT_EQ(root["files"], 2);
  EXPECT_EQ(root["skipped"], parse_json(R"({"unsupported": 1, "too_large": 0, "hidden": 0,
                                             "excluded": 0, "unreadable": 0})"));
  const std::string id = std::to_string(root["id"].get<long long>());
  EXPECT_EQ(a.json("/api/skipped?root=" + id),
            parse_json(R"({"files": [{"path": ")" + (a.docs / "prog").string() +
                       R"(", "reason": "unsupported"}], "total": 1})"));
  EXPECT_EQ(a.json("/api/skipped?root=" + id + "&reason=hidden")["total"], 0);
  HttpResponse bad = a.call("GET", "/api/skipped?root=" + id + "&reason=big");
  EXPECT_EQ(bad.status, 500);
  EXPECT_EQ(parse_json(bad.body)["error"],
            "ValueError: reason: not one of unsupported, too_large, hidden, excluded, "
            "unreadable: big");
  EXPECT_EQ(a.json("/api/search?q=quarterly")["total_files"], 1);

  Json errors = a.json("/api/errors");
  ASSERT_EQ(errors.size(), 1u) << errors.dump();
  EXPECT_EQ(errors[0]["name"], "strip.png");
  EXPECT_EQ(errors[0]["error"].get<std::string>().rfind("OCR failed", 0), 0u) << errors.dump();

  HttpResponse refused = a.call("POST", "/api/settings", R"({"ocr_lang": "zzz"})");
  EXPECT_EQ(refused.status, 500);
  const std::string why = parse_json(refused.body)["error"];
  EXPECT_EQ(why.rfind("ValueError: setting ocr_lang: unknown language 'zzz'; the OCR program "
                      "has: ",
                      0),
            0u)
      << why;
  EXPECT_NE(why.find("eng"), std::string::npos) << why;
  EXPECT_EQ(a.json("/api/status")["settings"]["ocr_lang"], "xyz") << "nothing stored";

  ASSERT_EQ(a.call("POST", "/api/settings", R"({"ocr_lang": "eng"})").status, 200);
  const double t1 = a.json("/api/status")["status"]["finished"].get<double>();
  ASSERT_EQ(a.call("POST", "/api/index", "{}").body, R"({"ok": true})");
  st = a.run_after(t1);
  EXPECT_EQ(st["added"], 1) << "the image alone is read again";
  Json found = a.json("/api/search?q=invoice");
  ASSERT_EQ(found["total_files"], 1) << found.dump();
  const long long strip = found["results"][0]["id"];
  EXPECT_EQ(a.json("/api/errors"), Json::array());
  Json preview = a.json("/api/preview?id=" + std::to_string(strip) + "&q=4711");
  ASSERT_EQ(preview["hits"].size(), 1u) << preview.dump();
  for (const Json& r : preview["hits"][0]["rects"]) {
    EXPECT_GT(r[0].get<double>(), 0.1) << "the number stands after the first word: " << r;
    EXPECT_LT(r[2].get<double>(), 1.0) << r;
    EXPECT_LT(r[0].get<double>(), r[2].get<double>()) << r;
    EXPECT_GE(r[1].get<double>(), 0.0) << r;
    EXPECT_LE(r[3].get<double>(), 1.0) << r;
  }

  // Try again: every failed file (none now), then one file by its id.
  EXPECT_EQ(a.call("POST", "/api/retry", "{}").body, R"({"ok": true, "files": 0})");
  a.run_after(t1);
  const double t2 = a.json("/api/status")["status"]["finished"].get<double>();
  EXPECT_EQ(a.call("POST", "/api/retry", to_json(Json{{"ids", {strip}}})).body,
            R"({"ok": true, "files": 1})");
  EXPECT_EQ(a.run_after(t2)["added"], 1);
  EXPECT_EQ(a.call("POST", "/api/retry", R"({"ids": "all"})").status, 500);
}

}  // namespace
}  // namespace qlm::test
