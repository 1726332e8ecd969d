#include "core/worker_pool.h"

#include <fcntl.h>
#include <signal.h>
#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <io.h>
#include <process.h>
#else
#include <sys/resource.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "extract/extract.h"
#include "extract/formats.h"
#include "extract/options.h"
#include "util/error.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/wide.h"

namespace qlm {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

// How long next() waits at most before it looks at the cancel flag again, in seconds.
constexpr double CANCEL_LOOK_S = 0.2;
// Longest deadline kept exactly (about three years): beyond it a job is as good as unlimited,
// and the clock's arithmetic stays far from overflow.
constexpr double MAX_WAIT_S = 1e8;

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

class SteadyPoolClock : public PoolClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  int wait(time_point until, const std::function<int(int ms)>& look) override {
    using namespace std::chrono;
    // Rounded up, so a wake-up never comes just before the moment it waits for.
    auto left = ceil<milliseconds>(until - steady_clock::now());
    return look(static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
  }
};

#if defined(_WIN32)
// The worker's job holds it to WORKER_ADDRESS_SPACE (SpawnOptions::memory_limit).
void _limit_address_space() {}

// A crash ends the worker at once, as a signal does elsewhere: no error report window and no
// debugger waiting for someone; the pool sees end-of-file and the exception's code.
LONG WINAPI _end_at_once(EXCEPTION_POINTERS* info) {
  TerminateProcess(GetCurrentProcess(), info->ExceptionRecord->ExceptionCode);
  return EXCEPTION_EXECUTE_HANDLER;
}

// The worker's job ends it with this process; crashes end it quietly.
bool _bind_to_parent(const std::vector<std::string>&) {
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
  SetUnhandledExceptionFilter(_end_at_once);
  return true;
}
#else
// Lowers the soft limit only, and never above the hard one: a worker already held to less keeps
// that.
void _limit_address_space() {
  if (WORKER_ADDRESS_SPACE == 0) return;
  rlimit r{};
  if (getrlimit(RLIMIT_AS, &r) != 0) return;
  rlim_t want = static_cast<rlim_t>(WORKER_ADDRESS_SPACE);
  if (r.rlim_max != RLIM_INFINITY && r.rlim_max < want) want = r.rlim_max;
  if (r.rlim_cur != RLIM_INFINITY && r.rlim_cur <= want) return;
  r.rlim_cur = want;
  setrlimit(RLIMIT_AS, &r);
}

// True when the worker should go on: it has asked to be killed with its parent (Linux), and the
// parent named on its command line (if any) is still the one it has. The second look closes the
// gap in which the parent could end between starting the worker and that request.
bool _bind_to_parent(const std::vector<std::string>& argv) {
#if defined(__linux__)
  prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
  if (argv.size() < 2) return true;
  const long parent = std::strtol(argv[1].c_str(), nullptr, 10);
  return parent <= 0 || getppid() == static_cast<pid_t>(parent);
}
#endif

// Devices and pipes are refused before any reader opens them: opening one can block for ever.
void _require_regular(const std::string& path) {
  std::error_code ec;
  const auto st = fs::status(path_of(path), ec);
  if (!ec && st.type() != fs::file_type::regular)
    throw Error("OSError", "Not a regular file: " + path);
}

// True when the file can be opened for reading now, without waiting on a device.
bool _opens(const std::string& path) {
#if defined(_WIN32)
  HANDLE h = CreateFileW(path_of(path).c_str(), GENERIC_READ,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
#else
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
#endif
  return true;
}

// True when a failure to read `path` may pass by itself: the file could not be opened or read
// (it was away for a moment, its folder renamed, its drive busy), or cannot be opened now.
// Parse failures of a file that opens are not.
bool _transient_failure(const std::string& path, const std::exception& e) {
  if (const auto* err = dynamic_cast<const Error*>(&e)) {
    const std::string& kind = err->kind();
    if (kind == "OSError" || kind == "FileNotFoundError" || kind == "PermissionError") return true;
    // The document library's own words for a file it could not open.
    if (std::string_view(err->what()).rfind("cannot open", 0) == 0) return true;
  }
  return !_opens(path);
}

// An event that carries no result: `kind` says which.
WorkerPool::Event _bare(bool WorkerPool::Event::*kind, size_t tag = 0) {
  WorkerPool::Event ev;
  ev.tag = tag;
  ev.*kind = true;
  return ev;
}

}  // namespace

PoolClock& steady_pool_clock() {
  static SteadyPoolClock clock;
  return clock;
}

const unsigned long long WORKER_ADDRESS_SPACE = SANITIZED ? 0 : 4ull << 30;

double job_time_limit(std::string_view path, const Options& options, bool engine,
                      const PoolTiming& timing) {
  double runs = 0;
  const fs::path p = path_of(path);
  if (engine && options.ocr && is_paged_ext(file_ext(p)))
    runs = file_type(p) == "image" ? 2 : options.ocr_pdf_pages;
  return timing.parse_s + runs * timing.ocr_run_s;
}

std::filesystem::path worker_exe() { return _worker_exe(); }

void set_worker_exe(const std::filesystem::path& exe) {
  std::lock_guard<std::mutex> g(EXE_M);
  WORKER_EXE = exe;
}

// Job message: path length-prefixed (raw bytes: file names need not be UTF-8), then the options
// as JSON. Result message: the worker result as JSON.
int worker_main(const std::vector<std::string>& argv) {
  _limit_address_space();
  if (!_bind_to_parent(argv)) return 0;
  // Keep the protocol stream for ourselves; anything a library prints goes to stderr.
  int proto = dup(1);
  dup2(2, 1);
#if defined(_WIN32)
  // Messages are bytes: no line-end translation on either pipe.
  _setmode(0, _O_BINARY);
  _setmode(proto, _O_BINARY);
#else
  signal(SIGPIPE, SIG_IGN);
#endif
  while (true) {
    auto path = _recv(0);
    if (!path) return 0;
    auto opts = _recv(0);
    if (!opts) return 0;
    WorkerResult r;
    try {
      _require_regular(*path);
      r = result_from_doc(extract(path_of(*path), options_from(parse_json(*opts))));
    } catch (const std::exception& e) {
      r = result_error(error_text(e), _transient_failure(*path, e));
    }
    if (!_send(proto, to_json(result_to_json(r)))) return 0;
  }
}

// A running worker reads jobs on its standard input (child->in_fd()) and writes results on its
// standard output (child->out_fd()); its standard error is ours.
struct WorkerPool::Worker {
  std::optional<Child> child;
  std::optional<size_t> job;
  time_point deadline;  // of the job held
};

WorkerPool::WorkerPool(int workers, const Options& options, const PoolTiming& timing,
                       PoolClock& clock)
    : workers_(static_cast<size_t>(std::max(1, workers))),
      options_(options),
      options_json_(to_json(_options_json(options))),
      timing_(timing),
      clock_(clock),
      engine_(options.ocr && tesseract_path()) {
#if !defined(_WIN32)
  signal(SIGPIPE, SIG_IGN);
#endif
}

WorkerPool::time_point WorkerPool::_after(double seconds) {
  using namespace std::chrono;
  return clock_.now() + duration_cast<time_point::duration>(
                            duration<double>(std::clamp(seconds, 0.0, MAX_WAIT_S)));
}

WorkerPool::~WorkerPool() {
  for (auto& w : workers_) _kill(w);
}

void WorkerPool::_spawn(Worker& w) {
  SpawnOptions o;
  o.search_path = false;
  o.in = o.out = Stdio::pipe;
  // Killed with this process (and with the run's thread), from before the worker runs at all.
  o.die_with_parent = true;
  o.memory_limit = WORKER_ADDRESS_SPACE;
  try {
    w.child.emplace(
        std::vector<std::string>{text_of(_worker_exe()), WORKER_FLAG, std::to_string(getpid())}, o);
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
    w.deadline = _after(job_time_limit(path, options_, engine_, timing_));
    if (!_send(w.child->in_fd(), path) || !_send(w.child->in_fd(), options_json_)) {
      // The worker is gone already; its death shows as end-of-file on its result pipe.
    }
  }
}

std::optional<WorkerPool::Event> WorkerPool::next(const std::atomic<bool>* cancel) {
  const time_point idle_at = _after(timing_.idle_s);
  while (true) {
    if (cancel && cancel->load()) return _bare(&Event::cancelled);
    _dispatch();
    std::vector<int> fds;
    std::vector<Worker*> owners;
    time_point wake = idle_at;
    for (auto& w : workers_) {
      if (!w.job) continue;
      fds.push_back(w.child->out_fd());
      owners.push_back(&w);
      wake = std::min(wake, w.deadline);
    }
    if (fds.empty()) return std::nullopt;
    std::vector<bool> ready(fds.size(), false);
    clock_.wait(std::min(wake, _after(CANCEL_LOOK_S)), [&](int ms) {
      ready = wait_readable(fds, ms);
      return static_cast<int>(std::count(ready.begin(), ready.end(), true));
    });
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!ready[i]) continue;
      Worker& w = *owners[i];
      size_t tag = *w.job;
      auto msg = _recv(w.child->out_fd());
      if (!msg) {
        // The worker died holding this job: reap it; a fresh one is started when needed.
        _kill(w);
        return _bare(&Event::crashed, tag);
      }
      w.job.reset();
      Event ev;
      ev.tag = tag;
      try {
        ev.result = result_from_json(parse_json(*msg));
      } catch (const std::exception& e) {
        ev.result = result_error(error_text(e));
      }
      return ev;
    }
    // Nothing arrived: a result that came in time was taken above, even at the deadline.
    const time_point now = clock_.now();
    for (Worker* w : owners) {
      if (now < w->deadline) continue;
      size_t tag = *w->job;
      _kill(*w);
      return _bare(&Event::crashed, tag);
    }
    if (now >= idle_at) return _bare(&Event::idle);
  }
}

}  // namespace qlm
