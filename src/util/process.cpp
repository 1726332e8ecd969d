// The spawner on Linux and macOS (process.h); Windows has process_win.cpp.
#if !defined(_WIN32)
#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#if defined(__linux__)
#include <linux/close_range.h>
#include <sys/prctl.h>
#endif
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace qlm {

namespace {

using Clock = std::chrono::steady_clock;

const char* const DEFAULT_PATH = "/usr/local/bin:/usr/bin:/bin";

// Closes a descriptor once; -1 means closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.release()) {}
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

Error _os_error(const std::string& what, int err) {
  return Error("OSError", what + ": " + strerror(err));
}

// The child's end of a stream is duplicated onto 0, 1 or 2 in turn; a source that already sits
// on one of those numbers (this process closed its own standard streams) could be overwritten by
// an earlier duplication, so every source is moved above them.
void _above_stdio(Fd& f) {
  if (f.fd > 2) return;
  int moved = fcntl(f.fd, F_DUPFD_CLOEXEC, 3);
  if (moved < 0) throw _os_error("fcntl", errno);
  f.close();
  f.fd = moved;
}

struct Pipe {
  Fd r, w;
};

Pipe _pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw _os_error("pipe", errno);
  Pipe out;
  out.r.fd = p[0];
  out.w.fd = p[1];
  _above_stdio(out.r);
  _above_stdio(out.w);
  return out;
}

void _check(int rc, const char* what) {
  if (rc != 0) throw _os_error(what, rc);
}

struct FileActions {
  posix_spawn_file_actions_t fa;
  FileActions() { _check(posix_spawn_file_actions_init(&fa), "posix_spawn_file_actions_init"); }
  ~FileActions() { posix_spawn_file_actions_destroy(&fa); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
};

struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { _check(posix_spawnattr_init(&attr), "posix_spawnattr_init"); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

// What a child gets on 0, 1 and 2 (`theirs`; -1: this process's own stream) and our ends of its
// pipes. The child's ends close here once it has started.
struct Streams {
  Fd null_dev, ours[3], pipe_ends[3];
  int theirs[3] = {-1, -1, -1};
};

Streams _streams(const SpawnOptions& o) {
  Streams s;
  const Stdio modes[3] = {o.in, o.out, o.err};
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) {
      if (s.null_dev.fd < 0) {
        s.null_dev.fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (s.null_dev.fd < 0) throw _os_error("/dev/null", errno);
        _above_stdio(s.null_dev);
      }
      s.theirs[i] = s.null_dev.fd;
    } else if (modes[i] == Stdio::pipe) {
      Pipe p = _pipe();
      s.ours[i].fd = (i == 0 ? p.w : p.r).release();
      s.pipe_ends[i].fd = (i == 0 ? p.r : p.w).release();
      s.theirs[i] = s.pipe_ends[i].fd;
    }
  }
  return s;
}

void _add_file_actions(FileActions& fa, const Streams& s) {
  for (int i = 0; i < 3; ++i) {
    if (s.theirs[i] >= 0)
      _check(posix_spawn_file_actions_adddup2(&fa.fa, s.theirs[i], i), "posix_spawn_file_actions");
#if defined(__APPLE__)
    else
      _check(posix_spawn_file_actions_addinherit_np(&fa.fa, i), "posix_spawn_file_actions");
#endif
  }
#if !defined(__APPLE__)
  _check(posix_spawn_file_actions_addclosefrom_np(&fa.fa, 3), "posix_spawn_file_actions");
#endif
}

// An empty signal mask and SIGPIPE's default action in the child, whatever this process blocks
// or ignores; every other descriptor closed (on macOS by a flag, elsewhere by a file action).
void _set_attributes(SpawnAttr& sa, bool own_group) {
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#if defined(__APPLE__)
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  _check(posix_spawnattr_setsigmask(&sa.attr, &none), "posix_spawnattr");
  _check(posix_spawnattr_setsigdefault(&sa.attr, &defaults), "posix_spawnattr");
  if (own_group) {
    // The group exists before exec, so a kill right after the start already reaches it.
    flags |= POSIX_SPAWN_SETPGROUP;
    _check(posix_spawnattr_setpgroup(&sa.attr, 0), "posix_spawnattr");
  }
  _check(posix_spawnattr_setflags(&sa.attr, flags), "posix_spawnattr");
}

bool _unset(const std::string& key, const std::vector<std::string>& unset_env) {
  for (const auto& u : unset_env) {
    if (!u.empty() && u.back() == '*') {
      if (key.compare(0, u.size() - 1, u, 0, u.size() - 1) == 0) return true;
    } else if (key == u) {
      return true;
    }
  }
  return false;
}

// The child's environment, and the PATH value it holds (the default one when it holds none).
std::vector<std::string> _child_env(const SpawnOptions& o, std::string& path_value) {
  std::vector<std::string> envs;
  path_value = DEFAULT_PATH;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (o.env.count(key) || _unset(key, o.unset_env)) continue;
    if (key == "PATH") path_value = kv.substr(5);
    envs.push_back(std::move(kv));
  }
  for (const auto& [k, v] : o.env) {
    envs.push_back(k + "=" + v);
    if (k == "PATH") path_value = v;
  }
  return envs;
}

