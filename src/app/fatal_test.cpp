/*
 * Tests the fatal handler by really crashing. Each case forks a child that installs the handler
 * and fails on purpose, while the parent collects its standard error through a pipe and then its
 * exit status. The report's text and the signal are checked afterwards.
 */
#include "app/fatal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

namespace qlm {
namespace {

// Runs `crash` in a child process with the handler installed and a second thread parked; gives
// the child's standard error and the signal it died of.
std::pair<std::string, int> crash_child(void (*crash)()) {
  int err[2];
  EXPECT_EQ(::pipe(err), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(err[1], 2);
    ::close(err[0]);
    install_fatal_handler();
    // The crash waits for this flag, so the second thread is sure to exist when the handler lists
    // the threads.
    std::atomic<bool> parked{false};
    std::thread([&] {
      parked = true;
      while (true) ::pause();
    }).detach();
    while (!parked) std::this_thread::yield();
    crash();
    ::_exit(0);
  }
  ::close(err[1]);
  // Read to the end before waiting: a child blocked on a full pipe would never exit.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // 0 means the child exited without a signal, as when the crash function returns.
  return {out, WIFSIGNALED(status) ? WTERMSIG(status) : 0};
}

void _null_write() {
  // Volatile keeps the compiler from dropping the store.
  volatile int* p = nullptr;
  *p = 1;
}
void _abort() { ::abort(); }

TEST(FatalHandler, WritesEveryThreadsStackAndDiesOfTheSignal) {
  struct Case {
    void (*crash)();
    int sig;
    const char* name;
  };
  const Case cases[] = {{_null_write, SIGSEGV, "segmentation fault"}, {_abort, SIGABRT, "abort"}};
  for (const auto& c : cases) {
    auto [err, sig] = crash_child(c.crash);
    EXPECT_EQ(sig, c.sig) << err;
    EXPECT_NE(err.find(std::string("Fatal signal ") + std::to_string(c.sig) + " (" + c.name + ")"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("Faulting thread (thread "), std::string::npos) << err;
    EXPECT_NE(err.find("\nThread (thread "), std::string::npos) << err;  // the parked one
    EXPECT_EQ(err.find("did not answer"), std::string::npos) << err;
  }
}

}  // namespace
}  // namespace qlm
