#include "app/window_host.h"

#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#include "app/window_toolkit.h"
#include "util/error.h"

namespace qlm {

std::optional<std::string> host_unavailable() {
  const ToolkitLoad& load = window_toolkit();
  if (load.toolkit) return std::nullopt;
  return load.why;
}

namespace {

// The toolkit, or Error "RuntimeError" saying why there is none.
WindowToolkit& _toolkit() {
  const ToolkitLoad& load = window_toolkit();
  if (!load.toolkit) throw Error("RuntimeError", load.why);
  return *load.toolkit;
}

// Runs one toolkit step, turning its failure into the host's own error.
template <typename F>
auto _guarded(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const Error&) {
    throw;
  } catch (const std::exception& e) {
    throw Error("RuntimeError", e.what());
  }
}

}  // namespace

// Design notes on carrying calls over. A call from another thread becomes a Call, queued in
// `pending` and posted to the toolkit's loop; the caller then waits on the Call. The main thread
// marks it started, runs it and marks it done. end() marks every Call that has not started as
// failed, so a caller never waits for a loop that will not run again; a Call that has started
// always finishes, because end() runs on the main thread after the loop (and every dialog nested
// in it) has returned.
struct WindowHost::Impl {
  enum class State { idle, planned, running, ended };

  struct Call {
    std::function<void()> fn;
    std::mutex m;
    std::condition_variable cv;
    bool started = false, done = false;
    std::exception_ptr error;
  };

  std::mutex mu;  // guards state and pending
  State state = State::idle;
  std::list<std::shared_ptr<Call>> pending;
  std::thread::id main_thread;
  WindowSpec main_spec;

  void carry(std::function<void()> fn);
  void end();
};

namespace {

using Call = WindowHost::Impl::Call;

// On the loop's thread: runs a queued call unless end() has failed it already.
void _dispatch(const std::shared_ptr<Call>& c) {
  {
    std::lock_guard<std::mutex> l(c->m);
    if (c->done) return;
    c->started = true;
  }
  std::exception_ptr error;
  try {
    _guarded([&] { c->fn(); });
  } catch (...) {
    error = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> l(c->m);
    c->done = true;
    c->error = error;
  }
  c->cv.notify_all();
}

}  // namespace

void WindowHost::Impl::carry(std::function<void()> fn) {
  if (std::this_thread::get_id() == main_thread) {
    {
      std::lock_guard<std::mutex> l(mu);
      if (state != State::running) throw Error("RuntimeError", "the window host is not running");
    }
    _guarded(fn);
    return;
  }
  auto c = std::make_shared<Call>();
  c->fn = std::move(fn);
  {
    std::lock_guard<std::mutex> l(mu);
    if (state == State::idle || state == State::ended)
      throw Error("RuntimeError", "the window host is not running");
    // Planned or running, so a toolkit was there when set_main() ran.
    _toolkit().post([c] { _dispatch(c); });
    pending.push_back(c);
  }
  {
    std::unique_lock<std::mutex> l(c->m);
    c->cv.wait(l, [&] { return c->done; });
  }
  {
    std::lock_guard<std::mutex> l(mu);
    pending.remove(c);
  }
  if (c->error) std::rethrow_exception(c->error);
}

void WindowHost::Impl::end() {
  std::lock_guard<std::mutex> l(mu);
  state = State::ended;
  for (auto& c : pending) {
    {
      std::lock_guard<std::mutex> cl(c->m);
      if (c->started || c->done) continue;
      c->done = true;
      c->error = std::make_exception_ptr(Error("RuntimeError", "the window host has ended"));
    }
    c->cv.notify_all();
  }
}

WindowHost::WindowHost() : impl_(std::make_unique<Impl>()) {}
WindowHost::~WindowHost() = default;

void WindowHost::set_main(const WindowSpec& spec) {
  std::lock_guard<std::mutex> l(impl_->mu);
  if (impl_->state != Impl::State::idle) throw Error("RuntimeError", "the main window is set");
  impl_->main_spec = spec;
  impl_->main_thread = std::this_thread::get_id();
  // Without a toolkit the host stays idle: calls fail at once instead of waiting for a loop.
  if (window_toolkit().toolkit) impl_->state = Impl::State::planned;
}

void WindowHost::run(const HostSettings& settings) {
  struct Ender {
    Impl& h;
    ~Ender() { h.end(); }
  } ender{*impl_};
  WindowToolkit& toolkit = _toolkit();
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    if (impl_->state != Impl::State::planned)
      throw Error("RuntimeError", "the window host has no main window to show");
  }
  _guarded([&] {
    toolkit.start(settings, impl_->main_spec.url);
    toolkit.make_window(impl_->main_spec);
  });
  {
    std::lock_guard<std::mutex> l(impl_->mu);
    impl_->state = Impl::State::running;
  }
  _guarded([&] { toolkit.run_loop(); });
}

void WindowHost::open_window(const WindowSpec& spec) {
  impl_->carry([spec] { _toolkit().make_window(spec); });
}

void WindowHost::eval_script(const std::string& script) {
  impl_->carry([script] { _toolkit().eval_script(script); });
}

std::optional<std::string> WindowHost::folder_dialog(const std::string& title) {
  std::optional<std::string> out;
  impl_->carry([&] { out = _toolkit().folder_dialog(title); });
  return out;
}

std::optional<std::string> WindowHost::save_dialog(const std::string& name) {
  std::optional<std::string> out;
  impl_->carry([&] { out = _toolkit().save_dialog(name); });
  return out;
}

void WindowHost::restore() {
  impl_->carry([] { _toolkit().restore(); });
}

void WindowHost::show() {
  impl_->carry([] { _toolkit().show(); });
}

void WindowHost::set_on_top(bool on) {
  impl_->carry([on] { _toolkit().set_on_top(on); });
}

}  // namespace qlm
