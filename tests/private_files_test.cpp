// Nothing the real binary keeps is open to other local users, whatever modes were there before:
// the data folder and what it holds, the window's storage, the self-test summary, and the page
// images that go to the OCR engine.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include "app_process.h"

namespace qlm::test {
namespace {

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return 07777;
  return st.st_mode & 0777;
}

void make_open(const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; }

TEST(PrivateFiles, TheDataFolderIsOwnerOnlyWhateverWasThereBefore) {
  TempDir tmp;
  const fs::path data = tmp / "data";
  // Left by an earlier version, or made by hand: all of it open to others.
  fs::create_directories(data / "webview/cache/WebKitCache");
  write_file(data / "webview/cache/WebKitCache/record", "/api/render?id=1&t=TOKEN");
  write_file(data / "selftest.json", "{}");
  write_file(data / "log.txt", "old");
  for (const char* p : {"", "webview", "webview/cache", "webview/cache/WebKitCache"})
    make_open(data / p, 0755);
  for (const char* p : {"selftest.json", "log.txt", "webview/cache/WebKitCache/record"})
    make_open(data / p, 0644);

  // The self-test rewrites its summary owner-only.
  write_file(tmp / "docs/a.txt", "hello\n");
  auto r = run_binary({"--selftest", (tmp / "docs").string(), "--query", "hello"},
                      {{"QLM_DATA", data.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(mode_of(data / "selftest.json"), 0600u);

  make_open(data, 0755);
  make_open(data / "webview", 0755);
  AppProcess app(data, {"--no-browser", "--port", std::to_string(some_free_port())});
  ASSERT_TRUE(app.wait_serving()) << app.log();
  for (const char* p : {"", "webview", "webview/cache"}) EXPECT_EQ(mode_of(data / p), 0700u) << p;
  for (const char* p : {"index.db", "running.json", "log.txt", "selftest.json", "instance.lock"})
    EXPECT_EQ(mode_of(data / p), 0600u) << p;
}

// A fake OCR engine that records the mode of the image it is given and of the image's folder,
// and the folder itself, then fails.
struct RecordingEngine {
  TempDir bin;
  fs::path seen = bin / "seen.txt";
  RecordingEngine() {
    write_file(bin / "tesseract", "#!/bin/sh\nstat -c '%a' \"$1\" \"$(dirname \"$1\")\" >> '" +
                                      seen.string() + "'\ndirname \"$1\" >> '" + seen.string() +
                                      "'\nexit 1\n");
    fs::permissions(bin / "tesseract", fs::perms::owner_all);
  }
};

TEST(PrivateFiles, OcrImagesGoToAPrivateFolderAndLeftoversAreRemovedAtStart) {
  TempDir tmp;
  const fs::path temp = tmp / "temp";
  fs::create_directories(temp);
  // Left by processes that died: a folder of this scheme, and an image of the older one. The
  // folder of a process still running (this test's) stays.
  const fs::path dead = temp / "qlm-ocr-999999999-abcdef";
  write_file(dead / "page-123456.png", "image");
  write_file(temp / "qlm-ocr-a1b2c3.png", "image");
  const fs::path live = temp / ("qlm-ocr-" + std::to_string(::getpid()) + "-keep00");
  fs::create_directories(live);

  RecordingEngine engine;
  fs::create_directories(tmp / "docs");
  fs::copy_file(source_dir() / "tests/fixtures/paged/words.png", tmp / "docs/words.png");
  auto r = run_binary({"--selftest", (tmp / "docs").string(), "--query", "words"},
                      {{"QLM_DATA", (tmp / "data").string()},
                       {"TMPDIR", temp.string()},
                       {"PATH", engine.bin.path().string() + ":/usr/bin:/bin"}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_FALSE(fs::exists(temp / "qlm-ocr-a1b2c3.png"));
  EXPECT_TRUE(fs::exists(live));

  // The engine saw its image in an owner-only folder of the temporary folder, gone afterwards.
  const std::string seen = read_file(engine.seen);
  std::istringstream lines(seen);
  std::string image_mode, folder_mode, folder;
  std::getline(lines, image_mode);
  std::getline(lines, folder_mode);
  std::getline(lines, folder);
  EXPECT_EQ(folder_mode, "700") << seen;
  EXPECT_EQ(fs::path(folder).parent_path(), temp) << seen;
  EXPECT_EQ(fs::path(folder).filename().string().rfind("qlm-ocr-", 0), 0u) << seen;
  EXPECT_FALSE(fs::exists(folder));
}

}  // namespace
}  // namespace qlm::test
