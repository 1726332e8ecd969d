#include "server/server.h"

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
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

namespace {

double _now() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

#if defined(_WIN32)
// Windows has no per-process descriptor limit to raise.
void _raise_descriptor_limit() {}

// Children must not inherit the listening socket.
void _keep_from_children(socket_fd s) {
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
}

// The next connection, or nothing after a failure that was reported and waited out.
std::optional<socket_fd> _accept(socket_fd listening) {
  SOCKET s = ::accept(static_cast<SOCKET>(listening), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    _keep_from_children(s);
    return s;
  }
  const int err = WSAGetLastError();
  if (err == WSAEINTR || err == WSAECONNRESET) return std::nullopt;
  std::cerr << "Accept failed: Windows socket error " << err << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::nullopt;
}

void _close(socket_fd s) { ::closesocket(static_cast<SOCKET>(s)); }
#else
// The common soft limit of 1,024 descriptors is low for a server with a thread per connection
// beside worker pipes and database files: take what the hard limit allows, up to 8,192.
void _raise_descriptor_limit() {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rlim_t want = rl.rlim_max == RLIM_INFINITY ? 8192 : std::min<rlim_t>(rl.rlim_max, 8192);
  if (rl.rlim_cur >= want) return;
  rl.rlim_cur = want;
  setrlimit(RLIMIT_NOFILE, &rl);
}

// Children (the browser, extraction workers) must not inherit the listening socket.
void _keep_from_children(socket_fd fd) { ::fcntl(fd, F_SETFD, FD_CLOEXEC); }

// The next connection, or nothing after a failure that was reported and waited out.
std::optional<socket_fd> _accept(socket_fd listening) {
  int fd = ::accept4(listening, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd >= 0) return fd;
  if (errno == EINTR || errno == ECONNABORTED) return std::nullopt;
  // Out of descriptors or a transient network error: wait a little and go on.
  std::cerr << "Accept failed: " << std::strerror(errno) << std::endl;
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::nullopt;
}

void _close(socket_fd fd) { ::close(fd); }
#endif

}  // namespace

Server::Server(Api& api, int port, Connections::Limits limits)
    : api_(api), acceptor_(io_), conns_(limits) {
  _raise_descriptor_limit();
  if (port < 0 || port > 65535) throw Error("OverflowError", "port must be 0-65535.");
  tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
  boost::system::error_code ec;
  acceptor_.open(at.protocol(), ec);
  if (!ec) _keep_from_children(acceptor_.native_handle());
  if (!ec) acceptor_.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    throw Error("OSError",
                "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + ec.message());
  port_ = acceptor_.local_endpoint().port();
}

void Server::serve_forever() {
  std::thread([this] {
    const double period = std::clamp(conns_.limits().request_s / 4, 0.01, 1.0);
    while (true) {
      std::this_thread::sleep_for(std::chrono::duration<double>(period));
      conns_.reap(_now());
    }
  }).detach();
  while (true) {
    const std::optional<socket_fd> accepted = _accept(acceptor_.native_handle());
    if (!accepted) continue;
    const socket_fd fd = *accepted;
    auto id = conns_.add(fd, _now());
    if (!id) {
      _close(fd);  // every open connection is being served: this one is refused
      continue;
    }
    try {
      std::thread([fd, this, id = *id] {
        tcp::socket socket(io_);
        boost::system::error_code ec;
        socket.assign(tcp::v4(), fd, ec);
        if (ec) {
          conns_.remove(id);
          _close(fd);
          return;
        }
        Handler(std::move(socket), api_, conns_, id).run();
      }).detach();
    } catch (const std::exception& e) {
      conns_.remove(*id);
      _close(fd);
      std::cerr << "Cannot start a connection thread: " << error_text(e) << std::endl;
    }
  }
}

void Server::start() {
  std::thread([this] { serve_forever(); }).detach();
}

}  // namespace qlm
