#include "util/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

// Waits for a condition that normally holds within milliseconds; the minute is only the bound
// after which the test fails instead of hanging.
template <class F>
bool _eventually(F&& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// A FIFO that shows when every process holding its write end has exited. The test keeps a write
// end of its own until release_and_read(), so end-of-file cannot come before a program under
// test has opened the FIFO.
struct HeldFifo {
  fs::path path;
  int r = -1, w = -1;
  explicit HeldFifo(fs::path p) : path(std::move(p)) {
    if (mkfifo(path.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
    r = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    w = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  }
  ~HeldFifo() {
    ::close(r);
    if (w >= 0) ::close(w);
  }
  struct Read {
    std::string text;
    bool eof = false;
  };
  // What arrives until `stop` is in it or, with no stop, until end-of-file.
  Read read(std::string_view stop = {}) {
    Read got;
    char buf[256];
    while (true) {
      ssize_t n = ::read(r, buf, sizeof buf);
      if (n > 0) {
        got.text.append(buf, static_cast<size_t>(n));
        if (!stop.empty() && got.text.find(stop) != std::string::npos) return got;
      } else if (n == 0) {
        got.eof = true;
        return got;
      } else if (errno != EINTR) {
        pollfd p{r, POLLIN, 0};
        if (errno != EAGAIN || ::poll(&p, 1, 60000) == 0) return got;
      }
    }
  }
  Read release_and_read() {
    ::close(w);
    w = -1;
    return read();
  }
};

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

TEST(RunProcess, TimeLimitKillsTheProgramAndItsGroup) {
  TempDir dir;
  HeldFifo fifo(dir / "held");
  // The program and the child it starts in the background both hold the FIFO's write end.
  EXPECT_EQ(
      _kind_of({"/bin/sh", "-c", "exec 3>\"$0\"; sleep 600 & exec sleep 600", fifo.path.string()},
               {.timeout_s = 0.5}),
      "TimeoutExpired");
  // End-of-file comes only once both have exited: the background child went with the group.
  EXPECT_TRUE(fifo.release_and_read().eof);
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

TEST(Child, PipesCarryInputAndBothOutputs) {
  SpawnOptions o;
  o.in = o.out = o.err = Stdio::pipe;
  Child c({"/bin/sh", "-c", "tr a-z A-Z; echo done >&2; exit 4"}, o);
  ASSERT_EQ(::write(c.in_fd(), "hello\n", 6), 6);
  c.close_in();
  EXPECT_EQ(c.in_fd(), -1);
  auto r = c.wait_output();
  EXPECT_EQ(r.out, "HELLO\n");
  EXPECT_EQ(r.err, "done\n");
  EXPECT_EQ(r.status, 4);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(c.wait(), 4);
}

TEST(Child, EnvironmentRemovalsThenAdditions) {
  setenv("QLM_CHILD_TEST_KEPT", "kept", 1);
  setenv("QLM_CHILD_TEST_GONE", "x", 1);
  setenv("QLM_CHILD_TEST_PREFIX_1", "x", 1);
  setenv("QLM_CHILD_TEST_PREFIX_2", "x", 1);
  SpawnOptions o;
  o.unset_env = {"QLM_CHILD_TEST_GONE", "QLM_CHILD_TEST_PREFIX_*"};
  o.env = {{"QLM_CHILD_TEST_PREFIX_NEW", "added"}, {"QLM_CHILD_TEST_KEPT", "replaced"}};
  o.out = Stdio::pipe;
  std::istringstream lines(Child({"env"}, o).wait_output().out);
  std::vector<std::string> ours;
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("QLM_CHILD_TEST_", 0) == 0) ours.push_back(line);
  std::sort(ours.begin(), ours.end());
  EXPECT_EQ(ours, (std::vector<std::string>{"QLM_CHILD_TEST_KEPT=replaced",
                                            "QLM_CHILD_TEST_PREFIX_NEW=added"}));
}

TEST(Child, StartsWithoutOurDescriptorsBlockedSignalsOrIgnoredSigpipe) {
  int stray = ::open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_pipe = signal(SIGPIPE, SIG_IGN);
  // Both ways of starting: the plain one, and the one for children that die with their parent.
  for (bool dies : {false, true}) {
    SpawnOptions o;
    o.die_with_parent = dies;
    Child fd_check({"test", "-e", "/proc/self/fd/" + std::to_string(stray)}, o);
    o.out = Stdio::pipe;
    Child status({"cat", "/proc/self/status"}, o);
    EXPECT_EQ(fd_check.wait(), 1) << "descriptor " << stray << " reached the child";
    std::string text = status.wait_output().out;
    auto mask = [&](const std::string& field) {
      size_t at = text.find("\n" + field + ":\t");
      EXPECT_NE(at, std::string::npos) << field;
      return std::stoull(text.substr(at + field.size() + 3, 16), nullptr, 16);
    };
    EXPECT_EQ(mask("SigBlk"), 0u) << dies;
    EXPECT_EQ(mask("SigIgn") & (1ull << (SIGPIPE - 1)), 0u) << dies;
  }
  signal(SIGPIPE, old_pipe);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  ::close(stray);
}

TEST(Child, ChildrenThatDieWithTheirParentEndWithTheThreadThatStartedThem) {
  pid_t kept = -1, tied = -1;
  std::thread([&] {
    SpawnOptions o;
    Child plain({"sleep", "600"}, o);
    o.die_with_parent = true;
    Child bound({"sleep", "600"}, o);
    kept = plain.pid();
    tied = bound.pid();
    plain.detach();
    bound.detach();
  }).join();
  auto gone = [](pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    return !std::getline(in, stat) || stat.find(") Z ") != std::string::npos;
  };
  EXPECT_TRUE(_eventually([&] { return gone(tied); }));
  EXPECT_FALSE(gone(kept));
  ::kill(kept, SIGKILL);
  // A group of its own and start errors work the same way.
  SpawnOptions o;
  o.die_with_parent = true;
  o.own_group = true;
  Child grouped({"sleep", "600"}, o);
  EXPECT_EQ(::getpgid(grouped.pid()), grouped.pid());
  o.search_path = false;
  EXPECT_THROW(Child({"/no/such/program"}, o), SpawnError);
}

TEST(Child, WaitForKillAndDestructionOfTheGroup) {
  TempDir dir;
  HeldFifo fifo(dir / "held");
  pid_t pid;
  {
    SpawnOptions o;
    o.own_group = true;
    Child c({"/bin/sh", "-c", "exec 3>\"$0\"; sleep 600 & echo started >&3; exec sleep 600",
             fifo.path.string()},
            o);
    pid = c.pid();
    ASSERT_EQ(fifo.read("started\n").text, "started\n");
    EXPECT_EQ(c.wait_for(0), std::nullopt);
    EXPECT_EQ(c.try_wait(), std::nullopt);
  }
  // The program and its background child are gone: no write end is left, and it was reaped.
  EXPECT_TRUE(fifo.release_and_read().eof);
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));

  Child c({"sleep", "600"});
  c.kill(SIGTERM);
  EXPECT_EQ(c.wait_for(60), -SIGTERM);
  EXPECT_EQ(c.wait(), -SIGTERM);
}

TEST(Child, DetachedProgramRunsOnAndIsReaped) {
  TempDir dir;
  pid_t pid;
  {
    Child c({"/bin/sh", "-c", "while [ ! -e \"$0\" ]; do sleep 0.01; done; touch \"$1\"",
             (dir / "go").string(), (dir / "done").string()});
    pid = c.pid();
    c.detach();
    EXPECT_EQ(c.pid(), -1);
  }
  test::write_file(dir / "go", "");
  // Neither detach() nor the end of the emptied object killed it: it finishes its work,
  ASSERT_TRUE(_eventually([&] { return fs::exists(dir / "done"); }));
  // and is then reaped without anyone waiting for it (a zombie would keep its /proc entry).
  EXPECT_TRUE(_eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

TEST(Child, StartErrorsCarryTheSystemReason) {
  SpawnOptions exact;
  exact.search_path = false;
  try {
    Child({"sh"}, exact);  // "sh" in the current folder, not on PATH
    ADD_FAILURE() << "started";
  } catch (const SpawnError& e) {
    EXPECT_EQ(e.kind(), "FileNotFoundError");
    EXPECT_EQ(e.errno_value(), ENOENT);
    EXPECT_STREQ(e.what(), "[Errno 2] No such file or directory: 'sh'");
  }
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
