#include "util/process.h"

#include <gtest/gtest.h>

#include <chrono>

#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

std::string _kind_of(const std::vector<std::string>& argv, const ProcessOptions& o = {}) {
  try {
    run_process(argv, o);
  } catch (const Error& e) {
    return e.kind();
  }
  return "no error";
}

TEST(RunProcess, CapturesBothOutputsAndStatus) {
  auto r = run_process({"/bin/sh", "-c", "printf 'a b'; printf err >&2; exit 3"});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "a b");
  EXPECT_EQ(r.err, "err");
}

TEST(RunProcess, ArgumentsAreNeverShellWords) {
  auto r = run_process({"printf", "%s|", "two words", "$HOME", "; rm -rf x", "*"});
  EXPECT_EQ(r.out, "two words|$HOME|; rm -rf x|*|");
}

TEST(RunProcess, StandardInputIsTheNullDevice) {
  auto r = run_process({"cat"}, {.timeout_s = 10});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
}

TEST(RunProcess, EnvironmentAdditionsAndOverrides) {
  setenv("QLM_PROCESS_TEST_KEEP", "kept", 1);
  setenv("QLM_PROCESS_TEST_OVER", "old", 1);
  auto r = run_process(
      {"/bin/sh", "-c", "echo $QLM_PROCESS_TEST_KEEP $QLM_PROCESS_TEST_OVER $QLM_PROCESS_TEST_NEW"},
      {.env = {{"QLM_PROCESS_TEST_OVER", "new"}, {"QLM_PROCESS_TEST_NEW", "added"}}});
  EXPECT_EQ(r.out, "kept new added\n");
}

TEST(RunProcess, LargeOutputOnBothStreamsDoesNotBlock) {
  // More than a pipe buffer on each stream, written interleaved.
  auto r = run_process({"/bin/sh", "-c",
                        "i=0; while [ $i -lt 2000 ]; do echo "
                        "0123456789012345678901234567890123456789012345678901234567890123456789;"
                        " echo e >&2; i=$((i+1)); done"},
                       {.timeout_s = 60});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out.size(), 2000u * 71);
  EXPECT_EQ(r.err.size(), 2000u * 2);
}

TEST(RunProcess, TimeLimitKillsTheProgramAndItsChildren) {
  TempDir dir;
  auto marker = dir / "late";
  auto start = std::chrono::steady_clock::now();
  // The grandchild would write the marker after 3 s unless the whole group is killed.
  EXPECT_EQ(_kind_of({"/bin/sh", "-c", "(sleep 3; touch " + marker.string() + ") & sleep 30"},
                     {.timeout_s = 0.5}),
            "TimeoutExpired");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  sleep(4);
  EXPECT_FALSE(fs::exists(marker));
}

TEST(RunProcess, SignalDeathGivesNegativeStatus) {
  EXPECT_EQ(run_process({"/bin/sh", "-c", "kill -9 $$"}).status, -9);
}

TEST(RunProcess, ProgramsThatCannotStart) {
  TempDir dir;
  test::write_file(dir / "not-exec", "#!/bin/sh\necho hi\n");
  struct Case {
    std::vector<std::string> argv;
    std::string kind;
  };
  const Case cases[] = {
      {{"/no/such/program"}, "FileNotFoundError"},
      {{"qlm-no-such-program-on-path"}, "FileNotFoundError"},
      {{(dir / "not-exec").string()}, "PermissionError"},
      {{}, "ValueError"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(_kind_of(c.argv), c.kind) << (c.argv.empty() ? "(empty)" : c.argv[0]);
}

TEST(FindProgram, SearchesPathEntriesInOrder) {
  TempDir a, b;
  test::write_file(b / "tool", "#!/bin/sh\n");
  fs::permissions(b / "tool", fs::perms::owner_all);
  test::write_file(a / "tool", "not executable");
  fs::create_directory(a / "dir-tool");
  auto found = find_program("tool", a.path().string() + "::" + b.path().string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, b / "tool");
  EXPECT_FALSE(find_program("dir-tool", a.path().string()));
  EXPECT_FALSE(find_program("tool", a.path().string()));
}

}  // namespace
}  // namespace qlm
