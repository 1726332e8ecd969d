#include "app/lifetime.h"

#include <chrono>
#include <thread>

namespace qlm {

struct Lifetime::State {
  std::function<bool()> indexing;
  std::function<void()> end;
  double grace, poll;
  std::atomic<double> last;
};

double now_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Lifetime::Lifetime(std::function<bool()> indexing, std::function<void()> end, double grace,
                   double poll)
    : s_(std::make_shared<State>()) {
  s_->indexing = std::move(indexing);
  s_->end = std::move(end);
  s_->grace = grace;
  s_->poll = poll;
  s_->last.store(now_seconds());
}

double Lifetime::last() const { return s_->last.load(); }

void Lifetime::touch() { s_->last.store(now_seconds()); }

void Lifetime::bye() {
  double t = now_seconds();
  s_->last.store(t);
  std::thread([s = s_, t] { _watch(s, t); }).detach();
}

void Lifetime::_watch(std::shared_ptr<State> s, double t) {
  std::this_thread::sleep_for(std::chrono::duration<double>(s->grace));
  while (s->last.load() == t) {
    if (!s->indexing || !s->indexing()) {
      if (s->end) s->end();
      return;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(s->poll));
  }
}

void Lifetime::quit() {
  if (s_->end) s_->end();
}

}  // namespace qlm
