// The command line and the self-test, run against the real binary.
#include <gtest/gtest.h>

#include "test_support.h"

namespace qlm {

namespace fs = std::filesystem;

// Wrong command lines must end with status 2 and put both the usage text and the particular
// complaint on stderr.
TEST(Cli, ExitCodes) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // A piece of the message is enough, so the wording around it may change without breaking the
    // case.
    std::string err_has;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, "unrecognized arguments: --bogus"},
      {{"extra"}, 2, "unrecognized arguments: extra"},
      {{"--port"}, 2, "expected one argument"},
      {{"--port", "80x"}, 2, "invalid int value: '80x'"},
      {{"--port=1.5"}, 2, "invalid int value"},
      {{"--browser=yes"}, 2, "ignored explicit argument"},
      {{"--selftest"}, 2, "expected one argument"},
  };
  for (const auto& c : cases) {
    // Each case needs at least one argument, since args[0] labels its failures.
    auto r = test::run_binary(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0];
    EXPECT_NE(r.err.find("usage: quillmere"), std::string::npos) << c.args[0];
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.args[0] << ": " << r.err;
  }
}

TEST(Cli, Help) {
  // "--he" checks that a shortened form of a long option is accepted too.
  for (const char* h : {"-h", "--help", "--he"}) {
    auto r = test::run_binary({h});
    EXPECT_EQ(r.status, 0) << h;
    EXPECT_NE(r.out.find("Tobrin-Quillmere - portable full-text desktop search with in-place hit "
                         "preview."),
              std::string::npos);
    EXPECT_NE(r.out.find("--no-browser  server only (no window)"), std::string::npos);
    EXPECT_NE(r.out.find("use the web browser instead of an app window"), std::string::npos);
    EXPECT_EQ(r.out.find("selftest"), std::string::npos) << "hidden options stay hidden";
  }
}

TEST(Cli, SelftestMissingFolder) {
  test::TempDir tmp;
  auto r = test::run_binary({"--selftest", (tmp / "nope").string(), "--selftest-out=" +
                             (tmp / "out.json").string()},
                            {{"QLM_DATA", (tmp / "data").string()}});
  // Status 1 tells a failed run from the 2 of a wrong command line.
  EXPECT_EQ(r.status, 1);
  // The whole of stderr is compared, so a usage text or an extra log line would fail here.
  EXPECT_EQ(r.err, "Folder not found: " + (tmp / "nope").string() + "\n");
  // A run that stops at the missing folder must leave no result file behind.
  EXPECT_FALSE(fs::exists(tmp / "out.json"));
}

TEST(Cli, SelftestUnusableDatabase) {
  test::TempDir tmp;
  fs::create_directories(tmp / "data/index.db");  // a folder where the database file should be
  fs::create_directories(tmp / "docs");
  auto r = test::run_binary({"--selftest", (tmp / "docs").string()},
                            {{"QLM_DATA", (tmp / "data").string()}});
  EXPECT_EQ(r.status, 1);
  // Asks only that some reason is given; its wording is left open.
  EXPECT_FALSE(r.err.empty());
}

}  // namespace qlm
