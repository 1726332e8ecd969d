// The spawner on Windows (process.h): CreateProcessW with a command line quoted as the C runtime
// splits it, no console window, only the three standard handles inherited, and job objects in
// place of process groups and of the death signal.
#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <fcntl.h>
#include <io.h>
#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cwctype>
#include <mutex>
#include <thread>

#include "util/process.h"
#include "util/wide.h"

namespace qlm {

namespace {

using Clock = std::chrono::steady_clock;

Error _win_error(const std::string& what, DWORD code = GetLastError()) {
  return Error("OSError", what + ": Windows error " + std::to_string(code));
}

int _errno_for(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
      return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH:
      return ENOEXEC;
    default:
      return EINVAL;
  }
}

// Closes a handle once.
struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE x) : h(x == INVALID_HANDLE_VALUE ? nullptr : x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& o) noexcept : h(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      close();
      h = o.release();
    }
    return *this;
  }
  ~Handle() { close(); }
  void close() {
    if (h) CloseHandle(h);
    h = nullptr;
  }
  HANDLE release() {
    HANDLE x = h;
    h = nullptr;
    return x;
  }
};

// One argument quoted so that the C runtime's splitting gives it back unchanged: backslashes
// count only before a quote.
void _append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"')
      line.append(backslashes * 2 + 1, L'\\');
    else
      line.append(backslashes, L'\\');
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');
  line += L'"';
}

bool _unset(const std::wstring& key, const std::vector<std::string>& unset_env) {
  auto upper = [](std::wstring s) {
    for (auto& c : s) c = static_cast<wchar_t>(std::towupper(c));
    return s;
  };
  const std::wstring k = upper(key);
  for (const auto& u : unset_env) {
    std::wstring w = upper(to_wide(u));
    if (!w.empty() && w.back() == L'*') {
      if (k.compare(0, w.size() - 1, w, 0, w.size() - 1) == 0) return true;
    } else if (k == w) {
      return true;
    }
  }
  return false;
}

// The child's environment block (names compare without regard to case, as Windows does), and
// the PATH value it holds.
std::wstring _child_env(const SpawnOptions& o, std::wstring& path_value) {
  auto same = [](const std::wstring& a, const std::string& b) {
    return _wcsicmp(a.c_str(), to_wide(b).c_str()) == 0;
  };
  std::vector<std::wstring> entries;
  wchar_t* block = GetEnvironmentStringsW();
  for (const wchar_t* e = block; e && *e; e += wcslen(e) + 1) {
    std::wstring kv = e;
    // Entries such as "=C:=C:\dir" keep the current folder per drive; they pass unchanged.
    const size_t eq = kv.find(L'=', 1);
    const std::wstring key = kv.substr(0, eq);
    bool replaced = std::any_of(o.env.begin(), o.env.end(),
                                [&](const auto& kv2) { return same(key, kv2.first); });
    if (replaced || _unset(key, o.unset_env)) continue;
    if (_wcsicmp(key.c_str(), L"PATH") == 0 && eq != std::wstring::npos)
      path_value = kv.substr(eq + 1);
    entries.push_back(std::move(kv));
  }
  if (block) FreeEnvironmentStringsW(block);
  for (const auto& [k, v] : o.env) {
    entries.push_back(to_wide(k) + L"=" + to_wide(v));
    if (same(L"PATH", k)) path_value = to_wide(v);
  }
  std::wstring out;
  for (const auto& e : entries) out += e + L'\0';
  out += L'\0';
  return out;
}

// An inheritable handle to the null device.
Handle _null_device() {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  Handle h(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                       &sa, OPEN_EXISTING, 0, nullptr));
  if (!h.h) throw _win_error("NUL");
  return h;
}