std::string _kind_for(int err) {
  if (err == ENOENT) return "FileNotFoundError";
  if (err == EACCES || err == EPERM) return "PermissionError";
  return "OSError";
}

int _status_of(int st) {
  return WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
}

bool _is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

int _ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

Clock::time_point _after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, seconds)));
}

#if defined(__linux__)
// Starts `program` as posix_spawn would with `s` and `own_group`, through fork and exec, so that
// the child can ask to be killed with its parent before the program runs. Everything the child
// does between the two is async-signal-safe: nothing is allocated there. Gives the child's id, or
// throws SpawnError with the errno of a failed exec, which comes back through a pipe closed on
// exec.
pid_t _fork_exec(const char* program, char* const* argv, char* const* envp, const Streams& s,
                 bool own_group) {
  Pipe report = _pipe();
  const pid_t parent = ::getpid();
  sigset_t all, old;
  sigfillset(&all);
  // No signal handler of this process may run in the child before exec.
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int w = report.w.fd;
    auto fail = [w](int err) {
      ssize_t ignored = ::write(w, &err, sizeof err);
      (void)ignored;
      ::_exit(127);
    };
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before the request: then no signal will ever come.
    if (::getppid() != parent) ::_exit(127);
    if (own_group && ::setpgid(0, 0) != 0) fail(errno);
    for (int i = 0; i < 3; ++i)
      if (s.theirs[i] >= 0 && ::dup2(s.theirs[i], i) < 0) fail(errno);
    // Every other descriptor closes on exec (the report pipe stays open until then).
    if (::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
      for (int fd = 3; fd < 65536; ++fd)
        if (fd != w) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGPIPE, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(program, argv, envp);
    fail(errno);
  }
  const int fork_errno = errno;
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  if (pid < 0) throw Error("OSError", std::string("fork: ") + strerror(fork_errno));
  report.w.close();
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report.r.fd, &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof err)) {
    int st;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    throw SpawnError(err, program);
  }
  return pid;
}
#endif

}  // namespace

SpawnError::SpawnError(int errno_value, const std::string& program)
    : Error(_kind_for(errno_value), "[Errno " + std::to_string(errno_value) + "] " +
                                        strerror(errno_value) + ": '" + program + "'"),
      errno_value_(errno_value) {}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty() || argv[0].empty()) throw Error("ValueError", "no program to run");

  std::string path_value;
  std::vector<std::string> envs = _child_env(o, path_value);
  std::string program = argv[0];
  if (o.search_path && program.find('/') == std::string::npos) {
    auto found = find_program(program, path_value);
    if (!found) throw SpawnError(ENOENT, argv[0]);
    program = found->string();
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  Streams streams = _streams(o);
  FileActions fa;
  _add_file_actions(fa, streams);
  SpawnAttr sa;
  _set_attributes(sa, o.own_group);

  pid_t pid = -1;
#if defined(__linux__)
  if (o.die_with_parent) {
    try {
      pid = _fork_exec(program.c_str(), cargv.data(), cenv.data(), streams, o.own_group);
    } catch (const SpawnError& e) {
      throw SpawnError(e.errno_value(), argv[0]);
    }
  }
#endif
  if (pid < 0) {
    // Reports exec's own failure too: the C library waits for the exec before returning.
    int rc = posix_spawn(&pid, program.c_str(), &fa.fa, &sa.attr, cargv.data(), cenv.data());
    if (rc != 0) throw SpawnError(rc, argv[0]);
  }
  pid_ = pid;
  own_group_ = o.own_group;
  in_ = streams.ours[0].release();
  out_ = streams.ours[1].release();
  err_ = streams.ours[2].release();
}

