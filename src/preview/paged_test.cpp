// Paged previews on PDFs made by mutool: hit rectangles checked against the word boxes mutool
// itself reports, stored OCR words, the page-size rules, page images and their caps, the cache
// of open documents, ZIP members, and files that must not be opened.
#include "preview/paged.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <regex>
#include <sstream>
#include <thread>

#include "index_rows.h"
#include "indexed_folder.h"
#include "preview/doc_cache.h"
#include "preview/preview.h"
#include "query/highlight.h"
#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;

struct Line {
  double x, y, size;
  std::string text;
};
struct PageLayout {
  double w = 612, h = 792;
  std::vector<Line> lines;
};

// A PDF made by mutool create, one page per layout, text in Helvetica.
void make_pdf(const fs::path& out, const std::vector<PageLayout>& pages) {
  test::TempDir work;
  std::vector<std::string> argv = {"/usr/bin/mutool", "create", "-o", out.string()};
  for (size_t i = 0; i < pages.size(); ++i) {
    std::string content = "%%MediaBox 0 0 " + std::to_string(pages[i].w) + " " +
                          std::to_string(pages[i].h) + "\n%%Font Helv Helvetica\n";
    for (const auto& l : pages[i].lines)
      content += "BT /Helv " + std::to_string(l.size) + " Tf " + std::to_string(l.x) + " " +
                 std::to_string(l.y) + " Td (" + l.text + ") Tj ET\n";
    fs::path f = work / ("p" + std::to_string(i) + ".txt");
    test::write_file(f, content);
    argv.push_back(f.string());
  }
  fs::create_directories(out.parent_path());
  auto r = test::run_program(argv);
  ASSERT_EQ(r.status, 0) << r.err;
}

// The words mutool reports for one page (its own structured text, split at blanks within each
// line), with their boxes in points, in the order mutool lists them.
std::vector<WordBox> mutool_words(const fs::path& pdf, int page) {
  auto r = test::run_program({"/usr/bin/mutool", "draw", "-F", "stext", "-o", "-", pdf.string(),
                              std::to_string(page + 1)});
  std::vector<WordBox> words;
  static const std::regex TOKEN(R"re(<line |<char quad="([^"]+)"[^>]* c="([^"]*)"/>)re");
  bool open = false;
  for (std::sregex_iterator it(r.out.begin(), r.out.end(), TOKEN), end; it != end; ++it) {
    if ((*it)[1].length() == 0) {
      open = false;  // a new line
      continue;
    }
    const std::string c = (*it)[2];
    if (c == " ") {
      open = false;
      continue;
    }
    std::istringstream q((*it)[1]);
    double v[8];
    for (double& x : v) q >> x;
    const Rect box{std::min(v[0], v[4]), std::min(v[1], v[3]), std::max(v[2], v[6]),
                   std::max(v[5], v[7])};
    if (!open) words.push_back({"", box});
    open = true;
    WordBox& w = words.back();
    w.text += c;
    w.box = {std::min(w.box.x0, box.x0), std::min(w.box.y0, box.y0), std::max(w.box.x1, box.x1),
             std::max(w.box.y1, box.y1)};
  }
  return words;
}

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

using Indexed = test::IndexedFolder;

Json paged(Indexed& d, const std::string& rel, const std::string& q, bool prefix = true) {
  return _paged(d.ix, d.record(rel), Query(q, prefix), q, prefix);
}

const std::vector<PageLayout> RIVER_PAGES = {
    {612,
     792,
     {{72, 700, 14, "The river boat sails north."}, {72, 600, 14, "Another line about a river."}}},
    {612, 792, {{72, 700, 14, "Nothing to see on this page."}}},
    {612, 792, {{100, 400, 20, "Rivers and a river crossing"}}},
};