// A pipe whose child end is inheritable; our end becomes a C runtime descriptor, closed here
// unless taken.
struct Pipe {
  Handle theirs;
  int ours = -1;
  Pipe() = default;
  Pipe(Pipe&& o) noexcept : theirs(std::move(o.theirs)), ours(o.take()) {}
  Pipe& operator=(Pipe&& o) noexcept {
    if (this != &o) {
      theirs = std::move(o.theirs);
      if (ours >= 0) ::_close(ours);
      ours = o.take();
    }
    return *this;
  }
  ~Pipe() {
    if (ours >= 0) ::_close(ours);
  }
  int take() {
    int fd = ours;
    ours = -1;
    return fd;
  }
};

Pipe _pipe(bool child_reads) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE r = nullptr, w = nullptr;
  if (!CreatePipe(&r, &w, &sa, 0)) throw _win_error("CreatePipe");
  Handle read_end(r), write_end(w);
  Pipe p;
  Handle& ours = child_reads ? write_end : read_end;
  p.theirs = child_reads ? std::move(read_end) : std::move(write_end);
  SetHandleInformation(ours.h, HANDLE_FLAG_INHERIT, 0);
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(ours.h),
                                 (child_reads ? _O_WRONLY : _O_RDONLY) | _O_BINARY);
  if (fd < 0) throw Error("OSError", "_open_osfhandle failed");
  ours.release();
  p.ours = fd;
  return p;
}

// A job whose processes all end when its last handle closes (`kill_on_close`), so a child
// assigned to it dies with this process however that ends.
// `memory_limit` (bytes, 0 for none) caps what each process in it may commit.
Handle _job(bool kill_on_close, unsigned long long memory_limit) {
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job.h) throw _win_error("CreateJobObject");
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
  if (kill_on_close) info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (memory_limit) {
    info.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_PROCESS_MEMORY;
    info.ProcessMemoryLimit = static_cast<SIZE_T>(memory_limit);
  }
  if (info.BasicLimitInformation.LimitFlags &&
      !SetInformationJobObject(job.h, JobObjectExtendedLimitInformation, &info, sizeof info))
    throw _win_error("SetInformationJobObject");
  return job;
}

