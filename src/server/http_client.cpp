#include "server/http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <chrono>

namespace qlm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

std::optional<HttpAnswer> http_request(const std::string& method, int port,
                                       const std::string& target, const std::string& token,
                                       const std::string& body, double timeout_s) {
  // Checked before the cast to unsigned short below, which would turn 65536 into 0.
  if (port <= 0 || port > 65535) return std::nullopt;
  try {
    asio::io_context io;
    beast::tcp_stream stream(io);
    // Anything but exactly "POST" goes out as a GET, and `body` is then ignored.
    http::request<http::string_body> req(method == "POST" ? http::verb::post : http::verb::get,
                                         target, 11);
    req.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    req.set("X-Token", token);
    req.set(http::field::connection, "close");
    if (method == "POST") {
      req.set(http::field::content_type, "application/json");
      req.body() = body;
    }
    // Must come after the body is set, since it derives Content-Length from it.
    req.prepare_payload();
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    bool done = false;
    beast::error_code failure;
    tcp::endpoint at(asio::ip::make_address_v4("127.0.0.1"), static_cast<unsigned short>(port));
    // The whole exchange runs asynchronously so that one deadline covers every step.
    stream.async_connect(at, [&](beast::error_code connect_error) {
      if (connect_error) {
        failure = connect_error;
        return;
      }
      http::async_write(stream, req, [&](beast::error_code write_error, std::size_t) {
        if (write_error) {
          failure = write_error;
          return;
        }
        http::async_read(stream, buffer, res, [&](beast::error_code read_error, std::size_t) {
          failure = read_error;
          done = !read_error;
        });
      });
    });
    // Returns early once no work is left. At the deadline the chain may be unfinished with
    // `failure` still unset, which is why `done` is tested as well.
    io.run_for(std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::duration<double>(timeout_s)));
    if (!done || failure) return std::nullopt;
    return HttpAnswer{static_cast<int>(res.result_int()), res.body()};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace qlm