TEST(Paged, RectanglesCoverExactlyTheMatchedWordsAsMutoolBoxesThem) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  d.run();
  for (bool prefix : {true, false}) {
    SCOPED_TRACE(prefix ? "prefix" : "whole words");
    Json out = paged(d, "river.pdf", "river", prefix);
    EXPECT_EQ(out["type"], "paged");
    EXPECT_EQ(out["hit_pages"], Json::array({0, 2}));
    EXPECT_EQ(to_json(out["pages"]), "[[612.0, 792.0], [612.0, 792.0], [612.0, 792.0]]");

    // Expected: every word mutool reports that the term matches, in reading order.
    std::vector<std::pair<long long, Rect>> want;
    for (int p : {0, 2}) {
      auto words = mutool_words(d.root / "river.pdf", p);
      std::stable_sort(words.begin(), words.end(), [](const WordBox& a, const WordBox& b) {
        return a.box.y1 != b.box.y1 ? a.box.y1 < b.box.y1 : a.box.x0 < b.box.x0;
      });
      for (const auto& w : words) {
        const std::string t = lower(w.text);
        const bool match =
            t.rfind("river", 0) == 0 &&
            (prefix || t.size() == 5 || !std::isalnum(static_cast<unsigned char>(t[5])));
        if (match)
          want.push_back({p, {w.box.x0 / 612, w.box.y0 / 792, w.box.x1 / 612, w.box.y1 / 792}});
      }
    }
    ASSERT_EQ(want.size(), prefix ? 4u : 3u);
    ASSERT_EQ(out["hits"].size(), want.size()) << to_json(out["hits"]);
    for (size_t i = 0; i < want.size(); ++i) {
      const Json& h = out["hits"][i];
      EXPECT_EQ(h["page"], want[i].first) << i;
      ASSERT_EQ(h["rects"].size(), 1u) << i;
      const Json& r = h["rects"][0];
      const double got[4] = {r[0], r[1], r[2], r[3]};
      const double exp[4] = {want[i].second.x0, want[i].second.y0, want[i].second.x1,
                             want[i].second.y1};
      for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(got[k], exp[k], 2e-5) << "hit " << i << " coordinate " << k;
        EXPECT_EQ(got[k], std::round(got[k] * 1e5) / 1e5) << "rounded to 5 places";
      }
    }
  }
}

TEST(Paged, EmptyQueriesAndPagesTheDocumentNoLongerHas) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  d.run();
  Json none = paged(d, "river.pdf", "-river");
  EXPECT_EQ(none["hits"], Json::array());
  EXPECT_EQ(none["hit_pages"], Json::array());
  EXPECT_EQ(none["pages"].size(), 3u);

  // The file loses its last two pages after indexing: page 2 stays listed, without rectangles.
  make_pdf(d.root / "river.pdf", {RIVER_PAGES[0]});
  Json out = paged(d, "river.pdf", "river");
  EXPECT_EQ(out["hit_pages"], Json::array({0, 2}));
  EXPECT_EQ(out["pages"].size(), 1u);
  ASSERT_EQ(out["hits"].size(), 2u);
  for (const auto& h : out["hits"]) EXPECT_EQ(h["page"], 0);
}

TEST(Paged, StoredOcrWordsComeBeforeTheTextLayer) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  // An image-only page (made with ImageMagick, placed by mutool): no text layer at all.
  fs::copy_file(test::source_dir() / "tests/fixtures/paged/scan.pdf", d.root / "scan.pdf");
  d.ix.set_settings({{"ocr", false}});
  d.run();
  const long long river = d.id_of("river.pdf"), scan = d.id_of("scan.pdf");
  test::add_ocr_page(d.ix, river, 0, 1000.0, 1300.0,
                     R"([["a",0.1,0.1,0.15,0.12],["river",0.5,0.8,0.625,0.84]])");
  test::add_ocr_page(d.ix, scan, 0, 1000.0, 360.0,
                     R"([["quick",0.1,0.3,0.2,0.33],["brown",0.22,0.3,0.35,0.33],)"
                     R"(["fox",0.37,0.3,0.43,0.33]])");
  // The scan's text as OCR would have given it to the index.
  test::append_seg(d.ix, scan, 0, "quick brown fox");
  // Page 0 has two "river"s in its text layer but one in its OCR words, which count.
  Json out = paged(d, "river.pdf", "river");
  ASSERT_EQ(out["hits"].size(), 3u) << to_json(out["hits"]);
  EXPECT_EQ(to_json(out["hits"][0]), R"({"page": 0, "rects": [[0.5, 0.8, 0.625, 0.84]]})");
  EXPECT_EQ(out["hits"][1]["page"], 2);
  EXPECT_EQ(out["hits"][2]["page"], 2);
  EXPECT_EQ(to_json(paged(d, "scan.pdf", "\"brown fox\"")["hits"]),
            R"([{"page": 0, "rects": [[0.22, 0.3, 0.43, 0.33]]}])");
}

