/*
 * Checks where the data folder is chosen and how root folders are stored in portable form. The
 * system, paths, environment values and probe are passed in as arguments, so one run covers the
 * macOS, Linux and Windows rules; only the write probe test works on real folders.
 */
#include "core/data_dir.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace qlm {

TEST(DataDir, Volume) {
  struct Case {
    System sys;
    const char* path;
    const char* vol;
  };
  // Paths are normalised before the volume is looked for, so "/mnt/usb/../../home" is "/home" and
  // lies on "/". A volume under /media needs two names after it, and Windows volumes come back in
  // lower case.
  const Case cases[] = {
      {System::macos, "/Volumes/STICK/Docs/Work", "/Volumes/STICK"},
      {System::macos, "/Users/user/Docs", "/"},
      {System::linux_, "/media/user/STICK/docs", "/media/user/STICK"},
      {System::linux_, "/media/user", "/"},
      {System::linux_, "/mnt/usb/a/../b", "/mnt/usb"},
      {System::linux_, "/mnt/usb/../../home", "/"},
      {System::windows, "E:\\Tools", "e:"},
      {System::windows, "\\\\Server\\Share\\x", "\\\\server\\share"},
  };
  for (const auto& c : cases) EXPECT_EQ(_volume(c.path, c.sys, "/"), c.vol) << c.path;
}

TEST(DataDir, PortablePaths) {
  struct Case {
    System sys;
    const char* app;
    const char* root;
    const char* stored;
  };
  // The "@app/" form needs a shared volume other than "/", so folders under /Users stay absolute
  // even beside the app. In the first case "Volumes" and "STICK" are common, "Tools" gives one
  // "..", and "Docs/Work" follows. Windows names compare without case, and the stored text uses
  // "/".
  const Case cases[] = {
      {System::macos, "/Volumes/STICK/Tools", "/Volumes/STICK/Docs/Work", "@app/../Docs/Work"},
      {System::macos, "/Volumes/STICK/Tools", "/Users/user/Docs", "/Users/user/Docs"},
      {System::macos, "/Users/user/Apps", "/Users/user/Apps/Docs", "/Users/user/Apps/Docs"},
      {System::linux_, "/media/user/STICK/app", "/media/user/STICK/docs", "@app/../docs"},
      {System::linux_, "/media/user/STICK/app", "/media/user/STICK/app", "@app/."},
      {System::linux_, "/media/user/STICK/app", "/media/user/OTHER/docs",
       "/media/user/OTHER/docs"},
      {System::windows, "E:\\Tools", "e:\\Docs", "@app/../Docs"},
      {System::windows, "E:\\Tools", "D:\\Docs", "D:\\Docs"},
      {System::windows, "E:\\Tools", "E:\\Tools\\sub\\deep", "@app/sub/deep"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_to_portable(c.root, c.app, c.sys, "/"), c.stored) << c.app << " " << c.root;

  // The stick mounted elsewhere: portable roots follow it.
  EXPECT_EQ(_from_portable("@app/../Docs/Work", "/Volumes/STICK 1/Tools", System::macos),
            "/Volumes/STICK 1/Docs/Work");
  // The "." segment is dropped, which leaves the app folder itself.
  EXPECT_EQ(_from_portable("@app/.", "/media/u/S/app", System::linux_), "/media/u/S/app");
  EXPECT_EQ(_from_portable("@app/../Docs", "F:\\Tools", System::windows), "F:\\Docs");
  // Text without the "@app/" prefix comes back unchanged.
  EXPECT_EQ(_from_portable("/abs/path", "/x", System::linux_), "/abs/path");
}

// For a bundle the app folder is the one that holds it; a plain folder is its own answer.
TEST(DataDir, AppFolderOfBundle) {
  EXPECT_EQ(_app_dir_for("/Users/u/Apps/Quillmere.app/Contents/MacOS"), "/Users/u/Apps");
  EXPECT_EQ(_app_dir_for("/Applications/Quillmere.app/Contents/MacOS"), "/Applications");
  EXPECT_EQ(_app_dir_for("/opt/quillmere"), "/opt/quillmere");
}

namespace {
// The probe is a plain function pointer and cannot capture, so the stubs count their calls here.
int PROBES = 0;
bool yes(const fs::path&) { return ++PROBES, true; }
bool no(const fs::path&) { return ++PROBES, false; }
}  // namespace

TEST(DataDir, Choice) {
  DataDirInputs in{System::linux_, "/opt/q", "", "", "", "/home/u"};
  EXPECT_EQ(_choose_data_dir(in, yes), "/opt/q/Quillmere-data");
  EXPECT_EQ(_choose_data_dir(in, no), "/home/u/.local/share/Tobrin-Quillmere");
  in.xdg_data_home = "/x";
  EXPECT_EQ(_choose_data_dir(in, no), "/x/Tobrin-Quillmere");
  // The override comes back as given, even relative, and before the other choices.
  in.qlm_data = "rel/data";
  EXPECT_EQ(_choose_data_dir(in, no), "rel/data");

  // The trailing slash is dropped before the comparison with "/Applications".
  DataDirInputs mac{System::macos, "/Applications/", "", "", "", "/Users/u"};
  // Clears the calls counted by the cases above.
  PROBES = 0;
  EXPECT_EQ(_choose_data_dir(mac, yes), "/Users/u/Library/Application Support/Tobrin-Quillmere");
  EXPECT_EQ(PROBES, 0) << "no probe is made in /Applications";
  mac.app_dir = "/Users/u/Apps";
  EXPECT_EQ(_choose_data_dir(mac, yes), "/Users/u/Apps/Quillmere-data");

  DataDirInputs win{System::windows, "E:\\Tools", "", "C:\\Users\\u\\AppData\\Local", "", "C:\\Users\\u"};
  EXPECT_EQ(_choose_data_dir(win, no), "C:\\Users\\u\\AppData\\Local\\Tobrin-Quillmere");
  // Without a local folder the home folder serves as the base.
  win.localappdata = "";
  EXPECT_EQ(_choose_data_dir(win, no), "C:\\Users\\u\\Tobrin-Quillmere");
}

TEST(DataDir, WriteProbe) {
  test::TempDir tmp;
  EXPECT_TRUE(_writable(tmp / "new/folder"));
  EXPECT_TRUE(fs::is_directory(tmp / "new/folder"));
  // The mask keeps only the owner, group and other bits.
  EXPECT_EQ(fs::status(tmp / "new/folder").permissions() & fs::perms::all, fs::perms::owner_all)
      << "a data folder it makes is the owner's alone";
  EXPECT_FALSE(fs::exists(tmp / "new/folder/.write-test"));
  if (geteuid() != 0) {  // root writes anywhere
    // An existing folder keeps its modes, so it is opening the probe file that fails here.
    fs::create_directory(tmp / "ro");
    fs::permissions(tmp / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    EXPECT_FALSE(_writable(tmp / "ro"));
  }
  // Here the folder itself cannot be made, and the exception is turned into false.
  EXPECT_FALSE(_writable("/proc/qlm-no-such"));
}

}  // namespace qlm
