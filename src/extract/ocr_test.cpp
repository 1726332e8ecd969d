/*
 * Checks the OCR code at three depths: the table reader on text built in memory, the engine call
 * on a shell script standing in for tesseract, and one run of an installed tesseract on a fixture
 * image. The row builders feed the reader tests directly, and also supply the output that the
 * script prints in the engine tests. The last OCR error and the chosen engine path belong to the
 * whole process, so a test reads the error right after the call that set it. Candidate search and
 * the life of the temporary page image are tested on real files.
 */
#include "extract/ocr.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/error.h"
#include "util/process.h"

namespace qlm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using test::write_file;

const std::string HEADER =
    "level\tpage_num\tblock_num\tpar_num\tline_num\tword_num\tleft\ttop\twidth\theight\tconf\ttext";

fs::path fixture(const std::string& name) {
  return test::source_dir() / "tests" / "fixtures" / "paged" / name;
}

// A word row: page, block, paragraph, line, box and confidence.
std::string word(const std::string& text, int block, int line, int left, int top, int width,
                 int height, const std::string& conf = "95") {
  // Page, paragraph and word number are fixed at 1, so block and line alone decide which text line
  // a word joins. The confidence is a string so that a case can pass something that is not a
  // number.
  return "5\t1\t" + std::to_string(block) + "\t1\t" + std::to_string(line) + "\t1\t" +
         std::to_string(left) + "\t" + std::to_string(top) + "\t" + std::to_string(width) + "\t" +
         std::to_string(height) + "\t" + conf + "\t" + text;
}

// Sizes are strings so that a test can pass a bad one. The closing tab matters: it makes the empty
// twelfth field, and the reader skips rows with fewer than twelve.
std::string page_row(const std::string& w, const std::string& h) {
  return "1\t1\t0\t0\t0\t0\t0\t0\t" + w + "\t" + h + "\t-1\t";
}

// The reader skips the first row unseen, so without the header the page row would be lost.
std::string table(const std::vector<std::string>& rows) {
  std::string out = HEADER + "\n";
  for (const auto& r : rows) out += r + "\n";
  return out;
}

std::string words_of(const OcrResult& r) {
  std::string s;
  for (const auto& w : r.words) s += (s.empty() ? "" : ",") + w.text;
  return s;
}

TEST(ReadTsv, WordsLinesAndConfidence) {
  struct Case {
    std::string name;
    std::vector<std::string> rows;
    std::string words, text;
  };
  const Case cases[] = {
      {"confidence 19 is dropped, 20 stays, a non-number stays",
       {page_row("100", "100"), word("low", 1, 1, 0, 0, 1, 1, "19"),
        word("edge", 1, 1, 0, 0, 1, 1, "20"), word("odd", 1, 1, 0, 0, 1, 1, "n/a")},
       "edge,odd",
       "edge odd"},
      {"two lines give two text lines",
       {page_row("100", "100"), word("quick", 1, 1, 0, 0, 1, 1), word("fox", 1, 1, 0, 0, 1, 1),
        word("lazy", 1, 2, 0, 0, 1, 1)},
       "quick,fox,lazy",
       "quick fox\nlazy"},
      {"same line number in another block is another line",
       {page_row("100", "100"), word("a", 1, 1, 0, 0, 1, 1), word("b", 2, 1, 0, 0, 1, 1)},
       "a,b",
       "a\nb"},
      {"a dropped word does not break its line",
       {page_row("100", "100"), word("a", 1, 1, 0, 0, 1, 1), word("x", 1, 2, 0, 0, 1, 1, "3"),
        word("b", 1, 1, 0, 0, 1, 1)},
       "a,b",
       "a b"},
      {"short rows, other levels and blank words are skipped",
       {page_row("100", "100"), "5\t1\t1\t1\t1\t1\t0\t0\t1\t1\t90",
        "4\t1\t1\t1\t1\t0\t0\t0\t9\t9\t-1\tline", word(" ", 1, 1, 0, 0, 1, 1),
        word("kept", 1, 1, 0, 0, 1, 1)},
       "kept",
       "kept"},
      {"rows split at CR LF",
       {page_row("100", "100") + "\r", word("w", 1, 1, 0, 0, 1, 1) + "\r"},
       "w",
       "w"},
  };
  for (const auto& c : cases) {
    auto r = _read_tsv(table(c.rows));
    // Must be an ASSERT: the lines below dereference the result.
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(words_of(*r), c.words) << c.name;
    EXPECT_EQ(r->text, c.text) << c.name;
  }
}

