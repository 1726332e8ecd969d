// Start-up: console and fault handling, the single-instance check, the index, the server, the
// instance file, the first indexing run, the browser, and the wait until the process is ended.
#include "app/startup.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <thread>

#include "app/browser.h"
#include "app/console.h"
#include "app/desktop.h"
#include "app/fatal.h"
#include "app/instance.h"
#include "app/lifetime.h"
#include "app/window.h"
#include "core/data_dir.h"
#include "core/index.h"
#include "server/api.h"
#include "server/server.h"
#include "server/token.h"
#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

// Seconds a start waits for the instance that holds the data folder's lock to answer.
constexpr int INSTANCE_WAIT_S = 15;

// Process-wide state: made once by start-up and never destroyed (the process ends by _exit).
Index* INDEX = nullptr;
Lifetime* LIFE = nullptr;
#if defined(_WIN32)
HANDLE INTERRUPT_EVENT = nullptr;
#else
int INTERRUPT_PIPE[2] = {-1, -1};
#endif

// Cancels indexing, removes running.json and ends the process at once with status 0.
[[noreturn]] void _quit() {
  if (INDEX) INDEX->cancel();
  _forget_instance();
  remove_ocr_temp();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

#if defined(_WIN32)
// Runs on a thread the system starts for the console's Ctrl+C or Ctrl+Break.
BOOL WINAPI _on_interrupt(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT) return FALSE;
  SetEvent(INTERRUPT_EVENT);
  return TRUE;
}

// Ctrl+C wakes the waiting main thread through an event instead of ending the process.
void _catch_interrupt() {
  INTERRUPT_EVENT = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!INTERRUPT_EVENT) throw Error("OSError", "cannot create the interrupt event");
  SetConsoleCtrlHandler(_on_interrupt, TRUE);
}

// Sleeps until an interrupt arrives.
void _wait_for_interrupt() {
  if (WaitForSingleObject(INTERRUPT_EVENT, INFINITE) != WAIT_OBJECT_0)
    throw Error("OSError", "waiting failed");
}

long _own_pid() { return static_cast<long>(GetCurrentProcessId()); }
#else
void _on_interrupt(int) {
  char c = 1;
  ssize_t ignored = ::write(INTERRUPT_PIPE[1], &c, 1);
  (void)ignored;
}

// Ctrl+C wakes the waiting main thread through a pipe instead of killing the process.
void _catch_interrupt() {
  if (::pipe2(INTERRUPT_PIPE, O_CLOEXEC | O_NONBLOCK) != 0)
    throw Error("OSError", "cannot create the interrupt pipe");
  struct sigaction sa {};
  sa.sa_handler = _on_interrupt;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
}

// Sleeps in slices of an hour until an interrupt arrives.
void _wait_for_interrupt() {
  while (true) {
    pollfd p{INTERRUPT_PIPE[0], POLLIN, 0};
    int r = ::poll(&p, 1, 3600 * 1000);
    if (r > 0) return;
    if (r < 0 && errno != EINTR) throw Error("OSError", "waiting failed");
  }
}

long _own_pid() { return static_cast<long>(::getpid()); }
#endif

// The page the browser is opened on, so the token stays out of its command line.
fs::path _launch_file() { return data_dir() / "launch.html"; }

AppHooks _hooks() {
  AppHooks h;
  h.touch = [] { LIFE->touch(); };
  h.bye = [] { LIFE->bye(); };
  h.quit = [] { LIFE->quit(); };
  h.has_app = [] { return has_app(); };
  h.bring_to_front = [] { bring_to_front(); };
  h.pick_folder = [] { return pick_folder(); };
  h.open_window = [](const std::string& title, const std::string& url) {
    open_app_window(title, url);
  };
  h.eval_script = [](const std::string& script) { eval_in_app(script); };
  h.save_dialog = [](const std::string& suggested) { return save_in_app(suggested); };
  h.open_file = [](const std::string& path, bool reveal) { open_file(path, reveal); };
  h.app_choices = [](const std::string& path) {
    OpenWithChoices offered = open_with_choices(path);
    AppChoices choices;
    choices.chooser = offered.chooser;
    for (const DesktopApp& a : offered.apps) choices.apps.push_back({a.id, a.name, a.is_default});
    return choices;
  };
  h.open_with = [](const std::string& path, const std::optional<std::string>& app) {
    open_file_with(path, app);
  };
  // View URLs carry the token in their query: handed over through the owner-only launch page.
  h.open_browser = [](const std::string& url) {
    return open_browser_privately(url, _launch_file());
  };
  return h;
}

