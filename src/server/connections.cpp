/*
 * Tracks open sockets by id and shuts down waiting ones: the longest waiting when add needs room,
 * the overdue ones in reap. An entry's since is the start of its wait and is empty while it is
 * busy, so busy connections are never picked. A shut-down entry stays, uncounted, until remove
 * erases it.
 */
#include "server/connections.h"

#if defined(_WIN32)
#include <winsock2.h>
#else
#include <sys/socket.h>
#endif

namespace qlm {

std::optional<long> Connections::add(socket_fd fd, double now) {
  std::lock_guard<std::mutex> g(m_);
  std::size_t live = 0;
  for (auto& [id, e] : open_) live += !e.closing;
  if (live >= limits_.max) {
    Entry* oldest = nullptr;
    for (auto& [id, e] : open_) {
      if (e.since && (!oldest || *e.since < *oldest->since)) oldest = &e;
    }
    // With every live connection busy there is nothing to give up, so the newcomer is refused.
    if (!oldest) return std::nullopt;
    _shutdown(*oldest);
  }
  long id = next_++;
  open_.emplace(id, Entry{fd, now});
  return id;
}

void Connections::waiting(long id, double now) {
  std::lock_guard<std::mutex> g(m_);
  auto it = open_.find(id);
  if (it != open_.end() && !it->second.closing) it->second.since = now;
}

void Connections::busy(long id) {
  std::lock_guard<std::mutex> g(m_);
  auto it = open_.find(id);
  if (it != open_.end()) it->second.since.reset();
}

void Connections::remove(long id) {
  std::lock_guard<std::mutex> g(m_);
  open_.erase(id);
}

std::size_t Connections::reap(double now) {
  std::lock_guard<std::mutex> g(m_);
  std::size_t n = 0;
  for (auto& [id, e] : open_) {
    if (e.since && now - *e.since > limits_.request_s) {
      _shutdown(e);
      ++n;
    }
  }
  return n;
}

std::size_t Connections::size() const {
  std::lock_guard<std::mutex> g(m_);
  std::size_t live = 0;
  for (auto& [id, e] : open_) live += !e.closing;
  return live;
}

void Connections::_shutdown(Entry& e) {
#if defined(_WIN32)
  ::shutdown(static_cast<SOCKET>(e.fd), SD_BOTH);
#else
  ::shutdown(e.fd, SHUT_RDWR);
#endif
  // Without since, neither add nor reap can pick this entry again.
  e.since.reset();
  e.closing = true;
}

}  // namespace qlm
