// The MuPDF layer on the fixtures of tests/fixtures/paged (made by make_fixtures.sh there): many
// threads at once, each with its own clone; word boxes against the page text; failures; PNGs.
#include "extract/mupdf.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <thread>

#include "extract/doc.h"
#include "extract/readers.h"
#include "test_support.h"
#include "util/error.h"
#include "util/utf8.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests" / "fixtures" / "paged" / name;
}

// Text split at white space, as a reader of the indexed text sees its words.
std::vector<std::string> split_words(const std::string& text) {
  std::vector<std::string> out;
  std::string word;
  for (char32_t c : utf8_decode(text)) {
    if (is_space(c)) {
      if (!word.empty()) out.push_back(std::move(word));
      word.clear();
    } else {
      utf8_append(word, c);
    }
  }
  if (!word.empty()) out.push_back(std::move(word));
  return out;
}

std::vector<std::string> texts(const std::vector<MuWord>& words) {
  std::vector<std::string> out;
  for (const auto& w : words) out.push_back(w.text);
  return out;
}

// Everything the layer reads from a document, as one string: page count, then per page its
// bounds, text, words with boxes, whether it has images, and its PNG at a small scale.
std::string everything(Mu& mu, const fs::path& path) {
  MuDoc doc = mu.open(path);
  std::string out = std::to_string(doc.page_count()) + "\n";
  for (int i = 0; i < doc.page_count(); ++i) {
    MuPage page = doc.page(i);
    const MuRect r = page.bounds();
    out += std::to_string(r.x0) + " " + std::to_string(r.y0) + " " + std::to_string(r.x1) + " " +
           std::to_string(r.y1) + "\n";
    MuText text = page.text();
    out += text.plain();
    for (const auto& w : text.words())
      out += w.text + " " + std::to_string(w.box.x0) + " " + std::to_string(w.box.y0) + " " +
             std::to_string(w.box.x1) + " " + std::to_string(w.box.y1) + "\n";
    out += page.has_images() ? "images\n" : "no images\n";
    out += page.png(0.25);
  }
  return out;
}

const char* const DOCUMENTS[] = {"text.pdf",  "mixed.pdf", "forms.pdf",           "book.xps",
                                 "book.epub", "book.fb2",  "encrypted-owner.pdf", "words.png",
                                 "book.cbz"};

TEST(MuPdf, ClonesOnManyThreadsReadTheSameAsOne) {
  std::vector<std::string> want;
  {
    Mu mu;
    for (const char* d : DOCUMENTS) want.push_back(everything(mu, fixture(d)));
  }
  // The text of text.pdf as extraction has always given it: blocks in reading order although
  // the lower one is drawn first.
  EXPECT_NE(want[0].find("\nUpper heading opens the page.\n\nLower paragraph closes the page.\n\n"),
            std::string::npos);

  constexpr int THREADS = 4, ROUNDS = 6;
  std::vector<std::vector<std::string>> got(THREADS);
  std::vector<std::thread> threads;
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      Mu mu;  // one clone per thread, shared store, fonts and glyph cache underneath
      for (int round = 0; round < ROUNDS; ++round)
        for (const char* d : DOCUMENTS) got[t].push_back(everything(mu, fixture(d)));
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < THREADS; ++t) {
    ASSERT_EQ(got[t].size(), ROUNDS * std::size(DOCUMENTS)) << t;
    for (size_t i = 0; i < got[t].size(); ++i)
      EXPECT_TRUE(got[t][i] == want[i % std::size(DOCUMENTS)])
          << "thread " << t << ", " << DOCUMENTS[i % std::size(DOCUMENTS)];
  }
}

TEST(MuPdf, WordsAreThePageTextsWordsWithTheirBoxes) {
  Mu mu;
  for (const char* d : DOCUMENTS) {
    MuDoc doc = mu.open(fixture(d));
    for (int i = 0; i < doc.page_count(); ++i) {
      MuPage page = doc.page(i);
      MuText text = page.text();
      const auto words = text.words();
      EXPECT_EQ(texts(words), split_words(text.plain())) << d << " page " << i;
      const MuRect r = page.bounds();
      for (const auto& w : words) {
        EXPECT_LT(w.box.x0, w.box.x1) << d << ": " << w.text;
        EXPECT_LT(w.box.y0, w.box.y1) << d << ": " << w.text;
        EXPECT_GE(w.box.x0, r.x0 - 1) << d << ": " << w.text;
        EXPECT_LE(w.box.x1, r.x1 + 1) << d << ": " << w.text;
      }
    }
  }
  // Reading order: the upper heading comes first although the lower paragraph is drawn first.
  const auto words = mu.open(fixture("text.pdf")).page(0).text().words();
  ASSERT_EQ(texts(words),
            split_words("Upper heading opens the page. Lower paragraph closes the page."));
  // Drawn at x 72 with baselines 142 (24 points) and 642 (14 points) from the top.
  EXPECT_NEAR(words[0].box.x0, 72, 0.5);
  EXPECT_LT(words[0].box.y0, 142);
  EXPECT_GT(words[0].box.y1, 142);
  EXPECT_LT(words[0].box.x1, words[1].box.x0);
  EXPECT_LT(words[5].box.y0, 642);
  EXPECT_GT(words[5].box.y1, 642);
}