// Page size is overwritten by each page row and applied after the last row, so 3 by 6 replaces 10
// by 10. The first word has left 1 and width 1, giving 1/3 and 2/3; top 2 and height 2 give 2/6
// and 4/6.
TEST(ReadTsv, BoxesBecomeRoundedFractionsOfTheLastPageRow) {
  auto r = _read_tsv(table({page_row("10", "10"), page_row("3", "6"), word("w", 1, 1, 1, 2, 1, 2),
                            word("v", 1, 1, 0, 0, 3, 6)}));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->w, 3);
  EXPECT_EQ(r->h, 6);
  const auto& w = r->words[0];
  EXPECT_DOUBLE_EQ(w.x0, 0.33333);
  EXPECT_DOUBLE_EQ(w.x1, 0.66667);
  EXPECT_DOUBLE_EQ(w.y0, 0.33333);
  EXPECT_DOUBLE_EQ(w.y1, 0.66667);
  EXPECT_DOUBLE_EQ(r->words[1].x1, 1.0);
  EXPECT_DOUBLE_EQ(r->words[1].y1, 1.0);
}

TEST(ReadTsv, UnreadableTables) {
  struct Case {
    std::string name, out, error;
  };
  const std::string long_junk(300, 'j');
  const std::string zero_size = table({page_row("0", "50"), word("w", 1, 1, 0, 0, 1, 1)});
  // The header with its line feed is 83 bytes and so is quoted whole, while the zero-size table is
  // cut inside its word row. The cut is made in bytes before invalid UTF-8 is replaced, one U+FFFD
  // for each bad byte here.
  const Case cases[] = {
      {"header only", HEADER + "\n", "OCR output could not be read: " + HEADER + "\n"},
      {"zero page size", zero_size, "OCR output could not be read: " + zero_size.substr(0, 120)},
      {"first 120 bytes only", long_junk,
       "OCR output could not be read: " + long_junk.substr(0, 120)},
      {"invalid UTF-8 replaced", "\xff\xfe junk",
       "OCR output could not be read: \xEF\xBF\xBD\xEF\xBF\xBD junk"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(_read_tsv(c.out)) << c.name;
    ASSERT_TRUE(last_ocr_error()) << c.name;
    EXPECT_EQ(*last_ocr_error(), c.error) << c.name;
  }
}

TEST(ReadTsv, NonNumericSizesAndBoxesAreErrors) {
  // A bad number throws instead of giving an empty result. The page row fails as soon as it is
  // read, so the first table needs no word.
  const std::string bad[] = {
      table({page_row("wide", "10")}),
      table({page_row("10", "10"), "5\t1\t1\t1\t1\t1\tleft\t0\t1\t1\t90\tw"}),
  };
  for (const auto& out : bad) {
    try {
      _read_tsv(out);
      ADD_FAILURE() << "no error for " << out;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "ValueError");
    }
  }
}

// A scripted engine: records its arguments and two environment variables, then runs `body`.
fs::path fake_engine(const fs::path& dir, const std::string& body) {
  fs::path exe = dir / "tesseract";
  // Quoting "$@" prints one argument a line, even one with a space. Both record files are
  // overwritten by each run, and `body` comes last so that its exit status becomes the engine's.
  write_file(exe, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + (dir / "args").string() +
                      "'\necho \"$OMP_THREAD_LIMIT|$TESSDATA_PREFIX\" > '" +
                      (dir / "env").string() + "'\n" + body + "\n");
  fs::permissions(exe, fs::perms::owner_all);
  return exe;
}

