// Paged documents and images, read through MuPDF from fixtures made by
// tests/fixtures/paged/make_fixtures.sh. Most OCR cases use a scripted engine that records the
// images it is given; a few run the installed tesseract.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/ocr.h"
#include "extract/options.h"
#include "extract/readers.h"
#include "test_support.h"
#include "util/error.h"
#include "util/process.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests" / "fixtures" / "paged" / name;
}

const std::string RECOGNISED =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_"
    "num\tleft\ttop\twidth\theight\tconf\ttext\n"
    "1\t1\t0\t0\t0\t0\t0\t0\t1000\t500\t-1\t\n"
    "5\t1\t1\t1\t1\t1\t100\t50\t200\t40\t96\tscanned\n"
    "5\t1\t1\t1\t1\t2\t320\t50\t200\t40\t96\twords\n";
const std::string NOTHING =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_"
    "num\tleft\ttop\twidth\theight\tconf\ttext\n"
    "1\t1\t0\t0\t0\t0\t0\t0\t1000\t500\t-1\t\n";

// A scripted engine installed as the process's engine: each run appends its image path to
// `calls`, keeps a copy of the image as img-<n>.png, then prints `table` (or fails with `boom`).
class FakeEngine {
 public:
  explicit FakeEngine(const std::string& table, int status = 0) {
    write_file(dir_ / "out.tsv", table);
    fs::path exe = dir_ / "tesseract";
    const std::string d = dir_.path().string();
    write_file(exe,
               "#!/bin/sh\n"
               "echo \"$1\" >> '" +
                   d +
                   "/calls'\n"
                   "n=$(wc -l < '" +
                   d +
                   "/calls')\n"
                   "cp \"$1\" '" +
                   d +
                   "/img-'$n.png 2>/dev/null\n"
                   "cat '" +
                   d +
                   "/out.tsv'\n"
                   "echo boom >&2\n"
                   "exit " +
                   std::to_string(status) + "\n");
    fs::permissions(exe, fs::perms::owner_all);
    _set_tesseract_path(exe);
  }
  ~FakeEngine() { _set_tesseract_path(std::nullopt); }

  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    std::ifstream f(dir_ / "calls");
    for (std::string line; std::getline(f, line);) out.push_back(line);
    return out;
  }
  fs::path image(int n) const { return dir_ / ("img-" + std::to_string(n) + ".png"); }

 private:
  TempDir dir_;
};

struct PngInfo {
  unsigned w = 0, h = 0, colour_type = 0;
};

PngInfo png_info(const fs::path& p) {
  const std::string b = test::read_file(p);
  if (b.size() < 26) return {};
  auto be32 = [&](size_t at) {
    return (unsigned(uint8_t(b[at])) << 24) | (unsigned(uint8_t(b[at + 1])) << 16) |
           (unsigned(uint8_t(b[at + 2])) << 8) | unsigned(uint8_t(b[at + 3]));
  };
  return {be32(16), be32(20), unsigned(uint8_t(b[25]))};
}

std::vector<int> ocr_pages(const Doc& d) {
  std::vector<int> out;
  for (const auto& p : d.ocr) out.push_back(p.page);
  return out;
}

std::vector<std::string> texts(const Doc& d) {
  std::vector<std::string> out;
  for (const auto& b : d.blocks) out.push_back(b.text);
  return out;
}

Options budget(int pages) {
  Options o;
  o.ocr_pdf_pages = pages;
  return o;
}

class Paged : public ::testing::Test {
 protected:
  void SetUp() override { _set_tesseract_path(std::nullopt); }
};

TEST_F(Paged, TextPagesKeepTheirTextInReadingOrder) {
  {
    // A failed OCR run earlier in the process must not leak into a document without OCR.
    FakeEngine failing(NOTHING, 1);
    EXPECT_EQ(ext_paged(fixture("scan.pdf"), {}).notice, "OCR failed (exit 1): boom");
  }
  FakeEngine engine(RECOGNISED);
  Doc d = ext_paged(fixture("text.pdf"), {});
  EXPECT_EQ(d.kind, "paged");
  EXPECT_EQ(d.pages, 2);
  EXPECT_EQ(texts(d), (std::vector<std::string>{
                          "Upper heading opens the page.\n\nLower paragraph closes the page.\n\n",
                          "Second page of the sample document.\n\n"}));
  EXPECT_FALSE(d.blocks[0].html);
  EXPECT_TRUE(d.ocr.empty());
  EXPECT_FALSE(d.notice);
  EXPECT_TRUE(engine.calls().empty());
}

