// The preview routes of the real binary over HTTP: previews, page images and document parts, with
// their status codes and cacheability, and bad input (damaged or vanished files, a part asked of
// a file that is no ZIP archive, values that are no integers) answered while the server goes on.
#include <gtest/gtest.h>

#include "app_process.h"
#include "http_client.h"

namespace qlm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Served {
  TempDir tmp;
  fs::path docs = tmp / "docs";
  std::unique_ptr<AppProcess> app;
  Headers auth;

  Served() {
    const fs::path fixtures = source_dir() / "tests/fixtures";
    fs::create_directories(docs);
    fs::copy_file(fixtures / "paged/text.pdf", docs / "text.pdf");
    fs::copy_file(fixtures / "paged/text.pdf", docs / "damaged.pdf");
    fs::copy_file(fixtures / "ooxml/report.docx", docs / "report.docx");
    write_file(docs / "page.html", "<html><head></head><body onload=\"x()\">heading</body></html>");
    app = std::make_unique<AppProcess>(
        tmp / "data",
        std::vector<std::string>{"--no-browser", "--port", std::to_string(some_free_port())});
    if (!app->wait_serving()) throw std::runtime_error("not serving: " + app->log());
    auth = {{"X-Token", app->token()}};
    auto add = http(app->port(), "POST", "/api/roots/add", auth,
                    R"({"path": ")" + docs.string() + R"("})");
    if (!add || add->status != 200) throw std::runtime_error("root not added");
    bool done = eventually(
        [&] {
          Json s = parse_json(get("/api/status").body)["status"];
          return s["running"] == false && s["phase"] == "done";
        },
        120);
    if (!done) throw std::runtime_error("indexing did not finish");
  }

  HttpResponse get(const std::string& target) {
    auto r = http(app->port(), "GET", target, auth);
    if (!r) throw std::runtime_error("no answer for " + target);
    return *r;
  }
  long long id_of(const std::string& name) {
    const std::string stem = fs::path(name).stem().string();
    const Json found = parse_json(get("/api/search?q=" + stem).body);
    for (const auto& f : found["results"])
      if (f["name"] == name) return f["id"].get<long long>();
    throw std::runtime_error("not found: " + name);
  }
};

unsigned png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
  unsigned v = 0;
  for (size_t i = 16; i < 20; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
  return v;
}

TEST(PreviewHttp, RoutesAnswerAsDocumentedAndTheServerGoesOn) {
  Served s;
  const long long pdf = s.id_of("text.pdf"), docx = s.id_of("report.docx"),
                  damaged = s.id_of("damaged.pdf"), html = s.id_of("page.html");
  const std::string id = std::to_string(pdf);

  auto preview = s.get("/api/preview?id=" + id + "&q=heading&loc=1");
  EXPECT_EQ(preview.status, 200);
  EXPECT_EQ(preview.header("Cache-Control"), "no-store");
  Json p = parse_json(preview.body);
  EXPECT_EQ(p["type"], "paged");
  EXPECT_EQ(p["start"], 1);
  EXPECT_EQ(p["hit_pages"], Json::array({0}));
  ASSERT_EQ(p["hits"].size(), 1u);
  EXPECT_EQ(p["pages"].size(), 2u);

  auto web = parse_json(s.get("/api/preview?id=" + std::to_string(html) + "&q=heading").body);
  EXPECT_EQ(web["type"], "web");
  EXPECT_EQ(web["html"].get<std::string>().find("onload"), std::string::npos);

  auto image = s.get("/api/render?id=" + id + "&p=1&w=500");
  EXPECT_EQ(image.status, 200);
  EXPECT_EQ(image.header("Content-Type"), "image/png");
  EXPECT_EQ(image.header("Cache-Control"), "private, max-age=3600");
  EXPECT_NEAR(png_width(image.body), 500, 1);
  EXPECT_NEAR(png_width(s.get("/api/render?id=" + id).body), 1000, 1);

  // The words of a page with boxes inside the page, for the text layer over its image.
  Json words = parse_json(s.get("/api/words?id=" + id + "&p=0").body)["words"];
  ASSERT_FALSE(words.empty());
  bool heading = false;
  for (const Json& w : words) {
    ASSERT_EQ(w.size(), 5u) << w.dump();
    heading = heading || w[0] == "heading";
    EXPECT_TRUE(0 <= w[1] && w[1] < w[3] && w[3] <= 1 && 0 <= w[2] && w[2] < w[4] && w[4] <= 1)
        << w.dump();
  }
  EXPECT_TRUE(heading) << words.dump();

  auto part = s.get("/api/part?id=" + std::to_string(docx) + "&part=word/media/rId22.png");
  EXPECT_EQ(part.status, 200);
  EXPECT_EQ(part.header("Content-Type"), "image/png");
  EXPECT_EQ(part.header("Cache-Control"), "private, max-age=3600");
  EXPECT_NE(png_width(part.body), 0u);

  // Nothing to give: 404 {}.
  const std::string docx_id = std::to_string(docx);
  for (const std::string& target : std::vector<std::string>{
           "/api/render?id=" + id + "&p=2", "/api/render?id=" + id + "&p=-1",
           "/api/render?id=999999", "/api/words?id=" + id + "&p=2", "/api/words?id=999999",
           "/api/part?id=" + docx_id + "&part=word/media/RID22.png",
           "/api/part?id=" + docx_id + "&part=../word/media/rId22.png", "/api/part?id=" + docx_id,
           "/api/part?id=999999&part=a.png"}) {
    auto r = s.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body, "{}") << target;
    EXPECT_EQ(r.header("Content-Type"), "application/json") << target;
  }

  // Failures: 500 with the error text, and the next request is served.
  fs::remove(s.docs / "page.html");
  write_file(s.docs / "damaged.pdf", "no PDF at all");
  struct Failure {
    std::string target, error;
  };
  const Failure failures[] = {
      {"/api/preview", "KeyError: missing parameter: id"},
      {"/api/preview?id=abc", "ValueError"},
      {"/api/preview?id=" + id + "&loc=1.5", "ValueError"},
      {"/api/render?id=" + id + "&w=wide", "ValueError"},
      {"/api/render?id=" + id + "&p=x", "ValueError"},
      {"/api/preview?id=" + std::to_string(damaged) + "&q=heading",
       "RuntimeError: no objects found"},
      {"/api/render?id=" + std::to_string(damaged), "RuntimeError: no objects found"},
      {"/api/part?id=" + id + "&part=word/document.xml", "BadZipFile: "},
  };
  for (const auto& f : failures) {
    auto r = s.get(f.target);
    EXPECT_EQ(r.status, 500) << f.target;
    const std::string error = parse_json(r.body)["error"];
    EXPECT_EQ(error.rfind(f.error, 0), 0u) << f.target << ": " << error;
    EXPECT_EQ(s.get("/api/status").status, 200) << "after " << f.target;
  }
  EXPECT_EQ(parse_json(s.get("/api/preview?id=" + std::to_string(html)).body),
            (Json{{"error", "File not found (moved, deleted or drive not connected):\n" +
                                (s.docs / "page.html").string()}}));
  EXPECT_EQ(s.get("/api/render?id=" + id + "&w=99999999").status, 200);  // capped, not refused
  EXPECT_TRUE(s.app->running());
}

}  // namespace
}  // namespace qlm::test
