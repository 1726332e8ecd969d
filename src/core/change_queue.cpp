#include "core/change_queue.h"

#include <algorithm>

namespace qlm {

void ChangeQueue::note(const Scope& scope, LiveTime now) {
  auto [it, added] = pending_.try_emplace(scope, Times{now, now});
  if (!added) it->second.last = now;
}

std::vector<Scope> ChangeQueue::take_due(LiveTime now) {
  std::vector<Scope> due;
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (_due(it->second) <= now) {
      due.push_back(it->first);
      it = pending_.erase(it);
    } else {
      ++it;
    }
  }
  return due;
}

std::optional<LiveTime> ChangeQueue::next_due() const {
  std::optional<LiveTime> next;
  for (const auto& [_, t] : pending_)
    if (!next || _due(t) < *next) next = _due(t);
  return next;
}

milliseconds check_interval(size_t files, milliseconds last_walk) {
  using namespace std::chrono_literals;
  const milliseconds by_size = 10000ms + milliseconds(static_cast<long long>(files));
  const milliseconds by_cost = last_walk * 20;
  return std::clamp(std::max(by_size, by_cost), milliseconds(10000ms), milliseconds(600000ms));
}

}  // namespace qlm