// mixed.pdf: 0 long text and an image, 1 "Page 3" and an image, 2 blank, 3 "Page 3" without an
// image, 4 an image only.
TEST_F(Paged, PagesWithoutTextOfTheirOwnGoToOcr) {
  {
    FakeEngine engine(RECOGNISED);
    Doc d = ext_paged(fixture("mixed.pdf"), {});
    EXPECT_EQ(engine.calls().size(), 3u);
    EXPECT_EQ(ocr_pages(d), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(texts(d), (std::vector<std::string>{"This page has plenty of its own text.\n\n",
                                                  "scanned words", "scanned words", "Page 3\n\n",
                                                  "scanned words"}));
    ASSERT_EQ(d.ocr[0].words.size(), 2u);
    EXPECT_EQ(d.ocr[0].w, 1000);
    EXPECT_EQ(d.ocr[0].h, 500);
    EXPECT_DOUBLE_EQ(d.ocr[0].words[1].x1, 0.52);
    EXPECT_FALSE(d.notice);
  }
  {
    // The engine recognises nothing: the page's own short text is replaced all the same.
    FakeEngine engine(NOTHING);
    Doc d = ext_paged(fixture("mixed.pdf"), {});
    EXPECT_EQ(ocr_pages(d), (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(d.blocks[1].text, "");
    EXPECT_TRUE(d.ocr[0].words.empty());
    EXPECT_FALSE(d.notice);
  }
}

TEST_F(Paged, OcrBudgetAndSwitches) {
  struct Case {
    std::string name;
    Options options;
    bool engine;
    std::vector<int> pages;
  };
  Options off;
  off.ocr = false;
  const Case cases[] = {
      {"budget 2 is spent on the first qualifying pages", budget(2), true, {1, 2}},
      {"budget 0", budget(0), true, {}},
      {"negative budget", budget(-3), true, {}},
      {"OCR switched off", off, true, {}},
      {"no engine", {}, false, {}},
  };
  for (const auto& c : cases) {
    std::optional<FakeEngine> engine;
    if (c.engine) engine.emplace(RECOGNISED, 1);  // failing, so any attempt would leave a notice
    Doc d = ext_paged(fixture("mixed.pdf"), c.options);
    const bool any = !c.pages.empty() && c.engine;
    EXPECT_EQ(engine ? engine->calls().size() : 0u, any ? c.pages.size() : 0u) << c.name;
    EXPECT_EQ(d.notice.has_value(), any) << c.name;
    EXPECT_EQ(d.blocks[3].text, "Page 3\n\n") << c.name;
    EXPECT_EQ(d.blocks[1].text, "Page 3\n\n") << c.name;
  }
}

TEST_F(Paged, ImagesInsideFormsCountAndSelfListingFormsEnd) {
  FakeEngine engine(RECOGNISED);
  Doc d = ext_paged(fixture("forms.pdf"), {});
  EXPECT_EQ(ocr_pages(d), std::vector<int>{1});
  EXPECT_EQ(texts(d), (std::vector<std::string>{"Page 3\n\n", "scanned words"}));
}

TEST_F(Paged, ScannedDocumentBeyondTheBudget) {
  FakeEngine engine(RECOGNISED);
  Doc d = ext_paged(fixture("scan40.pdf"), {});
  EXPECT_EQ(d.pages, 40);
  ASSERT_EQ(d.blocks.size(), 40u);
  EXPECT_EQ(engine.calls().size(), 30u);
  EXPECT_EQ(d.ocr.size(), 30u);
  EXPECT_EQ(d.ocr.back().page, 29);
  EXPECT_EQ(d.blocks[29].text, "scanned words");
  EXPECT_EQ(d.blocks[30].text, "");
  EXPECT_EQ(d.blocks[39].text, "");
}

TEST_F(Paged, PagesAreRenderedGreyAt300DpiCappedAt5000Pixels) {
  FakeEngine engine(NOTHING);
  Doc d = ext_paged(fixture("sizes.pdf"), {});
  ASSERT_EQ(engine.calls().size(), 2u);
  struct Want {
    unsigned w, h;
  };
  const Want want[] = {{2480, 3508}, {5000, 3333}};  // A4; 1500 by 1000 points
  for (int i = 0; i < 2; ++i) {
    PngInfo png = png_info(engine.image(i + 1));
    EXPECT_NEAR(png.w, want[i].w, 1) << i;
    EXPECT_NEAR(png.h, want[i].h, 1) << i;
    EXPECT_EQ(png.colour_type, 0u) << "grey " << i;
    // The temporary image is gone once the page is read.
    EXPECT_FALSE(fs::exists(engine.calls()[i])) << engine.calls()[i];
    EXPECT_EQ(fs::path(engine.calls()[i]).extension(), ".png");
  }
}

TEST_F(Paged, Encryption) {
  Doc locked = ext_paged(fixture("encrypted-user.pdf"), {});
  EXPECT_EQ(locked.notice, "Password protected");
  EXPECT_EQ(locked.pages, 0);
  EXPECT_TRUE(locked.blocks.empty());
  // Encrypted with an owner password only: opens without one.
  Doc open = ext_paged(fixture("encrypted-owner.pdf"), {});
  EXPECT_FALSE(open.notice);
  EXPECT_EQ(open.pages, 2);
  EXPECT_EQ(open.blocks[1].text, "Second page of the sample document.\n\n");
}

TEST_F(Paged, OtherPagedFormats) {
  struct Case {
    std::string file;
    int pages;
    std::string first_text;
  };
  const Case cases[] = {
      {"book.xps", 2, "Harbour pilots sailed at dawn\n\n"},
      {"book.oxps", 2, "Harbour pilots sailed at dawn\n\n"},
      {"book.epub", 0, "Lighthouse Notes"},
      {"book.fb2", 0, "Lighthouse Notes"},
      {"book.cbz", 1, ""},
  };
  for (const auto& c : cases) {
    Doc d = extract(fixture(c.file), {});
    EXPECT_EQ(d.kind, "paged") << c.file;
    if (c.pages) {
      EXPECT_EQ(d.pages, c.pages) << c.file;
    } else {
      EXPECT_GE(d.pages, 1) << c.file;
    }
    ASSERT_EQ(d.blocks.size(), static_cast<size_t>(d.pages)) << c.file;
    EXPECT_EQ(d.blocks[0].text.substr(0, c.first_text.size()), c.first_text) << c.file;
    std::string all;
    for (const auto& t : texts(d)) all += t;
    if (c.file.find("book.epub") == 0 || c.file.find("book.fb2") == 0) {
      EXPECT_NE(all.find("seventeen gulls"), std::string::npos) << c.file;
    }
  }
  // Other formats report no images, so only their pages without text go to OCR.
  FakeEngine engine(RECOGNISED);
  EXPECT_EQ(ocr_pages(extract(fixture("book.cbz"), {})), std::vector<int>{0});
  EXPECT_TRUE(extract(fixture("book.xps"), {}).ocr.empty());
}

TEST_F(Paged, DamagedFilesFailCleanly) {
  TempDir dir;
  write_file(dir / "empty.pdf", "");
  write_file(dir / "text.epub", "just some text, not a zip");
  struct Case {
    fs::path file;
    bool must_fail;
  };
  const Case cases[] = {
      {fixture("garbage.pdf"), true},    {fixture("truncated.pdf"), false},
      {fixture("scribbled.pdf"), false}, {dir / "empty.pdf", true},
      {dir / "text.epub", true},         {dir / "missing.pdf", true},
  };
  FakeEngine engine(RECOGNISED);  // repaired pages without text go through OCR as well
  for (const auto& c : cases) {
    try {
      Doc d = ext_paged(c.file, {});
      EXPECT_FALSE(c.must_fail) << c.file;
      EXPECT_EQ(d.blocks.size(), static_cast<size_t>(d.pages)) << c.file;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError") << c.file;
      EXPECT_STRNE(e.what(), "") << c.file;
    }
  }
  try {
    ext_paged(fixture("garbage.pdf"), {});
    ADD_FAILURE() << "garbage.pdf opened";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "no objects found");
  }
}

// The installed engine on a scanned page.
TEST_F(Paged, RealEngineOnAScannedPage) {
  auto engine = find_program("tesseract");
  ASSERT_TRUE(engine) << "tesseract is not installed";
  _set_tesseract_path(engine);
  Doc d = ext_paged(fixture("scan.pdf"), {});
  ASSERT_EQ(d.ocr.size(), 1u) << d.notice.value_or("");
  EXPECT_EQ(d.blocks[0].text, "quick brown fox\njumps over lazy dogs");
  // 595 by 842 points at 300 dpi.
  EXPECT_NEAR(d.ocr[0].w, 2480, 1);
  EXPECT_NEAR(d.ocr[0].h, 3508, 1);
  // The image is drawn from x 40 points; its first word starts near there.
  EXPECT_NEAR(d.ocr[0].words[0].x0, 60.0 / 595, 0.03);
}

class Images : public Paged {};

TEST_F(Images, WithoutOcr) {
  const std::string notice = "OCR disabled or tesseract not found - indexed by file name only";
  Options off;
  off.ocr = false;
  for (bool engine : {false, true}) {
    std::optional<FakeEngine> fake;
    if (engine) fake.emplace(RECOGNISED);
    Doc d = ext_image(fixture("words.png"), engine ? off : Options{});
    EXPECT_EQ(d.kind, "paged");
    EXPECT_EQ(d.pages, 1);
    EXPECT_EQ(texts(d), std::vector<std::string>{""});
    EXPECT_EQ(d.notice, notice);
    EXPECT_TRUE(d.ocr.empty());
  }
}

TEST_F(Images, RenderScaleAndSmallImages) {
  struct Case {
    std::string file;
    unsigned width;  // of the image sent to the engine; 0: not sent
  };
  const Case cases[] = {
      {"w400.png", 1200}, {"w1000.png", 1600}, {"w2000.png", 2000}, {"tiny.png", 0}};
  for (const auto& c : cases) {
    FakeEngine engine(RECOGNISED);
    Doc d = ext_image(fixture(c.file), {});
    EXPECT_FALSE(d.notice) << c.file;
    if (!c.width) {
      EXPECT_TRUE(engine.calls().empty()) << c.file;
      EXPECT_EQ(texts(d), std::vector<std::string>{""}) << c.file;
      EXPECT_TRUE(d.ocr.empty()) << c.file;
      continue;
    }
    ASSERT_EQ(engine.calls().size(), 1u) << c.file;
    PngInfo png = png_info(engine.image(1));
    EXPECT_NEAR(png.w, c.width, 1) << c.file;
    EXPECT_EQ(png.colour_type, 2u) << "colour without alpha: " << c.file;
    EXPECT_FALSE(fs::exists(engine.calls()[0])) << c.file;
    EXPECT_EQ(texts(d), std::vector<std::string>{"scanned words"}) << c.file;
    ASSERT_EQ(d.ocr.size(), 1u);
    EXPECT_EQ(d.ocr[0].page, 0);
  }
}

// ImageMagick, which made the fixtures; the test images are made on the spot in a temporary folder.
fs::path imagemagick() {
  const fs::path im = "/usr/bin/convert";
  if (!fs::exists(im)) ADD_FAILURE() << "ImageMagick's convert is not installed";
  return im;
}

void make_image(const fs::path& out, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {imagemagick().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back(out.string());
  ProcessResult r = run_process(argv, {});
  ASSERT_EQ(r.status, 0) << r.err;
}

TEST_F(Images, RenderingsStayWithinThePageBound) {
  struct Case {
    std::string name, size, density;
    unsigned w, h;  // of the image sent to the engine
  };
  const Case cases[] = {
      // An A4 scan at 300 dpi stored at 72 dpi, one point a pixel: sent at full size.
      {"scan72", "2480x3508", "72", 2480, 3508},
      // The same scan with its resolution: 595 points wide, sent 1600 pixels wide as before.
      {"scan300", "2480x3508", "300", 1600, 2263},
      // Wider than a page image may be: scaled down to 5000 pixels on the longer side.
      {"strip", "6000x1500", "72", 5000, 1250},
      {"tower", "900x9000", "72", 500, 5000},
      // A strip of one line of text: enlarged until its shorter side has 100 pixels.
      {"line", "300x20", "72", 1500, 100},
      {"thin", "600x10", "72", 4800, 80},  // at most eightfold
  };
  TempDir dir;
  for (const auto& c : cases) {
    const fs::path img = dir / (c.name + ".png");
    make_image(img, {"-size", c.size, "xc:white", "-units", "PixelsPerInch", "-density", c.density,
                     "-type", "Grayscale"});
    FakeEngine engine(RECOGNISED);
    Doc d = ext_image(img, {});
    ASSERT_EQ(engine.calls().size(), 1u) << c.name;
    PngInfo png = png_info(engine.image(1));
    EXPECT_NEAR(png.w, c.w, 1) << c.name;
    EXPECT_NEAR(png.h, c.h, 1) << c.name;
    EXPECT_FALSE(d.notice) << c.name;
  }
}

// A white PNG of w by h pixels, one bit each; ImageMagick's resource limits keep it from making
// images this large, so it is written here.
void write_white_png(const fs::path& out, unsigned w, unsigned h) {
  std::string raw;
  const std::string row = '\0' + std::string((w + 7) / 8, '\xff');
  z_stream z{};
  ASSERT_EQ(deflateInit(&z, Z_BEST_SPEED), Z_OK);
  std::string idat(1 << 20, '\0');
  std::string packed;
  for (unsigned y = 0; y <= h; ++y) {
    const bool last = y == h;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
    z.avail_in = last ? 0 : static_cast<uInt>(row.size());
    do {
      z.next_out = reinterpret_cast<Bytef*>(idat.data());
      z.avail_out = static_cast<uInt>(idat.size());
      deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
      packed.append(idat.data(), idat.size() - z.avail_out);
    } while (z.avail_out == 0);
  }
  deflateEnd(&z);
  auto be32 = [](unsigned v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  auto chunk = [&](const std::string& type, const std::string& data) {
    const std::string body = type + data;
    return be32(static_cast<unsigned>(data.size())) + body +
           be32(static_cast<unsigned>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                            static_cast<uInt>(body.size()))));
  };
  const std::string ihdr = be32(w) + be32(h) + std::string{1, 0, 0, 0, 0};  // 1 bit grey
  write_file(out,
             "\x89PNG\r\n\x1a\n" + chunk("IHDR", ihdr) + chunk("IDAT", packed) + chunk("IEND", ""));
}

TEST_F(Images, HugeImagesAreNotDecoded) {
  TempDir dir;
  FakeEngine engine(RECOGNISED);
  // 24,000 by 24,000 white pixels in a file of well under a megabyte.
  write_white_png(dir / "white.png", 24000, 24000);
  ASSERT_LT(fs::file_size(dir / "white.png"), 1u << 20);
  // Images the library cannot read are given to the engine whole only when small enough.
  make_image(dir / "lossy.webp", {"-size", "6000x100", "xc:white"});
  make_image(dir / "lossless.webp",
             {"-size", "100x5001", "xc:white", "-define", "webp:lossless=true"});
  struct Case {
    std::string file, notice;
  };
  const Case cases[] = {
      {"white.png", "Image too large for OCR (24000 x 24000 pixels) - indexed by file name only"},
      {"lossy.webp", "Image too large for OCR (6000 x 100 pixels) - indexed by file name only"},
      {"lossless.webp", "Image too large for OCR (100 x 5001 pixels) - indexed by file name only"},
  };
  for (const auto& c : cases) {
    Doc d = ext_image(dir / c.file, {});
    EXPECT_EQ(d.notice, c.notice) << c.file;
    EXPECT_EQ(texts(d), std::vector<std::string>{""}) << c.file;
    EXPECT_EQ(d.pages, 1) << c.file;
    EXPECT_TRUE(d.ocr.empty()) << c.file;
  }
  EXPECT_TRUE(engine.calls().empty());
}

TEST_F(Images, FilesMuPdfCannotOpenGoToTheEngineDirectly) {
  for (const char* file : {"words.webp", "broken.png"}) {
    FakeEngine engine(RECOGNISED);
    Doc d = ext_image(fixture(file), {});
    EXPECT_EQ(engine.calls(), std::vector<std::string>{fixture(file).string()}) << file;
    EXPECT_EQ(d.blocks[0].text, "scanned words") << file;
  }
}

TEST_F(Images, RealEngine) {
  auto engine = find_program("tesseract");
  ASSERT_TRUE(engine) << "tesseract is not installed";
  _set_tesseract_path(engine);
  struct Case {
    std::string file, text, notice_start;
  };
  const Case cases[] = {
      {"words.png", "quick brown fox\njumps over lazy dogs", ""},
      {"words.webp", "quick brown fox\njumps over lazy dogs", ""},
      {"broken.png", "", "OCR failed (exit 1): "},
  };
  for (const auto& c : cases) {
    Doc d = ext_image(fixture(c.file), {});
    EXPECT_EQ(d.blocks.at(0).text, c.text) << c.file;
    if (c.notice_start.empty()) {
      EXPECT_FALSE(d.notice) << c.file << ": " << d.notice.value_or("");
      ASSERT_EQ(d.ocr.size(), 1u) << c.file;
      EXPECT_EQ(d.ocr[0].words.size(), 7u) << c.file;
    } else {
      ASSERT_TRUE(d.notice) << c.file;
      EXPECT_EQ(d.notice->rfind(c.notice_start, 0), 0u) << *d.notice;
      EXPECT_TRUE(d.ocr.empty()) << c.file;
    }
  }
  // 1000 points wide: rendered at 1.6.
  Doc d = ext_image(fixture("words.png"), {});
  EXPECT_EQ(d.ocr.at(0).w, 1600);
  EXPECT_EQ(d.ocr.at(0).h, 576);
}

}  // namespace
}  // namespace qlm
