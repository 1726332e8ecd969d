// A raw HTTP/1.1 client for tests: sends exactly the bytes a test writes (malformed ones too) and
// reads answers. Reads wait at most HANG_GUARD_MS by default: a guard that ends a test whose
// server hangs, never a measure of its speed. Header-only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "test_support.h"

namespace qlm::test {

// How long a read waits by default before it gives up (a page image of 50 megapixels on a loaded
// machine included).
inline constexpr int HANG_GUARD_MS = static_cast<int>(HANG_GUARD_S * 1000);

struct HttpResponse {
  int status = 0;
  std::string status_line;
  std::vector<std::pair<std::string, std::string>> headers;  // in the order received
  std::string body;

  std::string header(const std::string& name) const {
    for (auto& [k, v] : headers) {
      if (k.size() != name.size()) continue;
      bool same = true;
      for (size_t i = 0; i < k.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(k[i])) !=
            std::tolower(static_cast<unsigned char>(name[i])))
          same = false;
      if (same) return v;
    }
    return "";
  }
  std::vector<std::string> header_names() const {
    std::vector<std::string> out;
    for (auto& h : headers) out.push_back(h.first);
    return out;
  }
};

// One client connection to 127.0.0.1:port.
class HttpConn {
 public:
  explicit HttpConn(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || ::connect(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = -1;
      throw std::runtime_error("cannot connect to port " + std::to_string(port));
    }
  }
  ~HttpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  HttpConn(const HttpConn&) = delete;
  HttpConn& operator=(const HttpConn&) = delete;

  int fd() const { return fd_; }

  // False when the peer has gone.
  bool send(const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return false;
      done += static_cast<size_t>(n);
    }
    return true;
  }

  // The next answer, or nothing when the connection closed or the time ran out first. A shorter
  // `timeout_ms` serves to show that no answer comes while the server waits for more.
  std::optional<HttpResponse> read_response(int timeout_ms = HANG_GUARD_MS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos)
      if (!_fill(deadline)) return std::nullopt;
    HttpResponse r;
    std::string head = buf_.substr(0, end + 2);
    buf_.erase(0, end + 4);
    size_t nl = head.find("\r\n");
    r.status_line = head.substr(0, nl);
    if (r.status_line.size() >= 12) r.status = std::stoi(r.status_line.substr(9, 3));
    for (size_t pos = nl + 2; pos < head.size();) {
      size_t e = head.find("\r\n", pos);
      std::string line = head.substr(pos, e - pos);
      pos = e + 2;
      size_t c = line.find(':');
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace_back(line.substr(0, c), v);
    }
    if (r.status == 100) return read_response(timeout_ms);
    size_t length = r.header("Content-Length").empty() ? 0 : std::stoul(r.header("Content-Length"));
    while (buf_.size() < length)
      if (!_fill(deadline)) return std::nullopt;
    r.body = buf_.substr(0, length);
    buf_.erase(0, length);
    return r;
  }

  // True when the server closes the connection (end of file or reset) within the time limit. A
  // shorter `timeout_ms` serves to show that the connection stays open.
  bool closed_by_peer(int timeout_ms = HANG_GUARD_MS) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                      deadline - std::chrono::steady_clock::now())
                                      .count());
      if (left <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, left) <= 0) continue;
      char c[4096];
      ssize_t n = ::recv(fd_, c, sizeof c, 0);
      if (n <= 0) return true;
      buf_.append(c, static_cast<size_t>(n));
    }
  }

  // Closes with a reset instead of an orderly end.
  void reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool _fill(std::chrono::steady_clock::time_point deadline) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string buf_;
};

// The bytes of a request with a Host header for 127.0.0.1 (unless `headers` names one) and a
// Content-Length for a non-empty body.
inline std::string raw_request(int port, const std::string& method, const std::string& target,
                               const std::vector<std::pair<std::string, std::string>>& headers = {},
                               const std::string& body = "") {
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  bool host = false;
  for (auto& [k, v] : headers) {
    if (k == "Host") host = true;
    out += k + ": " + v + "\r\n";
  }
  if (!host) out += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty() || method == "POST")
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}

// One request on a fresh connection.
inline std::optional<HttpResponse> http(
    int port, const std::string& method, const std::string& target,
    const std::vector<std::pair<std::string, std::string>>& headers = {},
    const std::string& body = "") {
  HttpConn c(port);
  if (!c.send(raw_request(port, method, target, headers, body))) return std::nullopt;
  return c.read_response();
}

}  // namespace qlm::test