// At most this many folders are watched for changes when QLM_WATCH_LIMIT is a whole number above
// 0 (the system's own limit otherwise): tests use it to reach the limit without changing the
// system's.
size_t _watch_limit() {
  const char* v = std::getenv("QLM_WATCH_LIMIT");
  if (!v || !*v) return 0;
  char* end = nullptr;
  const unsigned long long n = std::strtoull(v, &end, 10);
  return *end == '\0' ? static_cast<size_t>(n) : 0;
}

int _main(const StartOptions& options) {
  const bool show = options.show != Show::none;
  // Without a console the lines below go to log.txt, and the access token never goes into a log:
  // the URL printed there has its token masked (running.json, owner-only, holds the real one).
  const bool logged = !has_console();
  if (logged) redirect_output(data_dir() / "log.txt");
  auto shown = [&](const std::string& u) {
    if (!logged) return u;
    size_t t = u.find("#t=");
    return t == std::string::npos ? u : u.substr(0, t + 3) + "***";
  };
  install_fatal_handler();

  // One instance per data folder: the lock decides, also between two starts at the same instant.
  // Without it, a running.json left behind names no one and is never asked. With another holder,
  // that instance is handed over to once it answers.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(INSTANCE_WAIT_S);
  while (!_take_instance_lock(_lock_file())) {
    if (auto url = _existing_instance()) {
      std::cout << "Already running: " << shown(*url) << std::endl;
      if (show && !_ask_existing_to_show(*url)) open_browser_privately(*url, _launch_file());
      return 0;
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      std::cerr << "Another instance holds the data folder " << text_of(data_dir())
                << " but does not answer" << std::endl;
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }

  // Page images for OCR go to a private folder; those left by processes that died go now.
  prepare_ocr_temp();
  INDEX = new Index(std::nullopt, _watch_limit());
  LIFE = new Lifetime([] { return INDEX->status().running; }, [] { _quit(); });
  const std::optional<int>& port = options.port;
  int wanted = port && *port != 0 ? *port : free_port(8765);
  auto* api = new Api{*INDEX, _hooks()};
  auto* server = new Server(*api, wanted);
  PORT = server->port();
  std::string url = front_url(PORT, TOKEN());
  std::cout << "Tobrin-Quillmere running at " << shown(url) << std::endl;
  std::cout << "Index: " << text_of(INDEX->path()) << std::endl;

  _catch_interrupt();
  _write_instance(_instance_file(), PORT, TOKEN(), _own_pid());
  try {
    if (!INDEX->roots().empty()) INDEX->start();
    server->start();
    if (options.show == Show::window) {
      // The main thread runs the window's loop, so an interrupt is waited for beside it; it
      // ends the process as the interrupt of a browser start does.
      std::thread([] {
        try {
          _wait_for_interrupt();
        } catch (...) {
          return;  // no interrupt can be waited for: Ctrl+C stays without effect
        }
        _quit();
      }).detach();
      // Closing the native window ends the process at once, an indexing run included.
      if (run_window(url)) LIFE->quit();
    }
    if (show) {
      std::cout << "Close this window (or press Ctrl+C) to quit." << std::endl;
      open_browser_privately(url, _launch_file());
    }
    _wait_for_interrupt();
  } catch (...) {
    _forget_instance();
    throw;
  }
  // Interrupted: leave quietly; connection and indexing threads are abandoned, not joined.
  _forget_instance();
  remove_ocr_temp();
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(0);
}

}  // namespace

int start_app(const StartOptions& options) {
  try {
    return _main(options);
  } catch (const std::exception& e) {
    std::cerr << error_text(e) << std::endl;
    return 1;
  }
}

}  // namespace qlm
