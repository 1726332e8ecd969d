/*
 * Checks the reading and lookup functions against real files in a temporary folder, plus one
 * kernel file whose reported size is wrong. Covered are limits around the file's length, links
 * with and without a target, names beyond ASCII, and the error for a missing file.
 */
#include "util/files.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

TEST(Files, WholeFilesAndPrefixes) {
  test::TempDir tmp;
  // The explicit length 3 keeps the zero byte, at which a plain literal would end; the file is
  // 100003 bytes long.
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
  // A reported size of 0 must not be taken as the end, even when the limit is small.
  EXPECT_EQ(read_file_prefix(status, 5), "Name:");
}

TEST(Files, EntryInfoAndFolderNames) {
  namespace fs = std::filesystem;
  test::TempDir tmp;
  const fs::path dir = tmp / fs::path(u8"K\u00f6ln \u0391");
  fs::create_directories(dir / "sub");
  test::write_file(dir / fs::path(u8"caf\u00e9.txt"), "12345");
  std::error_code ec;
  fs::create_symlink("absent", dir / "dangling", ec);
  fs::create_directory_symlink(dir / "sub", dir / "sublink", ec);
  fs::create_symlink(dir / fs::path(u8"caf\u00e9.txt"), dir / "filelink", ec);
  using K = EntryInfo::Kind;
  struct Case {
    const char* name;
    K kind;
    bool link;
    long long size;
  };
  // A size of -1 means that the size is not compared, since a folder's size depends on the file
  // system.
  const Case cases[] = {{"sub", K::folder, false, -1},     {"caf\u00e9.txt", K::file, false, 5},
                        {"dangling", K::broken, true, -1}, {"sublink", K::folder, true, -1},
                        {"filelink", K::file, true, 5},    {"nothing", K::none, false, -1}};
  for (const Case& c : cases) {
    // The char8_t cast makes path read the bytes as UTF-8 instead of the system's narrow encoding.
    const EntryInfo info = entry_info(dir / fs::path(reinterpret_cast<const char8_t*>(c.name)));
    EXPECT_EQ(info.kind, c.kind) << c.name;
    EXPECT_EQ(info.link, c.link) << c.name;
    if (c.size >= 0) EXPECT_EQ(info.size, c.size) << c.name;
  }
  const EntryInfo file = entry_info(dir / fs::path(u8"caf\u00e9.txt"));
  // The two functions compute the time by different routes in floating point, so a microsecond of
  // difference is allowed.
  EXPECT_NEAR(file.mtime(), modified_time(dir / fs::path(u8"caf\u00e9.txt")), 1e-6);
  EXPECT_GE(file.mtime_ns, 0);
  EXPECT_LT(file.mtime_ns, 1'000'000'000);

  auto names = folder_names(dir);
  ASSERT_TRUE(names);
  // The listing order is up to the system, so the names are sorted before comparing.
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names,
            (std::vector<std::string>{"caf\u00e9.txt", "dangling", "filelink", "sub", "sublink"}));
  EXPECT_FALSE(folder_names(dir / "nothing"));
}

TEST(Files, MissingFilesThrowAnOSError) {
  test::TempDir tmp;
  // The unary plus turns each lambda into a function pointer; without it the two would have
  // different types and could not share one list.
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