TEST(Paged, PagesAreMeasuredBelowThreeThousandAndCopiedFromTheFirstFromThere) {
  test::TempDir tmp;
  Index ix{tmp / "index.db"};
  const long long root = test::add_root_row(ix, tmp.path().string());
  // 3000 pages: a first page of 300 x 200 points, then pages of 400 x 500; and its first 2999.
  test::write_file(tmp / "first.txt", "%%MediaBox 0 0 300 200\n");
  test::write_file(tmp / "other.txt", "%%MediaBox 0 0 400 500\n");
  std::vector<std::string> argv = {"/usr/bin/mutool", "create", "-o", (tmp / "b.pdf").string(),
                                   (tmp / "first.txt").string()};
  for (int i = 1; i < 3000; ++i) argv.push_back((tmp / "other.txt").string());
  ASSERT_EQ(test::run_program(argv).status, 0);
  ASSERT_EQ(test::run_program({"/usr/bin/mutool", "merge", "-o", (tmp / "a.pdf").string(),
                               (tmp / "b.pdf").string(), "1-2999"})
                .status,
            0);
  for (const char* name : {"a.pdf", "b.pdf"}) {
    test::FileRows rows{name, {}, "pdf", "paged"};
    const long long id = test::add_file_rows(ix, root, rows);
    Json out = _paged(ix, *ix.store().file_record(id), Query(""), "", true);
    const bool measured = std::string(name) == "a.pdf";
    ASSERT_EQ(out["pages"].size(), measured ? 2999u : 3000u) << name;
    EXPECT_EQ(to_json(out["pages"][0]), "[300.0, 200.0]") << name;
    EXPECT_EQ(to_json(out["pages"].back()), measured ? "[400.0, 500.0]" : "[300.0, 200.0]") << name;
  }
}

// Width, height and colour type from a PNG's header.
struct PngHead {
  unsigned w = 0, h = 0;
  int colour = -1;
};
PngHead png_head(const std::string& png) {
  if (png.size() < 26 || png.compare(1, 3, "PNG") != 0) return {};
  auto be = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(png[at + i]);
    return v;
  };
  return {be(16), be(20), static_cast<unsigned char>(png[25])};
}

TEST(Render, ScaleFollowsTheWantedWidthWithinItsBoundsAndTheCaps) {
  struct Case {
    double w, h, wanted, scale;
  };
  const Case cases[] = {
      {612, 792, 1000, 1000.0 / 612},  // fits: the wanted width exactly
      {612, 792, 100, 0.2},            // held at the lowest scale
      {612, 792, 10000, 8.0},          // held at the highest scale
      {0, 792, 500, 1.0},              // a page of no width renders at scale 1
      {612, 792, -5, 0.2},
      {5000, 200, 10000, 9999.0 / 5000},  // long side capped
  };
  for (const auto& c : cases)
    EXPECT_DOUBLE_EQ(render_scale(c.w, c.h, c.wanted), c.scale)
        << c.w << "x" << c.h << " " << c.wanted;
  // A poster at the highest scale: both caps hold, and the scale is the largest that fits.
  for (double side : {14400.0, 100000.0}) {
    const double s = render_scale(side, side, 1e9);
    const double px = (side * s + 1) * (side * s + 1);
    EXPECT_LE(px, MAX_IMAGE_PIXELS) << side;
    EXPECT_GT(px, MAX_IMAGE_PIXELS * 0.999) << side;
    EXPECT_LE(side * s + 1, MAX_IMAGE_SIDE) << side;
  }
}

