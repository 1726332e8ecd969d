#include "server/server.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <iostream>
#include <thread>

#include "server/handler.h"
#include "util/error.h"

namespace qlm {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::atomic<int> PORT{0};

Server::Server(Api& api, int port) : api_(api), acceptor_(io_) {
  if (port < 0 || port > 65535) throw Error("OverflowError", "port must be 0-65535.");
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor_.open(at.protocol(), ec);
  // Children (the browser, extraction workers) must not inherit the listening socket.
  if (!ec) ::fcntl(acceptor_.native_handle(), F_SETFD, FD_CLOEXEC);
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw Error("OSError",
                "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
}

void Server::serve_forever() {
  while (true) {
    int fd = ::accept4(acceptor_.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or a transient network error: wait a little and go on.
      std::cerr << "Accept failed: " << std::strerror(errno) << std::endl;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    tcp::socket socket(io_);
    boost::system::error_code ec;
    socket.assign(tcp::v4(), fd, ec);
    if (ec) {
      ::close(fd);
      continue;
    }
    try {
      std::thread([s = std::move(socket), this]() mutable {
        Handler(std::move(s), api_).run();
      }).detach();
    } catch (const std::exception& e) {
      std::cerr << "Cannot start a connection thread: " << error_text(e) << std::endl;
    }
  }
}

void Server::start() {
  std::thread([this] { serve_forever(); }).detach();
}

}  // namespace qlm
