#include "util/files.h"

#include <gtest/gtest.h>

#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

TEST(Files, WholeFilesAndPrefixes) {
  test::TempDir tmp;
  const std::string bytes = std::string("a\0b", 3) + std::string(100'000, 'x');
  test::write_file(tmp / "f", bytes);
  EXPECT_EQ(read_file(tmp / "f"), bytes);
  struct Case {
    long long limit;
    size_t size;
  };
  const Case cases[] = {{-1, 0}, {0, 0}, {2, 2}, {100'003, 100'003}, {1'000'000, 100'003}};
  for (const auto& c : cases)
    EXPECT_EQ(read_file_prefix(tmp / "f", c.limit), bytes.substr(0, c.size)) << c.limit;
  test::write_file(tmp / "empty", "");
  EXPECT_EQ(read_file(tmp / "empty"), "");
}

TEST(Files, FilesOfUnknownSizeAreReadToTheirEnd) {
  // The kernel reports a size of 0 for this file, yet it has content.
  const std::filesystem::path status = "/proc/self/status";
  if (!std::filesystem::exists(status)) GTEST_SKIP() << "no " << status;
  const std::string text = read_file(status);
  EXPECT_NE(text.find("Name:"), std::string::npos);
  EXPECT_EQ(read_file_prefix(status, 5), "Name:");
}

TEST(Files, MissingFilesThrowAnOSError) {
  test::TempDir tmp;
  for (auto read : {+[](const std::filesystem::path& p) { return read_file(p); },
                    +[](const std::filesystem::path& p) { return read_file_prefix(p, 10); }}) {
    try {
      read(tmp / "missing");
      FAIL();
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "OSError");
      EXPECT_EQ(std::string(e.what()), "Cannot open file: " + (tmp / "missing").string());
    }
  }
}

}  // namespace
}  // namespace qlm