TEST(RunEngine, ArgumentsAndEnvironment) {
  // A value from the surrounding environment would spoil the empty second field expected below.
  unsetenv("TESSDATA_PREFIX");
  TempDir dir;
  write_file(dir / "out.tsv", table({page_row("10", "10"), word("ok", 1, 1, 0, 0, 5, 5)}));
  auto exe = fake_engine(dir.path(), "cat '" + (dir / "out.tsv").string() + "'");
  Options o;
  o.ocr_lang = "deu+eng";
  // The image need not exist, as the script only records its name.
  auto r = _run_engine(exe, "/some where/page.png", o);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->text, "ok");
  EXPECT_EQ(test::read_file(dir / "args"),
            "/some where/page.png\nstdout\n-l\ndeu+eng\n-c\ntessedit_create_tsv=1\n");
  EXPECT_EQ(test::read_file(dir / "env"), "1|\n");

  // The folder is looked for beside the engine on every run, so creating it now affects the next
  // one.
  fs::create_directory(dir / "tessdata");
  ASSERT_TRUE(_run_engine(exe, "x.png", {}));
  EXPECT_EQ(test::read_file(dir / "env"), "1|" + (dir / "tessdata").string() + "\n");
  EXPECT_EQ(test::read_file(dir / "args"), "x.png\nstdout\n-l\neng\n-c\ntessedit_create_tsv=1\n");
}

TEST(RunEngine, FailureTexts) {
  TempDir dir;
  const std::string tail(300, 't');
  // Trimming comes before the cut to 300 characters: the 50 h's fall away and only t's remain.
  write_file(dir / "err.txt", "  \n" + std::string(50, 'h') + tail + " \n\n");
  struct Case {
    std::string name, body, error;
    double timeout_s = 30;
  };
  const Case cases[] = {
      {"non-zero exit: last 300 characters of trimmed stderr",
       "cat '" + (dir / "err.txt").string() + "' >&2; echo partial; exit 3",
       "OCR failed (exit 3): " + tail},
      {"exit 0 with blank output", "printf ' \\n\\t'; echo ' oops ' >&2",
       "OCR failed (exit 0): oops"},
      {"killed by a signal", "kill -9 $$", "OCR failed (exit -9): "},
      {"time limit", "sleep 20", "OCR failed: TimeoutExpired: ", 0.5},
  };
  for (const auto& c : cases) {
    auto exe = fake_engine(dir.path(), c.body);
    EXPECT_FALSE(_run_engine(exe, "x.png", {}, c.timeout_s)) << c.name;
    ASSERT_TRUE(last_ocr_error()) << c.name;
    EXPECT_EQ(last_ocr_error()->substr(0, c.error.size()), c.error) << c.name;
    // The time-limit case is the one below 30 seconds; its message ends in text from the process
    // layer, so only its start is compared.
    if (c.timeout_s >= 30) {
      EXPECT_EQ(*last_ocr_error(), c.error) << c.name;
    }
  }
  EXPECT_FALSE(_run_engine(dir / "missing", "x.png", {}));
  EXPECT_EQ(last_ocr_error()->rfind("OCR failed: FileNotFoundError: ", 0), 0u) << *last_ocr_error();
}

TEST(RunEngine, SuccessClearsTheLastErrorAndNoEngineLeavesIt) {
  TempDir dir;
  auto failing = fake_engine(dir.path(), "exit 2");
  EXPECT_FALSE(_run_engine(failing, "x.png", {}));
  // Stores "no engine" as the finished answer, so no search finds an installed one. run_tesseract
  // then returns before the step that clears the error.
  _set_tesseract_path(std::nullopt);
  EXPECT_FALSE(run_tesseract("x.png", {}));
  EXPECT_EQ(last_ocr_error(), "OCR failed (exit 2): ");

  write_file(dir / "out.tsv", table({page_row("10", "10")}));
  // This choice outlasts the test; the tests below name their engine themselves or need none.
  _set_tesseract_path(fake_engine(dir.path(), "cat '" + (dir / "out.tsv").string() + "'"));
  // A page row without words is still a success, with an empty word list.
  auto r = run_tesseract("x.png", {});
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->words.empty());
  EXPECT_FALSE(last_ocr_error());
}

