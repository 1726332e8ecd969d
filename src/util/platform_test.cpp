/*
 * Checks the executable's path against the running test program, and the bundle rule against plain
 * strings. The first part needs the program to be called util_tests and to sit beside QLM_BINARY;
 * the second touches no files.
 */
#include "util/platform.h"

#include <gtest/gtest.h>

namespace qlm {
namespace {

namespace fs = std::filesystem;

TEST(Platform, ExecutableIsThisTestProgram) {
  ASSERT_TRUE(exe_path());
  EXPECT_TRUE(exe_path()->is_absolute());
  EXPECT_EQ(exe_path()->filename(), "util_tests");
  // Compares the files themselves, so two spellings of one path still agree.
  EXPECT_TRUE(
      fs::equivalent(*exe_path(), fs::path(QLM_BINARY).parent_path() / "util_tests"));
  EXPECT_EQ(exe_dir(), exe_path()->parent_path());
  // Not inside a bundle: the app folder is the executable's folder and there are no resources.
  EXPECT_EQ(app_dir(), exe_dir());
  EXPECT_FALSE(resource_dir());
#if defined(__linux__)
  EXPECT_EQ(this_system(), System::linux_);
#endif
}

TEST(Platform, AppFolderOfABundle) {
  struct Case {
    std::string exe_dir, app;
  };
  // The pattern must match the whole text and needs a slash before the bundle's name, so a deeper
  // folder, a shorter one and a relative bundle path come back unchanged.
  const Case cases[] = {
      {"/Users/u/Apps/Quillmere.app/Contents/MacOS", "/Users/u/Apps"},
      {"/a/Outer.app/Contents/MacOS/Inner.app/Contents/MacOS", "/a/Outer.app/Contents/MacOS"},
      {"/a/b.c.app/Contents/MacOS", "/a"},
      {"/a/.app/Contents/MacOS", "/a/.app/Contents/MacOS"},  // no bundle name
      {"/a/Quillmere.app/Contents/MacOS/bin", "/a/Quillmere.app/Contents/MacOS/bin"},
      {"/a/Quillmere.app/Contents", "/a/Quillmere.app/Contents"},
      {"Quillmere.app/Contents/MacOS", "Quillmere.app/Contents/MacOS"},
      {"/opt/quillmere", "/opt/quillmere"},
  };
  for (const auto& c : cases) EXPECT_EQ(_app_dir_for(c.exe_dir), c.app) << c.exe_dir;
}

}  // namespace
}  // namespace qlm