bool _is_file(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

int _ms_until(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

Clock::time_point _after(double seconds) {
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(
                            std::chrono::duration<double>(std::max(0.0, seconds)));
}

}  // namespace

SpawnError::SpawnError(int errno_value, const std::string& program)
    : Error(errno_value == ENOENT   ? "FileNotFoundError"
            : errno_value == EACCES ? "PermissionError"
                                    : "OSError",
            "[Errno " + std::to_string(errno_value) + "] " + strerror(errno_value) + ": '" +
                program + "'"),
      errno_value_(errno_value) {}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& o) {
  if (argv.empty() || argv[0].empty()) throw Error("ValueError", "no program to run");

  std::wstring path_value;
  std::wstring env = _child_env(o, path_value);
  std::filesystem::path program = path_of(argv[0]);
  if (o.search_path && argv[0].find_first_of("/\\") == std::string::npos) {
    auto found = find_program(argv[0], from_wide(path_value));
    if (!found) throw SpawnError(ENOENT, argv[0]);
    program = *found;
  }
  std::wstring line;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    _append_quoted(line, to_wide(argv[i]));
  }

  Handle null_dev;
  Pipe pipes[3];
  HANDLE theirs[3];
  const Stdio modes[3] = {o.in, o.out, o.err};
  const DWORD std_ids[3] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  std::vector<HANDLE> inherit;
  for (int i = 0; i < 3; ++i) {
    if (modes[i] == Stdio::null) {
      if (!null_dev.h) null_dev = _null_device();
      theirs[i] = null_dev.h;
    } else if (modes[i] == Stdio::pipe) {
      pipes[i] = _pipe(i == 0);
      theirs[i] = pipes[i].theirs.h;
    } else {
      theirs[i] = GetStdHandle(std_ids[i]);
      // A handle of ours that cannot be inherited is duplicated into one that can.
      if (theirs[i] && theirs[i] != INVALID_HANDLE_VALUE) {
        HANDLE dup = nullptr;
        if (DuplicateHandle(GetCurrentProcess(), theirs[i], GetCurrentProcess(), &dup, 0, TRUE,
                            DUPLICATE_SAME_ACCESS)) {
          pipes[i].theirs = Handle(dup);
          theirs[i] = dup;
        } else {
          theirs[i] = nullptr;
        }
      } else {
        theirs[i] = nullptr;
      }
    }
    if (theirs[i] && std::find(inherit.begin(), inherit.end(), theirs[i]) == inherit.end())
      inherit.push_back(theirs[i]);
  }

  // Only the three standard handles reach the child, whatever else this process holds.
  SIZE_T attr_size = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<char> attr_buf(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buf.data());
  if (!InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size))
    throw _win_error("InitializeProcThreadAttributeList");
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!inherit.empty() &&
      !UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                 inherit.size() * sizeof(HANDLE), nullptr, nullptr))
    throw _win_error("UpdateProcThreadAttribute");

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = theirs[0];
  si.StartupInfo.hStdOutput = theirs[1];
  si.StartupInfo.hStdError = theirs[2];
  si.lpAttributeList = attrs;

  // A job of its own stands for the process group (kill() ends everything it started) and, closing
  // with our handles, for the death signal.
  Handle job;
  if (o.own_group || o.die_with_parent || o.memory_limit)
    job = _job(o.die_with_parent, o.memory_limit);

  PROCESS_INFORMATION pi{};
  std::wstring app = program.wstring();
  const DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                      (job.h ? CREATE_SUSPENDED : 0);
  if (!CreateProcessW(app.c_str(), line.data(), nullptr, nullptr, !inherit.empty(), flags,
                      env.data(), nullptr, &si.StartupInfo, &pi)) {
    throw SpawnError(_errno_for(GetLastError()), argv[0]);
  }
  Handle process(pi.hProcess), thread(pi.hThread);
  if (job.h) {
    // Assigned before its first instruction runs, so nothing it starts escapes the job.
    if (!AssignProcessToJobObject(job.h, process.h)) {
      const DWORD code = GetLastError();
      TerminateProcess(process.h, 1);
      WaitForSingleObject(process.h, INFINITE);
      throw _win_error("AssignProcessToJobObject", code);
    }
    ResumeThread(thread.h);
  }
  pid_ = static_cast<pid_t>(pi.dwProcessId);
  own_group_ = job.h != nullptr;
  native_.process = process.release();
  native_.job = job.release();
  in_ = pipes[0].take();
  out_ = pipes[1].take();
  err_ = pipes[2].take();
}

void Child::_close_native() {
  for (void** h : {&native_.process, &native_.job}) {
    if (*h) CloseHandle(*h);
    *h = nullptr;
  }
}

void Child::_close_fd(int fd) { ::_close(fd); }

int Child::wait() {
  if (status_ || pid_ < 0) return status_.value_or(-1);
  DWORD code = static_cast<DWORD>(-1);
  if (!native_.process || WaitForSingleObject(native_.process, INFINITE) != WAIT_OBJECT_0 ||
      !GetExitCodeProcess(native_.process, &code))
    code = static_cast<DWORD>(-1);
  // A program ended by kill(sig) has the exit code -sig, as a signal's status on other systems.
  status_ = static_cast<int>(code);
  return *status_;
}

std::optional<int> Child::try_wait() { return wait_for(0); }

std::optional<int> Child::wait_for(double seconds) {
  if (status_ || pid_ < 0) return status_;
  if (!native_.process) return wait();
  const DWORD ms = static_cast<DWORD>(_ms_until(_after(seconds)));
  if (WaitForSingleObject(native_.process, ms) != WAIT_OBJECT_0) return std::nullopt;
  return wait();
}

