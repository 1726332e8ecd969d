#include "util/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "util/error.h"

extern char** environ;

namespace qlm {

namespace {

// Closes a descriptor once; -1 means closed.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd(o.fd) { o.fd = -1; }
  ~Fd() { close(); }
  void close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

struct Pipe {
  Fd r, w;
};

// A started program: waited for exactly once; if that has not happened when this goes out of
// scope (an exception on the way), its process group is killed and it is reaped.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (!reaped_) kill_and_wait();
  }
  int wait() {
    int st = 0;
    while (waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return st;
  }
  int kill_and_wait() {
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    return wait();
  }

 private:
  pid_t pid_;
  bool reaped_ = false;
};

Pipe _pipe() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) throw Error("OSError", std::string("pipe: ") + strerror(errno));
  Pipe out;
  out.r.fd = p[0];
  out.w.fd = p[1];
  return out;
}

Error _start_error(int err, const std::string& program) {
  std::string message =
      "[Errno " + std::to_string(err) + "] " + strerror(err) + ": '" + program + "'";
  if (err == ENOENT) return Error("FileNotFoundError", message);
  if (err == EACCES || err == EPERM) return Error("PermissionError", message);
  return Error("OSError", message);
}

bool _is_executable_file(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

std::string _seconds_text(double s) {
  std::ostringstream os;
  os << s;
  return os.str();
}

}  // namespace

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
  return find_program(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

ProcessResult run_process(const std::vector<std::string>& argv, const ProcessOptions& options) {
  if (argv.empty() || argv[0].empty()) throw Error("ValueError", "no program to run");

  // Everything the child needs is built before fork: after fork only async-signal-safe calls.
  std::vector<std::string> envs;
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    std::string key = kv.substr(0, kv.find('='));
    if (key == "PATH") path_value = kv.substr(5);
    if (!options.env.count(key)) envs.push_back(std::move(kv));
  }
  for (const auto& [k, v] : options.env) {
    envs.push_back(k + "=" + v);
    if (k == "PATH") path_value = v;
  }
  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    auto found = find_program(program, path_value);
    if (!found) throw _start_error(ENOENT, program);
    program = found->string();
  }
  std::vector<char*> cargv, cenv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  Fd devnull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull.fd < 0) throw Error("OSError", std::string("/dev/null: ") + strerror(errno));
  Pipe out = _pipe(), err = _pipe(), status = _pipe();

  pid_t pid = fork();
  if (pid < 0) throw Error("OSError", std::string("fork: ") + strerror(errno));
  if (pid == 0) {
    // Own process group, so a time-out can end the program's own children as well.
    setpgid(0, 0);
    dup2(devnull.fd, 0);
    dup2(out.w.fd, 1);
    dup2(err.w.fd, 2);
    // The program starts with default signal handling whatever this process blocks or ignores.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGPIPE, SIG_DFL);
    execve(program.c_str(), cargv.data(), cenv.data());
    int e = errno;
    ssize_t ignored = write(status.w.fd, &e, sizeof e);
    (void)ignored;
    _exit(127);
  }
  setpgid(pid, pid);  // also from here, so the group exists before any kill below
  out.w.close();
  err.w.close();
  status.w.close();

  Child child(pid);

  // The status pipe closes on a successful exec; otherwise it carries exec's errno.
  int exec_errno = 0;
  ssize_t n;
  while ((n = read(status.r.fd, &exec_errno, sizeof exec_errno)) < 0 && errno == EINTR) {
  }
  if (n == sizeof exec_errno) {
    child.wait();
    throw _start_error(exec_errno, argv[0]);
  }

  ProcessResult result;
  using clock = std::chrono::steady_clock;
  const bool limited = options.timeout_s > 0;
  const auto deadline =
      clock::now() + std::chrono::milliseconds(static_cast<long long>(options.timeout_s * 1000));
  pollfd fds[2] = {{out.r.fd, POLLIN, 0}, {err.r.fd, POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  char buf[65536];
  bool timed_out = false;
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    int wait_ms = -1;
    if (limited) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now());
      if (left.count() <= 0) {
        timed_out = true;
        break;
      }
      wait_ms = static_cast<int>(std::min<long long>(left.count(), 1 << 30));
    }
    int ready = poll(fds, 2, wait_ms);
    if (ready < 0 && errno != EINTR)
      throw Error("OSError", std::string("poll: ") + strerror(errno));
    if (ready <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        fds[i].fd = -1;
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }
  if (timed_out) {
    child.kill_and_wait();
    throw Error("TimeoutExpired", "'" + argv[0] + "' timed out after " +
                                      _seconds_text(options.timeout_s) + " seconds");
  }
  int st = child.wait();
  result.status = WIFEXITED(st) ? WEXITSTATUS(st) : (WIFSIGNALED(st) ? -WTERMSIG(st) : -1);
  return result;
}

}  // namespace qlm
