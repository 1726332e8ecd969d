// The preview routes of the real binary over HTTP: previews, page images and document parts, with
// their status codes and cacheability, and bad input (damaged or vanished files, a part asked of
// a file that is no ZIP archive, values that are no integers) answered while the server goes on.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <thread>

#include "app_process.h"
#include "http_client.h"
#include "peak_memory.h"
#include "running_app.h"

namespace qlm::test {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Each test builds a server of its own: the constructor fills the folder, starts the process, adds
// the root and waits for indexing, and throws if a step fails, so a test body begins with every
// document indexed. The order of the members matters: docs is made from tmp, and app, declared
// after tmp, is destroyed before it, so the process handle goes before the folder it works in.
struct Served {
  TempDir tmp;
  fs::path docs = tmp / "docs";
  // Held by pointer because the process may start only after the constructor body has put the
  // documents in place.
  std::unique_ptr<AppProcess> app;
  Headers auth;

  // `more` adds documents to the folder before it is indexed.
  explicit Served(const std::function<void(const fs::path&)>& more = {}) {
    const fs::path fixtures = source_dir() / "tests/fixtures";
    fs::create_directories(docs);
    if (more) more(docs);
    fs::copy_file(fixtures / "paged/text.pdf", docs / "text.pdf");
    // A whole PDF while it is indexed, so that it gets an id; the first test overwrites it
    // afterwards.
    fs::copy_file(fixtures / "paged/text.pdf", docs / "damaged.pdf");
    fs::copy_file(fixtures / "ooxml/report.docx", docs / "report.docx");
    // The onload attribute is there to be missed: the first test checks that the preview's HTML
    // has lost it.
    write_file(docs / "page.html", "<html><head></head><body onload=\"x()\">heading</body></html>");
    app = std::make_unique<AppProcess>(
        tmp / "data",
        std::vector<std::string>{"--no-browser", "--port", std::to_string(some_free_port())});
    if (!app->wait_serving()) throw std::runtime_error("not serving: " + app->log());
    auth = {{"X-Token", app->token()}};
    auto add = http(app->port(), "POST", "/api/roots/add", auth,
                    R"({"path": ")" + docs.string() + R"("})");
    if (!add || add->status != 200) throw std::runtime_error("root not added");
    if (!wait_indexed(app->port(), app->token()))
      throw std::runtime_error("indexing did not finish");
  }

