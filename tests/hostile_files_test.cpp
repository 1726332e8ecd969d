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

}  // namespace qlm
