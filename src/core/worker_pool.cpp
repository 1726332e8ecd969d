#include "core/worker_pool.h"

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "extract/extract.h"
#include "util/error.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/process.h"

namespace qlm {
namespace {

std::mutex EXE_M;
std::filesystem::path WORKER_EXE;

std::filesystem::path _worker_exe() {
  std::lock_guard<std::mutex> g(EXE_M);
  if (!WORKER_EXE.empty()) return WORKER_EXE;
  if (!exe_path())
    throw Error("OSError", "cannot start extraction worker: this executable's path is unknown");
  return *exe_path();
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

// A running worker reads jobs on its standard input (child->in_fd()) and writes results on its
// standard output (child->out_fd()); its standard error is ours.
struct WorkerPool::Worker {
  std::optional<Child> child;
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
  SpawnOptions o;
  o.search_path = false;
  o.in = o.out = Stdio::pipe;
  try {
    w.child.emplace(std::vector<std::string>{_worker_exe().string(), WORKER_FLAG}, o);
  } catch (const SpawnError& e) {
    throw Error("OSError",
                "cannot start extraction worker: " + std::string(strerror(e.errno_value())));
  }
  w.job.reset();
}

// Dropping the Child kills the worker with SIGKILL and reaps it.
void WorkerPool::_kill(Worker& w) { w = Worker{}; }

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
    if (!w.child) _spawn(w);
    auto [tag, path] = queue_.front();
    queue_.pop_front();
    w.job = tag;
    if (!_send(w.child->in_fd(), path) || !_send(w.child->in_fd(), options_json_)) {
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
      fds.push_back({w.child->out_fd(), POLLIN, 0});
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
      auto msg = _recv(w.child->out_fd());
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
