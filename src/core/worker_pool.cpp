#include "core/worker_pool.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iostream>
#include <mutex>

#include "extract/extract.h"
#include "util/error.h"
#include "util/json.h"

extern char** environ;

namespace qlm {
namespace {

std::mutex EXE_M;
std::filesystem::path WORKER_EXE;

std::filesystem::path _worker_exe() {
  std::lock_guard<std::mutex> g(EXE_M);
  if (WORKER_EXE.empty()) WORKER_EXE = std::filesystem::read_symlink("/proc/self/exe");
  return WORKER_EXE;
}

bool _write_all(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool _read_all(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = ::read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A message: 4-byte little-endian length, then the bytes.
bool _send(int fd, const std::string& msg) {
  uint32_t n = static_cast<uint32_t>(msg.size());
  unsigned char h[4] = {static_cast<unsigned char>(n), static_cast<unsigned char>(n >> 8),
                        static_cast<unsigned char>(n >> 16), static_cast<unsigned char>(n >> 24)};
  return _write_all(fd, reinterpret_cast<char*>(h), 4) && _write_all(fd, msg.data(), msg.size());
}

std::optional<std::string> _recv(int fd) {
  unsigned char h[4];
  if (!_read_all(fd, reinterpret_cast<char*>(h), 4)) return std::nullopt;
  uint32_t n = h[0] | (h[1] << 8) | (h[2] << 16) | (static_cast<uint32_t>(h[3]) << 24);
  std::string s(n, '\0');
  if (!_read_all(fd, s.data(), n)) return std::nullopt;
  return s;
}

Json _options_json(const Options& o) {
  return Json{{"ocr", o.ocr}, {"ocr_lang", o.ocr_lang}, {"ocr_pdf_pages", o.ocr_pdf_pages}};
}

}  // namespace

void set_worker_exe(const std::filesystem::path& exe) {
  std::lock_guard<std::mutex> g(EXE_M);
  WORKER_EXE = exe;
}

// Job message: path length-prefixed (raw bytes: file names need not be UTF-8), then the options
// as JSON. Result message: the worker result as JSON.
int worker_main() {
  // Keep the protocol stream for ourselves; anything a library prints goes to stderr.
  int proto = dup(1);
  dup2(2, 1);
  signal(SIGPIPE, SIG_IGN);
  while (true) {
    auto path = _recv(0);
    if (!path) return 0;
    auto opts = _recv(0);
    if (!opts) return 0;
    WorkerResult r;
    try {
      r = result_from_doc(extract(*path, options_from(parse_json(*opts))));
    } catch (const std::exception& e) {
      r = result_error(error_text(e));
    }
    if (!_send(proto, to_json(result_to_json(r)))) return 0;
  }
}

struct WorkerPool::Worker {
  pid_t pid = -1;
  int in = -1;   // we write jobs here
  int out = -1;  // we read results here
  std::optional<size_t> job;
};

WorkerPool::WorkerPool(int workers, const Options& options)
    : workers_(static_cast<size_t>(std::max(1, workers))),
      options_json_(to_json(_options_json(options))) {
  signal(SIGPIPE, SIG_IGN);
}

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) _kill(w);
}

void WorkerPool::_spawn(Worker& w) {
  int jobs[2], results[2];
  if (pipe2(jobs, O_CLOEXEC) != 0) throw Error("OSError", std::string("pipe: ") + strerror(errno));
  if (pipe2(results, O_CLOEXEC) != 0) {
    close(jobs[0]);
    close(jobs[1]);
    throw Error("OSError", std::string("pipe: ") + strerror(errno));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, jobs[0], 0);
  posix_spawn_file_actions_adddup2(&fa, results[1], 1);
  std::string exe = _worker_exe().string();
  std::string flag = WORKER_FLAG;
  char* argv[] = {exe.data(), flag.data(), nullptr};
  pid_t pid;
  int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  close(jobs[0]);
  close(results[1]);
  if (rc != 0) {
    close(jobs[1]);
    close(results[0]);
    throw Error("OSError", "cannot start extraction worker: " + std::string(strerror(rc)));
  }
  w.pid = pid;
  w.in = jobs[1];
  w.out = results[0];
  w.job.reset();
}

void WorkerPool::_kill(Worker& w) {
  if (w.in >= 0) close(w.in);
  if (w.out >= 0) close(w.out);
  if (w.pid > 0) {
    kill(w.pid, SIGKILL);
    while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  w = Worker{};
}

void WorkerPool::submit(size_t tag, const std::string& path) { queue_.emplace_back(tag, path); }

void WorkerPool::withdraw() { queue_.clear(); }

size_t WorkerPool::outstanding() const {
  size_t n = queue_.size();
  for (const auto& w : workers_) n += w.job.has_value();
  return n;
}

void WorkerPool::_dispatch() {
  for (auto& w : workers_) {
    if (queue_.empty()) return;
    if (w.job) continue;
    if (w.pid < 0) _spawn(w);
    auto [tag, path] = queue_.front();
    queue_.pop_front();
    w.job = tag;
    if (!_send(w.in, path) || !_send(w.in, options_json_)) {
      // The worker is gone already; its death shows as end-of-file on its result pipe.
    }
  }
}

std::optional<WorkerPool::Event> WorkerPool::next(const std::atomic<bool>* cancel) {
  while (true) {
    if (cancel && cancel->load()) return Event{.cancelled = true};
    _dispatch();
    std::vector<pollfd> fds;
    std::vector<Worker*> owners;
    for (auto& w : workers_) {
      if (!w.job) continue;
      fds.push_back({w.out, POLLIN, 0});
      owners.push_back(&w);
    }
    if (fds.empty()) return std::nullopt;
    int n = poll(fds.data(), fds.size(), 200);
    if (n < 0 && errno != EINTR) throw Error("OSError", std::string("poll: ") + strerror(errno));
    if (n <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Worker& w = *owners[i];
      size_t tag = *w.job;
      auto msg = _recv(w.out);
      if (!msg) {
        // The worker died holding this job: reap it; a fresh one is started when needed.
        _kill(w);
        return Event{.tag = tag, .crashed = true};
      }
      w.job.reset();
      Event ev{.tag = tag};
      try {
        ev.result = result_from_json(parse_json(*msg));
      } catch (const std::exception& e) {
        ev.result = result_error(error_text(e));
      }
      return ev;
    }
  }
}

}  // namespace qlm