void Child::_close_native() {}

void Child::_close_fd(int fd) { ::close(fd); }

int Child::wait() {
  if (status_ || pid_ < 0) return status_.value_or(-1);
  int st = 0;
  pid_t got;
  while ((got = waitpid(pid_, &st, 0)) < 0 && errno == EINTR) {
  }
  // Not ours to wait for any more (reaped elsewhere): its status is lost.
  status_ = got == pid_ ? _status_of(st) : -1;
  return *status_;
}

std::optional<int> Child::try_wait() {
  if (status_ || pid_ < 0) return status_;
  int st = 0;
  pid_t got;
  while ((got = waitpid(pid_, &st, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (got == 0) return std::nullopt;
  status_ = got == pid_ ? _status_of(st) : -1;
  return status_;
}

std::optional<int> Child::wait_for(double seconds) {
  if (auto st = try_wait()) return st;
  if (pid_ < 0) return std::nullopt;
  const auto deadline = _after(seconds);
#if defined(SYS_pidfd_open)
  // A process descriptor becomes readable when the program ends: one poll, no loop on a timer.
  Fd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
  if (pidfd.fd >= 0) {
    while (true) {
      pollfd p{pidfd.fd, POLLIN, 0};
      int ready = poll(&p, 1, _ms_until(deadline));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) throw _os_error("poll", errno);
      return try_wait();
    }
  }
#endif
  // Systems without process descriptors: look again every few milliseconds.
  while (true) {
    if (auto st = try_wait()) return st;
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

Child::Output Child::wait_output(double timeout_s) {
  Output r;
  const bool limited = timeout_s > 0;
  const auto deadline = _after(timeout_s);
  pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
  int* owned[2] = {&out_, &err_};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[65536];
  while (out_ >= 0 || err_ >= 0) {
    if (limited && Clock::now() >= deadline) {
      r.timed_out = true;
      break;
    }
    int ready = poll(fds, 2, limited ? _ms_until(deadline) : -1);
    if (ready < 0 && errno != EINTR) throw _os_error("poll", errno);
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
        continue;
      }
      ::close(fds[i].fd);
      fds[i].fd = *owned[i] = -1;
    }
  }
  _finish_output(r, limited, deadline);
  _close_fds();
  return r;
}

void Child::kill(int sig) {
  if (pid_ < 0 || status_) return;
  if (own_group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

void Child::detach() {
  _close_fds();
  if (pid_ > 0 && !status_) {
    pid_t pid = pid_;
    std::thread([pid] {
      while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
  _release();
}

std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<pollfd> p;
  for (int fd : fds) p.push_back({fd, POLLIN, 0});
  std::vector<bool> ready(fds.size(), false);
  const int n = poll(p.data(), p.size(), timeout_ms);
  if (n < 0 && errno != EINTR) throw _os_error("poll", errno);
  for (size_t i = 0; n > 0 && i < p.size(); ++i)
    ready[i] = (p[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
  return ready;
}

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t colon = path_list.find(':', start);
    if (colon == std::string::npos) colon = path_list.size();
    std::string dir = path_list.substr(start, colon - start);
    std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (_is_executable_file(candidate)) return candidate;
    start = colon + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  return find_program(name, path ? path : DEFAULT_PATH);
}

}  // namespace qlm
#endif