// A one-page PDF whose font encoding puts the glyphs "fi" and "fl" at codes 1 and 2, so the page
// draws "office flow" with two ligature glyphs; a second line holds plain words.
void write_ligature_pdf(const fs::path& path) {
  const std::string content =
      "BT /F 20 Tf 50 200 Td (of\\001ce \\002ow) Tj 0 -40 Td (plain words) Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 400 300] /Contents 5 0 R "
      "/Resources << /Font << /F 4 0 R >> >> >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica "
      "/Encoding << /Type /Encoding /Differences [1 /fi 2 /fl] >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
  };
  std::string pdf = "%PDF-1.7\n";
  std::string xref = "xref\n0 6\n0000000000 65535 f \n";
  for (size_t i = 0; i < std::size(objects); ++i) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    xref += entry;
    pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const size_t at = pdf.size();
  pdf +=
      xref + "trailer\n<< /Size 6 /Root 1 0 R >>\nstartxref\n" + std::to_string(at) + "\n%%EOF\n";
  write_file(path, pdf);
}

// Ligatures read as typed, in the indexed text and in the word boxes alike, and the boxes are
// those of MuPDF's own tool (`mutool draw -F stext` on the same file), from the first glyph's
// left edge to the last glyph's right edge.
TEST(MuPdf, LigaturesExpandInTextAndWordsAlike) {
  TempDir dir;
  write_ligature_pdf(dir / "ligatures.pdf");
  Mu mu;
  const auto words = mu.open(dir / "ligatures.pdf").page(0).text().words();
  ASSERT_EQ(texts(words), (std::vector<std::string>{"office", "flow", "plain", "words"}));
  const MuRect want[] = {{50, 78.5, 97.8, 105.98}, {103.36, 78.5, 138.92, 105.98}};
  for (int i = 0; i < 2; ++i) {
    EXPECT_NEAR(words[i].box.x0, want[i].x0, 0.01) << words[i].text;
    EXPECT_NEAR(words[i].box.y0, want[i].y0, 0.01) << words[i].text;
    EXPECT_NEAR(words[i].box.x1, want[i].x1, 0.01) << words[i].text;
    EXPECT_NEAR(words[i].box.y1, want[i].y1, 0.01) << words[i].text;
  }
  Doc d = ext_paged(dir / "ligatures.pdf", {});
  ASSERT_EQ(d.blocks.size(), 1u);
  EXPECT_EQ(d.blocks[0].text, "office flow\n\nplain words\n\n");
  EXPECT_EQ(split_words(d.blocks[0].text), texts(words));
}

// The library's own messages, unchanged: they are stored as the files' error rows.
TEST(MuPdf, FailuresKeepTheLibrarysMessages) {
  TempDir dir;
  write_file(dir / "empty.pdf", "");
  write_file(dir / "text.epub", "just some text, not a zip");
  struct Case {
    fs::path file;
    std::string message;
  };
  const Case cases[] = {
      {fixture("garbage.pdf"), "no objects found"},
      {dir / "empty.pdf", "cannot tell in file"},
      {dir / "text.epub", "cannot recognize zip archive"},
      {dir / "missing.pdf",
       "cannot open " + (dir / "missing.pdf").string() + ": No such file or directory"},
  };
  Mu mu;
  for (const auto& c : cases) {
    try {
      mu.open(c.file);
      ADD_FAILURE() << c.file << " opened";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "RuntimeError") << c.file;
      EXPECT_EQ(std::string(e.what()), c.message) << c.file;
    }
  }
  // The same Mu carries on after failures.
  MuDoc doc = mu.open(fixture("text.pdf"));
  EXPECT_FALSE(doc.needs_password());
  EXPECT_EQ(doc.page_count(), 2);
  try {
    doc.page(2);
    ADD_FAILURE() << "page 2 of 2 loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "RuntimeError");
    EXPECT_STREQ(e.what(), "Page not found: 3");
  }
  EXPECT_TRUE(mu.open(fixture("encrypted-user.pdf")).needs_password());
  EXPECT_FALSE(mu.open(fixture("encrypted-owner.pdf")).needs_password());
}

struct PngHeader {
  std::string signature;
  unsigned w = 0, h = 0, depth = 0, colour_type = 0;
};

PngHeader png_header(const std::string& b) {
  if (b.size() < 26) return {};
  auto be32 = [&](size_t at) {
    return (unsigned(uint8_t(b[at])) << 24) | (unsigned(uint8_t(b[at + 1])) << 16) |
           (unsigned(uint8_t(b[at + 2])) << 8) | unsigned(uint8_t(b[at + 3]));
  };
  return {b.substr(0, 8), be32(16), be32(20), unsigned(uint8_t(b[24])), unsigned(uint8_t(b[25]))};
}

TEST(MuPdf, PagesRenderToRgbPngsOfTheScaledSize) {
  struct Case {
    std::string file;
    int page;
    double scale;
    unsigned w, h;
  };
  const Case cases[] = {
      {"text.pdf", 0, 0.5, 298, 421},    // A4 in points
      {"sizes.pdf", 1, 0.2, 300, 200},   // 1500 by 1000 points
      {"words.png", 0, 1.6, 1600, 576},  // an image page: one point a pixel
  };
  Mu mu;
  for (const auto& c : cases) {
    const std::string png = mu.open(fixture(c.file)).page(c.page).png(c.scale);
    const PngHeader h = png_header(png);
    EXPECT_EQ(h.signature, "\x89PNG\r\n\x1a\n") << c.file;
    EXPECT_NEAR(h.w, c.w, 1) << c.file;
    EXPECT_NEAR(h.h, c.h, 1) << c.file;
    EXPECT_EQ(h.depth, 8u) << c.file;
    EXPECT_EQ(h.colour_type, 2u) << "RGB without alpha: " << c.file;
  }
  // The same page written to a file in grey.
  TempDir dir;
  mu.open(fixture("text.pdf")).page(0).save_png(dir / "grey.png", 0.5, Colours::GREY);
  const PngHeader grey = png_header(test::read_file(dir / "grey.png"));
  EXPECT_NEAR(grey.w, 298, 1);
  EXPECT_EQ(grey.colour_type, 0u);
}

}  // namespace
}  // namespace qlm