TEST(Render, PngsOfTheWantedWidthAndNothingForPagesThatAreNotThere) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  make_pdf(d.root / "banner.pdf", {PageLayout{5000, 200, {{10, 100, 50, "banner"}}}});
  d.run();
  const long long id = d.id_of("river.pdf");
  struct Case {
    long long page;
    double wanted;
    unsigned w, h;
  };
  const Case cases[] = {{0, 1000, 1000, 1294}, {2, 100, 123, 159}};
  for (const auto& c : cases) {
    auto png = render(d.ix, id, c.page, c.wanted);
    ASSERT_TRUE(png) << c.wanted;
    PngHead head = png_head(*png);
    EXPECT_NEAR(head.w, c.w, 1) << c.wanted;
    EXPECT_NEAR(head.h, c.h, 1) << c.wanted;
    EXPECT_EQ(head.colour, 2) << "RGB without alpha";
  }
  // The banner at scale 2 would be 10000 pixels wide: capped.
  PngHead banner = png_head(*render(d.ix, d.id_of("banner.pdf"), 0, 10000));
  EXPECT_LE(banner.w, MAX_IMAGE_SIDE);
  EXPECT_GE(banner.w, MAX_IMAGE_SIDE - 2);

  EXPECT_FALSE(render(d.ix, id, 3, 1000));
  EXPECT_FALSE(render(d.ix, id, -1, 1000));
  EXPECT_FALSE(render(d.ix, id + 1000, 0, 1000));
  fs::remove(d.root / "banner.pdf");
  EXPECT_FALSE(render(d.ix, d.id_of("banner.pdf"), 0, 1000));
}

TEST(Render, DamagedDocumentsFailWithTheLibrarysText) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  d.run();
  test::write_file(d.root / "river.pdf", "no PDF at all");
  try {
    render(d.ix, d.id_of("river.pdf"), 0, 1000);
    FAIL() << "rendered a document without pages";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_STREQ(e.what(), "no objects found");
  }
  // The document's lock was released on the way out: the next request does not wait for it.
  test::write_file(d.root / "river.pdf", "still no PDF");
  EXPECT_THROW(render(d.ix, d.id_of("river.pdf"), 0, 1000), Error);
}

TEST(DocCache, KeepsSixDocumentsInOrderOfLastUse) {
  test::TempDir tmp;
  std::vector<fs::path> files;
  for (int i = 0; i < 8; ++i) {
    files.push_back(tmp / ("d" + std::to_string(i) + ".pdf"));
    make_pdf(files.back(), {PageLayout{}});
  }
  DocCache cache;
  auto paths = [&] {
    std::vector<std::string> out;
    for (auto& [p, t] : cache.keys()) out.push_back(fs::path(p).filename().string());
    return out;
  };
  for (int i = 0; i < 6; ++i) cache.open(files[i]);
  cache.open(files[0]);  // used again: now the most recent
  cache.open(files[6]);  // the seventh closes the least recently used, d1
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"d6.pdf", "d0.pdf", "d5.pdf", "d4.pdf", "d3.pdf", "d2.pdf"}));
  // A changed file is opened afresh under its new time; the old entry ages out.
  struct timespec times[2] = {{1000, 0}, {1000, 500000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, files[2].c_str(), times, 0), 0);
  EXPECT_EQ(cache.open(files[2]).doc().page_count(), 1);
  auto keys = cache.keys();
  EXPECT_EQ(keys.front(), std::make_pair(files[2].string(), 1000.5));
  EXPECT_EQ(paths(),
            (std::vector<std::string>{"d2.pdf", "d6.pdf", "d0.pdf", "d5.pdf", "d4.pdf", "d3.pdf"}));
}

TEST(DocCache, ADocumentInUseHoldsUpOnlyItsOwnRequests) {
  test::TempDir tmp;
  make_pdf(tmp / "busy.pdf", {PageLayout{}});
  make_pdf(tmp / "other.pdf", {PageLayout{}});
  DocCache cache;
  const DocCache::Lease busy = cache.open(tmp / "busy.pdf");
  // Another document opens at once on another thread while the first is in use...
  std::thread([&] { EXPECT_EQ(cache.open(tmp / "other.pdf").doc().page_count(), 1); }).join();
  // ...and a second request for the busy one gives up when its wait runs out.
  std::thread([&] {
    try {
      cache.open(tmp / "busy.pdf", 0.05);
      ADD_FAILURE() << "used a document another request holds";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "TimeoutError");
    }
  }).join();
}

