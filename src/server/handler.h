// One connection of the local HTTP server: reads requests one after another, routes each to a
// view page, a static file or the API, and writes every answer through _send.
#pragma once
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/api.h"
#include "server/connections.h"
#include "server/reply.h"

namespace qlm {

// Limits of the HTTP layer: the request line, the whole header block, and a POST body.
constexpr std::size_t REQUEST_LINE_LIMIT = 16 * 1024;
constexpr std::size_t HEADER_LIMIT = 64 * 1024;
constexpr std::size_t BODY_LIMIT = 64 * 1024 * 1024;

// Rewrites the Content-Length lines of a header block (request line and fields, up to and
// including the blank line) so the parser sees only plain digits: "+12" becomes "12", a negative
// value (no body) drops the line. False when a value is not a whole number; the request must then
// be dropped without an answer.
bool _normalise_content_length(std::string& header);

class Handler {
 public:
  // `id` is the connection's entry in `conns`, which the handler keeps up to date (waiting while
  // it reads a request, busy while it serves one) and removes when it ends.
  Handler(boost::asio::ip::tcp::socket socket, Api& api, Connections& conns, long id);
  // Serves requests until the client closes the connection, a request asks to close it, an
  // answer marks it for closing, a body was left unread, the register shuts the connection down,
  // or the connection fails. Never throws.
  void run();

  // Writes one answer: the status line with its standard reason, then exactly Content-Type,
  // Content-Length, Cache-Control ("private, max-age=3600" or "no-store") and
  // X-Content-Type-Options: nosniff, the blank line and the body. False when the write failed
  // (the error is printed to standard error).
  // `extra` headers follow those four.
  bool _send(int status, std::string_view body, std::string_view type = "application/json",
             bool cacheable = false,
             const std::vector<std::pair<std::string, std::string>>& extra = {});

 private:
  struct Request;
  enum class Read { ok, stop };
  Read _read(Request& req);
  bool _read_header(std::string& header);
  static std::string _head(int status, long long length, std::string_view type, bool cacheable,
                           const std::vector<std::pair<std::string, std::string>>& extra);
  // Sends an answer whose body comes from its stream. False when the connection must close.
  bool _send_stream(const Reply& reply);
  void _layer_error(int status, std::string_view message, std::string_view request_line);
  // Nothing: drop the connection without an answer.
  std::optional<Reply> _route(const Request& req);
  Reply _view(const Request& req, bool authorized);
  std::optional<Reply> _static(const std::string& path);

  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
  Api& api_;
  Connections& conns_;
  long id_;
};

}  // namespace qlm
