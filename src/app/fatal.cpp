// The fatal-fault handler on Linux (fatal.h); Windows has fatal_win.cpp.
#if !defined(_WIN32)
#include "app/fatal.h"

#include <dirent.h>
#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace qlm {
namespace {

// Everything below runs inside signal handlers: only async-signal-safe calls, no allocation.

constexpr int MAX_FRAMES = 64;
constexpr int FATAL_SIGNALS[] = {SIGSEGV, SIGFPE, SIGABRT, SIGBUS, SIGILL};

std::atomic<int> IN_FATAL{0};
std::atomic<int> DUMPED{0};
int DUMP_SIGNAL = 0;
char ALT_STACK[64 * 1024];

void _write(const char* s) {
  std::size_t n = std::strlen(s);
  while (n > 0) {
    ssize_t w = ::write(STDERR_FILENO, s, n);
    if (w <= 0) return;
    s += w;
    n -= static_cast<std::size_t>(w);
  }
}

void _write_number(long v) {
  char buf[24];
  int i = sizeof buf - 1;
  buf[i] = '\0';
  bool neg = v < 0;
  unsigned long u = neg ? static_cast<unsigned long>(-v) : static_cast<unsigned long>(v);
  do {
    buf[--i] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u && i > 1);
  if (neg) buf[--i] = '-';
  _write(buf + i);
}

long _tid() { return static_cast<long>(::syscall(SYS_gettid)); }

void _dump_stack(const char* title) {
  void* frames[MAX_FRAMES];
  int n = ::backtrace(frames, MAX_FRAMES);
  _write(title);
  _write(" (thread ");
  _write_number(_tid());
  _write("):\n");
  ::backtrace_symbols_fd(frames, n, STDERR_FILENO);
}

// Runs on each other thread when the faulting thread asks for its stack.
void _on_dump(int) {
  _dump_stack("Thread");
  DUMPED.store(1);
}

struct LinuxDirent64 {
  unsigned long long d_ino;
  long long d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[1];
};

long _parse_tid(const char* s) {
  long v = 0;
  if (!*s) return -1;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return -1;
    v = v * 10 + (*s - '0');
  }
  return v;
}

// Asks every other thread in turn to write its stack, waiting up to half a second for each.
void _dump_other_threads() {
  int fd = ::open("/proc/self/task", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    _write("(other threads' stacks unavailable)\n");
    return;
  }
  long self = _tid();
  pid_t pid = ::getpid();
  alignas(8) char buf[4096];
  while (true) {
    long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
      off += d->d_reclen;
      long tid = _parse_tid(d->d_name);
      if (tid <= 0 || tid == self) continue;
      DUMPED.store(0);
      if (::syscall(SYS_tgkill, pid, tid, DUMP_SIGNAL) != 0) continue;
      for (int i = 0; i < 50 && !DUMPED.load(); ++i) {
        timespec ts{0, 10 * 1000 * 1000};
        ::nanosleep(&ts, nullptr);
      }
      if (!DUMPED.load()) {
        _write("(thread ");
        _write_number(tid);
        _write(" did not answer)\n");
      }
    }
  }
  ::close(fd);
}

const char* _signal_name(int sig) {
  switch (sig) {
    case SIGSEGV:
      return "segmentation fault";
    case SIGFPE:
      return "floating-point fault";
    case SIGABRT:
      return "abort";
    case SIGBUS:
      return "bus error";
    case SIGILL:
      return "illegal instruction";
    default:
      return "signal";
  }
}

void _on_fatal(int sig, siginfo_t*, void*) {
  if (IN_FATAL.exchange(1)) {
    // Another thread is already reporting; it will end the process.
    while (true) ::pause();
  }
  _write("\nFatal signal ");
  _write_number(sig);
  _write(" (");
  _write(_signal_name(sig));
  _write(")\n");
  _dump_stack("Faulting thread");
  _dump_other_threads();
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

}  // namespace

void install_fatal_handler() {
  // backtrace() loads its unwinder on first use, which must not happen inside a handler.
  void* warm[2];
  ::backtrace(warm, 2);
  DUMP_SIGNAL = SIGRTMIN + 4;

  stack_t ss{};
  ss.ss_sp = ALT_STACK;
  ss.ss_size = sizeof ALT_STACK;
  ::sigaltstack(&ss, nullptr);  // so a stack overflow on the main thread is still reported

  struct sigaction sa {};
  sa.sa_sigaction = _on_fatal;
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&sa.sa_mask);
  for (int sig : FATAL_SIGNALS) ::sigaction(sig, &sa, nullptr);

  struct sigaction dump {};
  dump.sa_handler = _on_dump;
  dump.sa_flags = SA_RESTART;
  sigemptyset(&dump.sa_mask);
  ::sigaction(DUMP_SIGNAL, &dump, nullptr);
}

}  // namespace qlm
#endif