Child::Output Child::wait_output(double timeout_s) {
  Output r;
  const bool limited = timeout_s > 0;
  const auto deadline = _after(timeout_s);
  // Anonymous pipes cannot be waited on together: one reader thread per pipe, and this thread
  // waits for both to reach end-of-file or for the limit.
  std::mutex m;
  std::condition_variable cv;
  int open_readers = 0;
  std::vector<std::thread> readers;
  auto start_reader = [&](int& fd, std::string& sink) {
    if (fd < 0) return;
    ++open_readers;
    readers.emplace_back([&m, &cv, &open_readers, fd, &sink] {
      char buf[65536];
      while (true) {
        const int got = ::_read(fd, buf, sizeof buf);
        if (got <= 0) break;
        std::lock_guard<std::mutex> g(m);
        sink.append(buf, static_cast<size_t>(got));
      }
      std::lock_guard<std::mutex> g(m);
      --open_readers;
      cv.notify_all();
    });
  };
  start_reader(out_, r.out);
  start_reader(err_, r.err);
  {
    std::unique_lock<std::mutex> lk(m);
    if (limited)
      r.timed_out = !cv.wait_until(lk, deadline, [&] { return open_readers == 0; });
    else
      cv.wait(lk, [&] { return open_readers == 0; });
  }
  // At the limit, ending the job closes every write end its programs held, so the readers reach
  // their end.
  _finish_output(r, limited, deadline);
  for (auto& t : readers) {
    // A write end held outside the job: stop the read itself.
    if (r.timed_out) CancelSynchronousIo(pthread_gethandle(t.native_handle()));
    t.join();
  }
  _close_fds();
  return r;
}

void Child::kill(int sig) {
  if (pid_ < 0 || status_) return;
  const UINT code = static_cast<UINT>(-sig);
  if (native_.job) TerminateJobObject(native_.job, code);
  if (native_.process) TerminateProcess(native_.process, code);
}

void Child::detach() {
  _close_fds();
  // Nothing to reap on Windows: our handles go and the program runs on. A job that would end it
  // as its handle closes (die_with_parent) stays open until this process ends, so the program
  // still dies with us and not before.
  if (native_.process) CloseHandle(native_.process);
  _release();
}

// Anonymous pipes have nothing to wait on: each is asked in turn whether it holds bytes or is
// broken, with pauses that grow from 1 to 10 ms while nothing comes (a pass of results keeps them
// short; a quiet wait costs a hundred looks a second).
std::vector<bool> wait_readable(const std::vector<int>& fds, int timeout_ms) {
  std::vector<bool> ready(fds.size(), false);
  const auto deadline = _after(timeout_ms / 1000.0);
  DWORD pause = 1;
  while (true) {
    bool any = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      HANDLE h = reinterpret_cast<HANDLE>(::_get_osfhandle(fds[i]));
      DWORD avail = 0;
      // A pipe whose writers have all gone fails the look: end-of-file is ready to be read.
      if (h == INVALID_HANDLE_VALUE || !PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr) ||
          avail > 0)
        ready[i] = any = true;
    }
    if (any || Clock::now() >= deadline) return ready;
    Sleep(std::min<DWORD>(pause, static_cast<DWORD>(_ms_until(deadline)) + 1));
    pause = std::min<DWORD>(pause * 2, 10);
  }
}

std::optional<std::filesystem::path> find_program(const std::string& name,
                                                  const std::string& path_list) {
  if (name.empty()) return std::nullopt;
  // Only programs CreateProcess runs itself: scripts (.bat, .cmd) would need a shell.
  const std::filesystem::path base = path_of(name);
  std::vector<std::wstring> exts = {L""};
  if (!base.has_extension()) exts = {L".exe", L".com"};
  size_t start = 0;
  while (start <= path_list.size()) {
    size_t semi = path_list.find(';', start);
    if (semi == std::string::npos) semi = path_list.size();
    std::string dir = path_list.substr(start, semi - start);
    // Entries may stand in quotes.
    if (dir.size() >= 2 && dir.front() == '"' && dir.back() == '"')
      dir = dir.substr(1, dir.size() - 2);
    for (const auto& ext : exts) {
      std::filesystem::path candidate = (dir.empty() ? path_of(".") : path_of(dir)) / base;
      candidate += ext;
      if (_is_file(candidate)) return candidate;
    }
    start = semi + 1;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
  const wchar_t* path = _wgetenv(L"PATH");
  return find_program(name, path ? from_wide(path) : std::string());
}

}  // namespace qlm
#endif
