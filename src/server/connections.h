// The server's register of open connections: how many may be open at once, how long a
// connection may take to deliver one request, and which connection gives way when the register
// is full.
//
// Each connection is either waiting (for its next request, or for the rest of one) or busy
// (its request is being served). A waiting connection has a deadline: `request_s` seconds from
// the moment it began to wait; past it the connection is shut down, whether the client sent
// nothing (an idle keep-alive connection) or half a request. A busy connection has no deadline.
// When a new connection arrives and `max` are open, the one that has been waiting longest is shut
// down to make room; when every open connection is busy, the new one is refused. So a flood of
// silent or half-sent connections can hold no slot for long and cannot keep the page out.
//
// Shutting down (shutdown(2) on the socket) wakes the connection's thread, which then ends and
// calls remove(); descriptors are closed by their owners only after remove(), so a shutdown never
// reaches a descriptor number that was reused.
//
// Threads: every member may be called from any thread; one mutex guards the register.
#pragma once
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>

namespace qlm {

// A socket as the system names it: a descriptor, or on Windows a SOCKET handle.
#if defined(_WIN32)
using socket_fd = std::uintptr_t;
#else
using socket_fd = int;
#endif

class Connections {
 public:
  struct Limits {
    std::size_t max = 256;  // open connections
    double request_s = 30;  // seconds a connection may wait for and read one request
  };
  explicit Connections(Limits limits) : limits_(limits) {}
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  const Limits& limits() const { return limits_; }

  // Registers the socket `fd`, waiting from `now`. When the register is full, the connection
  // waiting longest is shut down first; nothing when every open connection is busy (the caller
  // closes `fd`).
  std::optional<long> add(socket_fd fd, double now);
  // The connection begins to wait for a request at `now`.
  void waiting(long id, double now);
  // The connection's request is being served.
  void busy(long id);
  // Forgets the connection; call before closing its socket.
  void remove(long id);
  // Shuts down every waiting connection whose deadline is before `now`; returns how many.
  std::size_t reap(double now);
  // Open connections not yet shut down.
  std::size_t size() const;

 private:
  struct Entry {
    socket_fd fd;
    std::optional<double> since;  // set while waiting
    bool closing = false;         // shut down; its thread has yet to remove it
  };
  void _shutdown(Entry& e);
  Limits limits_;
  mutable std::mutex m_;
  std::map<long, Entry> open_;
  long next_ = 0;
};

}  // namespace qlm
