// Files built to amplify: the real binary indexes them within a stated memory.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include "core/index.h"
#include "test_support.h"

namespace qlm {

TEST(HostileFiles, AmplifyingWorkbookStaysWithinItsMemory) {
  // 14 KB: one long shared string referenced by thousands of cells. Unbounded, it grew the
  // worker and the server by gigabytes; the text is now cut at MAX_TEXT characters.
  test::TempDir tmp;
  fs::create_directories(tmp / "docs");
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/hostile/amplify.xlsx",
                tmp / "docs/amplify.xlsx", fs::copy_options::none);
  auto r = test::run_binary({"--selftest", (tmp / "docs").string(), "--query", "amplify"},
                            {{"QLM_DATA", (tmp / "data").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  // The largest of the processes this test has waited for, the worker included (the application
  // waits for its workers): ru_maxrss is in kB.
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  EXPECT_LT(ru.ru_maxrss, 600 * 1024) << "peak " << ru.ru_maxrss << " kB";
  Index ix(tmp / "data/index.db");
  // Segments join their blocks with one line feed each.
  auto chars = ix.store().db().rows(
      "SELECT sum(length(body)) - count(*) FROM segs WHERE loc >= 0");
  EXPECT_LE(std::get<long long>(chars[0][0]), 31457280);
}

TEST(HostileFiles, WordFilesWhoseMainPartIsDamagedAreNotRecordedAsFine) {
  test::TempDir tmp;
  fs::create_directories(tmp / "docs");
  fs::copy_file(test::source_dir() / "tests/fixtures/ooxml/report.docx", tmp / "docs/fine.docx");
  // Rewritten by Python's zipfile with document.xml cut in half, or holding a control character
  // that XML forbids inside its text.
  const std::string rewrite =
      "import sys, zipfile\n"
      "src = zipfile.ZipFile(sys.argv[1])\n"
      "def copy(out, change):\n"
      "    z = zipfile.ZipFile(out, 'w', zipfile.ZIP_DEFLATED)\n"
      "    for i in src.infolist():\n"
      "        data = src.read(i)\n"
      "        z.writestr(i.filename, change(data) if i.filename == 'word/document.xml' else "
      "data)\n"
      "    z.close()\n"
      "copy(sys.argv[2], lambda d: d[:len(d) // 2])\n"
      "copy(sys.argv[3], lambda d: d.replace(b'</w:t>', b'\\x01</w:t>', 1))\n";
  auto made = test::run_program(
      {"/usr/bin/env", "python3", "-c", rewrite, (tmp / "docs/fine.docx").string(),
       (tmp / "docs/truncated.docx").string(), (tmp / "docs/control.docx").string()});
  ASSERT_EQ(made.status, 0) << made.err;
  auto r = test::run_binary({"--selftest", (tmp / "docs").string(), "--query", "report"},
                            {{"QLM_DATA", (tmp / "data").string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  Index ix(tmp / "data/index.db");
  auto rows =
      ix.store().db().rows("SELECT name, status, coalesce(error, '') FROM files ORDER BY name");
  ASSERT_EQ(rows.size(), 3u);
  const std::string notice = std::get<std::string>(rows[0][2]);
  EXPECT_EQ(std::get<std::string>(rows[0][0]), "control.docx");
  EXPECT_NE(notice.find("not well-formed"), std::string::npos) << notice;
  EXPECT_EQ(std::get<std::string>(rows[1][0]), "fine.docx");
  EXPECT_EQ(std::get<std::string>(rows[1][2]), "");
  EXPECT_EQ(std::get<std::string>(rows[2][0]), "truncated.docx");
  EXPECT_EQ(std::get<std::string>(rows[2][2]), notice);
  // They are listed among the problems, with the reason.
  EXPECT_EQ(ix.errors().size(), 2u) << ix.errors().dump();
}

}  // namespace qlm
