// The hidden self-test end to end: real binary, real index, real workers.
#include <gtest/gtest.h>

#include "core/index.h"
#include "test_support.h"

namespace qlm {

TEST(Selftest, SummaryAndRepeatRun) {
  test::TempDir tmp;
  test::write_file(tmp / "docs/a.txt", "hello world\n");
  test::write_file(tmp / "docs/sub/b.md", "# Hello again\n");
  test::write_file(tmp / "docs/c.py", "print('nothing here')\n");
  test::write_file(tmp / "docs/broken.docx", "this is not a zip archive");
  const std::map<std::string, std::string> env{{"QLM_DATA", (tmp / "data").string()}};
  const std::string out = (tmp / "out.json").string();

  auto r = test::run_binary({"--selftest", (tmp / "docs").string(), "--query", "hello",
                             "--selftest-out", out}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(out),
            R"({"files": 2, "by_type": {"text": 2}, "indexed": 4, "errors": 1, "ocr": true})");

  // Again, on the same folder written another way and with no query: one root, nothing new.
  r = test::run_binary({"--selftest=" + (tmp / "docs/sub/..").string(), "--selftest-out="}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(tmp / "data/selftest.json"),
            R"({"files": 0, "by_type": {}, "indexed": 4, "errors": 0, "ocr": true})");
  Index ix(tmp / "data/index.db");
  EXPECT_EQ(ix.roots().size(), 1u);
}

}  // namespace qlm