TEST(TesseractPath, CandidatesInOrder) {
  TempDir res, app, bin;
  auto make = [](const fs::path& p) {
    write_file(p, "#!/bin/sh\n");
    fs::permissions(p, fs::perms::owner_all);
  };
  // Files are added from the lowest priority upwards, so each new one must win over all those
  // before it.
  make(bin / "tesseract");
  const std::string path_list = bin.path().string();
  auto pick = [&](bool with_resources) {
    return _first_file(
        _tesseract_candidates(with_resources ? std::optional<fs::path>(res.path()) : std::nullopt,
                              app.path(), path_list));
  };
  EXPECT_EQ(pick(true), bin / "tesseract");
  make(app / "tesseract" / "tesseract");
  EXPECT_EQ(pick(true), app / "tesseract" / "tesseract");
  make(app / "tesseract" / "tesseract.exe");
  EXPECT_EQ(pick(true), app / "tesseract" / "tesseract.exe");
  make(res / "tesseract" / "tesseract");
  EXPECT_EQ(pick(true), res / "tesseract" / "tesseract");
  EXPECT_EQ(pick(false), app / "tesseract" / "tesseract.exe");

  // A folder of that name is not an engine; the fixed install locations close the list.
  TempDir empty_app;
  fs::create_directories(empty_app / "tesseract" / "tesseract");
  auto fixed = _tesseract_candidates(std::nullopt, empty_app.path(), "/nonexistent");
  // Two candidates under the app folder plus three fixed ones; no resource folder is given and the
  // path search finds nothing.
  ASSERT_EQ(fixed.size(), 5u);
  EXPECT_EQ(fixed[2], "/opt/homebrew/bin/tesseract");
  EXPECT_EQ(fixed[3], "/usr/local/bin/tesseract");
  EXPECT_EQ(fixed[4], "C:\\Program Files\\Tesseract-OCR\\tesseract.exe");
  EXPECT_NE(_first_file({empty_app / "tesseract" / "tesseract"}),
            empty_app / "tesseract" / "tesseract");
}

// The installed engine on an image with two known lines.
TEST(RunEngine, RealEngineReadsKnownWords) {
  const char* path = std::getenv("PATH");
  auto engine = _first_file(_tesseract_candidates(std::nullopt, "/nonexistent", path ? path : ""));
  // Without an installed engine this test fails; it is not skipped.
  ASSERT_TRUE(engine) << "tesseract is not installed";
  auto r = _run_engine(*engine, fixture("words.png"), {});
  ASSERT_TRUE(r) << last_ocr_error().value_or("");
  EXPECT_EQ(r->w, 1000);
  EXPECT_EQ(r->h, 360);
  EXPECT_EQ(r->text, "quick brown fox\njumps over lazy dogs");
  ASSERT_EQ(r->words.size(), 7u);
  const auto& quick = r->words[0];
  EXPECT_EQ(quick.text, "quick");
  // Drawn at x 40, baseline 120 of a 1000 by 360 image.
  EXPECT_NEAR(quick.x0, 0.04, 0.02);
  // The q reaches below the baseline, so the box may end lower; 0.05 of 360 allows 18 pixels.
  EXPECT_NEAR(quick.y1, 120.0 / 360, 0.05);
  for (const auto& w : r->words) {
    EXPECT_LT(w.x0, w.x1) << w.text;
    EXPECT_LT(w.y0, w.y1) << w.text;
    EXPECT_LE(w.x1, 1.0) << w.text;
  }
}

TEST(TempPng, RemovedWithItsOwner) {
  fs::path p;
  {
    TempPng png;
    p = png.path();
    EXPECT_TRUE(fs::exists(p));
    EXPECT_EQ(p.extension(), ".png");
    // In this process's private folder of the temporary folder.
    EXPECT_EQ(p.parent_path(), ocr_folder());
    EXPECT_EQ(ocr_folder().parent_path(), fs::temp_directory_path());
    EXPECT_EQ(fs::status(ocr_folder()).permissions(), fs::perms::owner_all);
  }
  EXPECT_FALSE(fs::exists(p));
  // Keep the path first: calling ocr_folder() after the removal would make a new folder.
  const fs::path folder = ocr_folder();
  remove_ocr_folder();
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qlm