TEST(DocCache, APipeSwappedInIsRefusedWithoutWaiting) {
  test::TempDir tmp;
  ASSERT_EQ(mkfifo((tmp / "swapped.pdf").c_str(), 0600), 0);
  DocCache cache;
  try {
    cache.open(tmp / "swapped.pdf");  // opening it to read would wait for a writer for ever
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
    EXPECT_NE(std::string(e.what()).find("Not a regular file"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(cache.keys().empty());
}

TEST(ZipPart, ExactMemberNamesOnly) {
  Indexed d;
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/report.docx", d.root / "report.docx");
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  d.run();
  const long long id = d.id_of("report.docx");
  auto want =
      test::run_program({"/usr/bin/env", "python3", "-c",
                         "import sys, zipfile; "
                         "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))",
                         (d.root / "report.docx").string(), "word/media/rId22.png"});
  ASSERT_EQ(want.status, 0);
  auto got = zip_part(d.ix, id, "word/media/rId22.png");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->size(), static_cast<long long>(want.out.size()));
  EXPECT_EQ(read_part(*got), want.out);
  for (const char* name : {"word/media/RID22.png", "../word/media/rId22.png",
                           "/word/media/rId22.png", "word/media/", "", "nothing.png"})
    EXPECT_FALSE(zip_part(d.ix, id, name)) << name;
  EXPECT_FALSE(zip_part(d.ix, id, std::string("word/media/rId22.png\0x", 22)));
  EXPECT_FALSE(zip_part(d.ix, id + 1000, "word/media/rId22.png"));

  // No ZIP archive, or no file: failures with their own texts.
  try {
    zip_part(d.ix, d.id_of("river.pdf"), "word/media/rId22.png");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "BadZipFile") << e.what();
  }
  fs::remove(d.root / "report.docx");
  EXPECT_THROW(zip_part(d.ix, id, "word/media/rId22.png"), Error);
}

TEST(Preview, FilesThatCrashedAWorkerOrAreNoRegularFilesAreNeverOpened) {
  Indexed d;
  make_pdf(d.root / "river.pdf", RIVER_PAGES);
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/report.docx", d.root / "report.docx");
  d.run();
  // A stand-in for a document that crashed the library: this content would open fine, so only
  // the stored record can keep it closed.
  for (const char* rel : {"river.pdf", "report.docx"}) d.mark_crashed(rel);
  const long long pdf = d.id_of("river.pdf"), docx = d.id_of("report.docx");
  EXPECT_EQ(build(d.ix, pdf, "river"), (Json{{"error", CRASH_TEXT}}));
  EXPECT_EQ(build(d.ix, docx, "report"), (Json{{"error", CRASH_TEXT}}));
  EXPECT_FALSE(render(d.ix, pdf, 0, 1000));
  EXPECT_FALSE(zip_part(d.ix, docx, "word/media/rId22.png"));
  for (auto& [path, t] : _docs().keys()) EXPECT_NE(path, (d.root / "river.pdf").string());

  // A pipe where an indexed file was: refused without being opened (opening would block).
  for (const char* rel : {"river.pdf", "report.docx"}) {
    fs::remove(d.root / rel);
    ASSERT_EQ(mkfifo((d.root / rel).c_str(), 0600), 0);
  }
  test::set_file_state(d.ix, "", "ok", std::nullopt);
  EXPECT_EQ(
      build(d.ix, pdf, "river"),
      (Json{{"error", std::string(FILE_NOT_FOUND) + "\n" + (d.root / "river.pdf").string()}}));
  EXPECT_FALSE(render(d.ix, pdf, 0, 1000));
  EXPECT_THROW(zip_part(d.ix, docx, "word/media/rId22.png"), Error);
}

}  // namespace
}  // namespace qlm
