// The local HTTP server: a listening socket on 127.0.0.1 and one detached thread per connection.
#pragma once
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "server/api.h"
#include "server/connections.h"

namespace qlm {

// The port the server of this process listens on; 0 until start-up has bound it.
extern std::atomic<int> PORT;

class Server {
 public:
  // Binds 127.0.0.1 at `port` (0: the system picks a free one) and listens. Throws
  // Error("OSError", ...) when the port cannot be bound, Error("OverflowError", ...) when it is
  // outside 0-65535. `api` must outlive the server. `limits` bound the open connections and the
  // time one request may take to arrive (see server/connections.h).
  Server(Api& api, int port, Connections::Limits limits = {});
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  int port() const { return port_; }

  // Accepts connections in the calling thread without end, handing each to a detached thread of
  // its own, and shuts down connections past their deadline from a detached thread. Accept
  // failures are printed and the loop goes on.
  [[noreturn]] void serve_forever();

  // Runs serve_forever on a detached background thread. The server must then live until the
  // process ends.
  void start();

 private:
  Api& api_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_;
  Connections conns_;
  int port_ = 0;
};

}  // namespace qlm