  // Returns whatever the server answered, 404 and 500 included; it throws only when no response
  // came at all.
  HttpResponse get(const std::string& target) {
    auto r = http(app->port(), "GET", target, auth);
    if (!r) throw std::runtime_error("no answer for " + target);
    return *r;
  }
  // Searches for the name without its extension, then picks the result whose full name is equal.
  // The second step is needed because a stem can match several files: "flip" stands for both
  // flip.pdf and flip.docx. The stem goes into the URL unescaped, so names must be plain words.
  long long id_of(const std::string& name) {
    const std::string stem = fs::path(name).stem().string();
    const Json found = parse_json(get("/api/search?q=" + stem).body);
    for (const auto& f : found["results"])
      if (f["name"] == name) return f["id"].get<long long>();
    throw std::runtime_error("not found: " + name);
  }
};

// Reads the width from the PNG header, where it stands as four bytes, highest first, at offsets 16
// to 19; 00 00 01 F4 gives 500. Anything too short or without the PNG mark gives 0, which no width
// check here accepts.
unsigned png_width(const std::string& png) {
  if (png.size() < 24 || png.compare(1, 3, "PNG") != 0) return 0;
  unsigned v = 0;
  // Without the cast, a byte such as F4 would be negative where char is signed, and the OR would
  // set all the higher bits.
  for (size_t i = 16; i < 20; ++i) v = v << 8 | static_cast<unsigned char>(png[i]);
  return v;
}

TEST(PreviewHttp, RoutesAnswerAsDocumentedAndTheServerGoesOn) {
  Served s;
  const long long pdf = s.id_of("text.pdf"), docx = s.id_of("report.docx"),
                  damaged = s.id_of("damaged.pdf"), html = s.id_of("page.html");
  const std::string id = std::to_string(pdf);

  // The page asked for and the page of the match differ on purpose: loc=1 must decide where the
  // preview starts, while the only hit is on page 0.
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
  // With no w and no p, the first page comes at the default width of 1000.
  EXPECT_NEAR(png_width(s.get("/api/render?id=" + id).body), 1000, 1);

  // The words of a page with boxes inside the page, for the text layer over its image.
  Json words = parse_json(s.get("/api/words?id=" + id + "&p=0").body)["words"];
  ASSERT_FALSE(words.empty());
  bool heading = false;
  for (const Json& w : words) {
    // An entry is the word followed by its box as fractions of the page: w[1] to w[3] is one span
    // and w[2] to w[4] the other. The size is asserted first so that the indexes below exist.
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
  // The PDF has two pages, 0 and 1, so p=2 is the first one past the end. Part names must match
  // exactly: another letter case or a leading "../" finds nothing. A missing part parameter is a
  // 404 too, unlike a missing id, which is a 500 below.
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
    // rfind from position 0 can match only at the start, so a row may give just the kind of error:
    // "ValueError" accepts any text after it.
    EXPECT_EQ(error.rfind(f.error, 0), 0u) << f.target << ": " << error;
    EXPECT_EQ(s.get("/api/status").status, 200) << "after " << f.target;
  }
  // A vanished file is reported inside the preview's own JSON, so it is no row of the table above.
  // The whole object is compared, so a further member would fail. The extra parentheses keep the
  // macro from splitting its arguments at the comma inside the braces.
  EXPECT_EQ(parse_json(s.get("/api/preview?id=" + std::to_string(html)).body),
            (Json{{"error", "File not found (moved, deleted or drive not connected):\n" +
                                (s.docs / "page.html").string()}}));
  EXPECT_EQ(s.get("/api/render?id=" + id + "&w=99999999").status, 200);  // capped, not refused
  EXPECT_TRUE(s.app->running());
}

// A copy of the report with members added, written by Python's zipfile: (name, Python expression
// giving the member's bytes).
void docx_with(const fs::path& out, const std::vector<std::pair<std::string, std::string>>& adds) {
  fs::copy_file(source_dir() / "tests/fixtures/ooxml/report.docx", out);
  // Mode 'a' appends to the copy, so the report's own members, word/media/rId22.png among them,
  // stay readable.
  std::string code =
      "import sys, zipfile\nz = zipfile.ZipFile(sys.argv[1], 'a', zipfile.ZIP_DEFLATED)\n";
  // Both strings are pasted into Python source: a name must hold no single quote or backslash, and
  // the bytes must be a complete expression, quotes included.
  for (const auto& [name, bytes] : adds) code += "z.writestr('" + name + "', " + bytes + ")\n";
  code += "z.close()\n";
  // The path travels as an argument, sys.argv[1], and so needs no quoting.
  auto r = run_program({"/usr/bin/env", "python3", "-c", code, out.string()});
  if (r.status != 0) throw std::runtime_error("zipfile: " + r.err);
}

TEST(PreviewHttp, PartsNeverRunAsPagesOfTheApplication) {
  Served s([](const fs::path& docs) {
    docx_with(docs / "hostile.docx",
              {{"word/media/steal.svg",
                "b'<svg xmlns=\"http://www.w3.org/2000/svg\"><script>fetch(\"/api/status\")"
                "</script></svg>'"},
               {"word/media/page.html", "b'<script>alert(1)</script>'"},
               {"word/media/raw.bin", "b'<html><script>alert(1)</script>'"}});
  });
  const std::string part = "/api/part?id=" + std::to_string(s.id_of("hostile.docx")) + "&part=";
  struct Case {
    std::string name, type, disposition;
  };
  // Only the PNG may show inline. An SVG is an image as well but can carry script, so it must come
  // as a download, and raw.bin must keep its neutral type although its bytes are HTML.
  const Case cases[] = {
      {"word/media/steal.svg", "image/svg+xml", "attachment; filename=\"steal.svg\""},
      {"word/media/page.html", "text/html", "attachment; filename=\"page.html\""},
      {"word/media/raw.bin", "application/octet-stream", "attachment; filename=\"raw.bin\""},
      {"word/media/rId22.png", "image/png", "inline"}};
  for (const auto& c : cases) {
    auto r = s.get(part + c.name);
    EXPECT_EQ(r.status, 200) << c.name;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.name;
    EXPECT_EQ(r.header("Content-Disposition"), c.disposition) << c.name;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.name;
    EXPECT_EQ(r.header("Referrer-Policy"), "no-referrer") << c.name;
    const std::string csp = r.header("Content-Security-Policy");
    EXPECT_NE(csp.find("default-src 'none'"), std::string::npos) << c.name << ": " << csp;
    EXPECT_NE(csp.find("sandbox"), std::string::npos) << c.name << ": " << csp;
    // A script-src would take the place of default-src 'none' for scripts, so none may appear.
    EXPECT_EQ(csp.find("script-src"), std::string::npos) << c.name << ": " << csp;
  }
}

TEST(PreviewHttp, PartsAreStreamedAndBoundedInSize) {
  constexpr long long LARGE = 40LL << 20;  // under the bound: sent
  Served s([&](const fs::path& docs) {
    // bytes(n) in Python is n zero bytes, which deflate to a tiny fraction, so the archive stays
    // small. The 100 MB member is therefore refused for its unpacked size, 104857600 against a
    // bound of 67108864.
    docx_with(docs / "heavy.docx",
              {{"word/media/large.png", "bytes(" + std::to_string(LARGE) + ")"},
               {"word/media/huge.png", "bytes(" + std::to_string(100LL << 20) + ")"}});
  });
  const std::string part = "/api/part?id=" + std::to_string(s.id_of("heavy.docx")) + "&part=";
  auto huge = s.get(part + "word/media/huge.png");
  // The status shows that the refusal came before any of the part was sent.
  EXPECT_EQ(huge.status, 500);
  EXPECT_NE(huge.body.find("larger than 67108864 bytes"), std::string::npos) << huge.body;

  const PeakMemory peak(s.app->pid());
  ASSERT_TRUE(peak.known());
  // Four clients at once, each reading the whole member: held whole, that was 160 MB and more.
  std::atomic<int> whole{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back([&] {
      HttpConn c(s.app->port());
      c.send(raw_request(s.app->port(), "GET", part + "word/media/large.png", s.auth));
      auto r = c.read_response();
      if (r && r->status == 200 && static_cast<long long>(r->body.size()) == LARGE) ++whole;
    });
  }
  for (auto& t : clients) t.join();
  // Checked before the memory, since refused or broken transfers would keep the peak low and prove
  // nothing.
  EXPECT_EQ(whole, 4);
  EXPECT_TRUE(peak.rose_less_than(32 * 1024));
}

TEST(PreviewHttp, ADocumentSwappedForAPipeNeverStopsThePreviews) {
  Served s([](const fs::path& docs) {
    fs::copy_file(source_dir() / "tests/fixtures/paged/text.pdf", docs / "flip.pdf");
    fs::copy_file(source_dir() / "tests/fixtures/ooxml/report.docx", docs / "flip.docx");
  });
  const std::string pdf = std::to_string(s.id_of("flip.pdf"));
  const std::string docx = std::to_string(s.id_of("flip.docx"));
  const std::string other = std::to_string(s.id_of("text.pdf"));
  // Regular copies to swap back in, beside the folder.
  const fs::path keep = s.tmp / "keep";
  // Inside the same temporary folder as docs, because rename and hard links do not work across
  // file systems, yet outside the root.
  fs::create_directories(keep);
  for (const char* name : {"flip.pdf", "flip.docx"}) fs::copy_file(s.docs / name, keep / name);

  // The files flip between themselves and a pipe nobody writes to, as fast as they can, while
  // previews, page images and parts of them are asked for. Whatever a request finds, it must be
  // answered: a pipe opened to read would wait for a writer for ever.
  std::atomic<bool> stop{false};
  std::thread flipper([&] {
    // Each pipe and each link is made beside the folder and then renamed over the document. Rename
    // replaces its target in one step, so a request meets a pipe or a regular file but never a
    // missing name. The link gives the kept file a second name, which the rename uses up, leaving
    // the original for the next turn. Since stop is read only between turns, both names end as
    // regular files.
    for (long i = 0; !stop; ++i) {
      for (const char* name : {"flip.pdf", "flip.docx"}) {
        const fs::path pipe = keep / ("pipe-" + std::string(name));
        const fs::path copy = keep / ("copy-" + std::string(name));
        ::mkfifo(pipe.c_str(), 0600);
        ::rename(pipe.c_str(), (s.docs / name).c_str());
        ::link((keep / name).c_str(), copy.c_str());
        ::rename(copy.c_str(), (s.docs / name).c_str());
      }
    }
  });
  const std::vector<std::string> targets{"/api/render?id=" + pdf + "&p=0&w=200",
                                         "/api/preview?id=" + pdf + "&q=heading",
                                         "/api/preview?id=" + docx + "&q=report",
                                         "/api/part?id=" + docx + "&part=word/media/rId22.png"};
  int unanswered = 0;
  for (int round = 0; round < 150 && unanswered == 0; ++round) {
    for (const auto& t : targets) {
      HttpConn c(s.app->port());
      c.send(raw_request(s.app->port(), "GET", t, s.auth));
      // Any status counts as an answer, as a request may rightly fail on a pipe. The misses are
      // counted rather than fetched through s.get, which throws: leaving this scope with the
      // flipper still joinable would end the whole test program.
      if (!c.read_response()) ++unanswered;
    }
  }
  // Must come before the join, which would otherwise wait for ever.
  stop = true;
  flipper.join();
  EXPECT_EQ(unanswered, 0);
  // Other documents are served as before.
  EXPECT_EQ(s.get("/api/render?id=" + other + "&p=0&w=200").status, 200);
}

}  // namespace
}  // namespace qlm::test
