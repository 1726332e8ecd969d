/*
 * Serves one HTTP connection with blocking calls on its own socket. run() repeats one cycle: mark
 * the connection as waiting, read a request, mark it as busy, route it to a Reply and send that.
 * buffer_ outlives each cycle, so bytes that arrived behind one request become the start of the
 * next, and each request must consume exactly its own bytes. A step that returns false, Read::stop
 * or nothing ends the loop, and an error answer that is due has been written by then. The register
 * entry is removed before the socket is closed.
 */
#include "server/handler.h"

#include <algorithm>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "server/auth.h"
#include "server/request_log.h"
#include "server/static_files.h"
#include "server/token.h"
#include "server/views.h"
#include "util/error.h"
#include "util/files.h"
#include "util/trim.h"
#include "util/wide.h"

namespace qlm {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// Made anew for each request, so nothing carries over from the one before. When body_unread is
// set, body is empty although the client announced one.
struct Handler::Request {
  std::string line;  // the request line as received
  std::string method, path;
  Params query;
  std::string host;
  std::optional<std::string> x_token;
  std::string body;
  bool keep_alive = true;
  bool authorized = false;
  bool body_unread = false;  // a body was announced but not read: the connection must close
};

namespace {

bool _iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // tolower is undefined for negative values, which a plain char above 127 can have, hence the
  // casts.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// The reason text comes from Beast's table, so it can differ from the message _layer_error puts in
// the body: 414 has its own wording in each place.
std::string _reason(int status) {
  auto r = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(status)));
  return std::string(r.data(), r.size());
}

std::string_view _sv(boost::beast::string_view v) { return {v.data(), v.size()}; }

double _now() {
  using namespace std::chrono;
  // The steady clock does not jump when the system time is set, so deadlines keep their length.
  // Its zero point is arbitrary: only differences between two values mean anything.
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

bool _starts_with(std::string_view s, std::string_view prefix) {
  // substr stops at the end of `s`, so a string shorter than the prefix compares unequal instead
  // of throwing.
  return s.substr(0, prefix.size()) == prefix;
}

// Where the header block ends (just past its blank line), or npos when it is not complete.
std::size_t _header_end(std::string_view data) {
  // A blank line is a line feed followed by LF or CR LF. For "A\r\n\r\n" the first line feed is at
  // 2, the CR and LF follow at 3 and 4, and the result is 5. The size checks make a block cut off
  // inside its blank line count as incomplete.
  for (std::size_t i = data.find('\n'); i != std::string_view::npos; i = data.find('\n', i + 1)) {
    if (i + 1 < data.size() && data[i + 1] == '\n') return i + 2;
    if (i + 2 < data.size() && data[i + 1] == '\r' && data[i + 2] == '\n') return i + 3;
  }
  return std::string_view::npos;
}

}  // namespace

// Works on the text line by line: other lines are copied unchanged, Content-Length lines are
// rebuilt, and `header` is replaced only on success, so a false result leaves it as it was.
bool _normalise_content_length(std::string& header) {
  std::string out;
  out.reserve(header.size());
  std::size_t pos = 0;
  bool first_line = true;
  while (pos < header.size()) {
    std::size_t nl = header.find('\n', pos);
    std::size_t end = nl == std::string::npos ? header.size() : nl + 1;
    std::string_view line(header.data() + pos, end - pos);
    pos = end;
    auto colon = line.find(':');
    // The request line is copied even if it contains a colon, as an absolute URL does. Whole names
    // are compared, so "X-Content-Length" is not touched.
    if (first_line || colon == std::string_view::npos ||
        !_iequals(line.substr(0, colon), "content-length")) {
      out.append(line);
      first_line = false;
      continue;
    }
    std::string_view value = line.substr(colon + 1);
    if (!value.empty() && value.back() == '\n') value.remove_suffix(1);
    value = trim_http_ows(value);
    // The line ending's CR goes as well, with any blanks before it.
    while (!value.empty() && value.back() == '\r')
      value = trim_http_ows(value.substr(0, value.size() - 1));
    bool negative = !value.empty() && value[0] == '-';
    std::string_view digits = value;
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Only one sign is taken off, so "+-5" fails here, as does an empty value. The check comes
    // before the negative case, so "-4a" is refused and not dropped.
    if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
      return false;
    if (negative) continue;  // a negative length means no body
    // Leading zeros go: for "007" `lead` is 2 and "7" remains, while "000" has no other digit and
    // becomes "0". The value stays text, so a very long number cannot overflow here and is left to
    // the parser's own limit.
    auto lead = digits.find_first_not_of('0');
    std::string plain = lead == std::string_view::npos ? "0" : std::string(digits.substr(lead));
    out.append("Content-Length: ").append(plain).append("\r\n");
  }
  header = std::move(out);
  return true;
}

Handler::Handler(tcp::socket socket, Api& api, Connections& conns, long id)
    : socket_(std::move(socket)), api_(api), conns_(conns), id_(id) {}

// The length is passed in because a streamed body is not in memory when the head is written.
std::string Handler::_head(int status, long long length, std::string_view type, bool cacheable,
                           const std::vector<std::pair<std::string, std::string>>& extra) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head.append(_reason(status));
  head.append("\r\nContent-Type: ").append(type);
  head.append("\r\nContent-Length: ").append(std::to_string(length));
  head.append("\r\nCache-Control: ").append(cacheable ? "private, max-age=3600" : "no-store");
  head.append("\r\nX-Content-Type-Options: nosniff");
  for (const auto& [name, value] : extra)
    head.append("\r\n").append(name).append(": ").append(value);
  head.append("\r\n\r\n");
  return head;
}

bool Handler::_send(int status, std::string_view body, std::string_view type, bool cacheable,
                    const std::vector<std::pair<std::string, std::string>>& extra) {
  const std::string head =
      _head(status, static_cast<long long>(body.size()), type, cacheable, extra);
  // Head and body go out in one gathered write without being copied together. The buffers only
  // point at `head` and `body`, which is enough because the write returns only when it is done or
  // has failed.
  std::array<asio::const_buffer, 2> parts{asio::buffer(head),
                                          asio::buffer(body.data(), body.size())};
  boost::system::error_code ec;
  asio::write(socket_, parts, ec);
  if (ec) {
    std::cerr << "Connection error while answering: " << ec.message() << std::endl;
    return false;
  }
  return true;
}

// The head announces the stream's full size before the first byte is read. From then on a failure
// cannot become an error status; all that is left is to return false and have run() close the
// connection.
bool Handler::_send_stream(const Reply& reply) {
  const long long size = reply.stream->size();
  const std::string head = _head(reply.status, size, reply.type, reply.cacheable, reply.headers);
  boost::system::error_code ec;
  asio::write(socket_, asio::buffer(head), ec);
  std::vector<char> buf(1 << 16);
  long long sent = 0;
  try {
    while (!ec && sent < size) {
      // Never asks for more than is still owed: a size of 150000 is read as 65536, 65536 and 18928
      // bytes if each read is filled. More than the announced length would be taken for the next
      // answer.
      const size_t want = static_cast<size_t>(std::min<long long>(buf.size(), size - sent));
      const size_t got = reply.stream->read(buf.data(), want);
      if (got == 0) break;
      asio::write(socket_, asio::buffer(buf.data(), got), ec);
      sent += static_cast<long long>(got);
    }
  } catch (const std::exception& e) {
    std::cerr << "Answer cut short: " << error_text(e) << std::endl;
    return false;
  }
  if (ec) {
    std::cerr << "Connection error while answering: " << ec.message() << std::endl;
    return false;
  }
  // A source that gave fewer bytes than it announced leaves the answer short: the connection
  // must close so the client does not take the next answer for the rest of this one.
  return sent == size;
}

// The HTTP layer's own answer to a request it cannot serve; the connection closes after it.
void Handler::_layer_error(int status, std::string_view message, std::string_view request_line) {
  log_error(status, message);
  log_response(request_line, status);
  // Builds its own head because _head has no Connection header, and here the client is told that
  // the connection closes.
  std::string head = "HTTP/1.1 " + std::to_string(status) + " ";
  head.append(_reason(status));
  std::string body = std::to_string(status) + " " + std::string(message) + "\n";
  head.append("\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: ")
      .append(std::to_string(body.size()))
      .append("\r\nConnection: close\r\n\r\n")
      .append(body);
  boost::system::error_code ec;
  // A failed write is ignored, since the callers stop serving the connection either way.
  asio::write(socket_, asio::buffer(head), ec);
}

// Reads into the buffer until it holds a whole header block; answers 414/431 when the request
// line or the block grows past its limit. False: stop serving this connection.
bool Handler::_read_header(std::string& header) {
  while (true) {
    // Looks at the buffer before reading, because a pipelined request may already be there in
    // full. The view is taken again on each pass, as prepare() below may move the storage.
    std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    std::size_t end = _header_end(data);
    std::size_t first_nl = data.find('\n');
    // Without a line feed everything received so far counts as request line, so an endless first
    // line is refused once it passes 16 KiB instead of being read up to the block limit.
    if ((first_nl == std::string_view::npos ? data.size() : first_nl) > REQUEST_LINE_LIMIT) {
      _layer_error(414, "Request-URI Too Long", data.substr(0, 200));
      return false;
    }
    if (end != std::string_view::npos) {
      if (end > HEADER_LIMIT) break;
      // Copies the block but leaves it in buffer_; _read consumes it.
      header.assign(data.substr(0, end));
      return true;
    }
    if (data.size() > HEADER_LIMIT) break;
    boost::system::error_code ec;
    std::size_t n = socket_.read_some(buffer_.prepare(16 * 1024), ec);
    // A shutdown by the register also ends the read here, which is how an overdue connection
    // leaves the loop.
    if (ec) return false;  // the client went away; nothing to answer
    buffer_.commit(n);
  }
  std::string_view data(static_cast<const char*>(buffer_.data().data()), buffer_.size());
  _layer_error(431, "Request Header Fields Too Large", data.substr(0, data.find('\n')));
  return false;
}

// Parses in two steps, the header block first and the body only once the caller's authorization is
// known. On Read::stop the request must not be routed.
Handler::Read Handler::_read(Request& req) {
  std::string header;
  if (!_read_header(header)) return Read::stop;
  std::string line = header.substr(0, header.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  req.line = line;
  // Taken before the rewrite, which can change the length: "+15" becomes "15". Consuming the
  // rewritten size would leave buffer_ out of step with the next request.
  std::size_t raw_size = header.size();
  if (!_normalise_content_length(header)) {
    std::cerr << "Bad Content-Length in request: " << mask_token(line) << std::endl;
    return Read::stop;
  }
  http::request_parser<http::string_body> parser;
  // The rewrite can also lengthen the block, as "Content-Length:5" gains a blank. The extra room
  // keeps a block that _read_header accepted from failing the parser's limit.
  parser.header_limit(static_cast<std::uint32_t>(HEADER_LIMIT + 1024));
  parser.body_limit(BODY_LIMIT);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(asio::buffer(header), ec);
  buffer_.consume(raw_size);
  // An announced length above BODY_LIMIT fails here, from the header alone, before any body is
  // waited for.
  if (ec == http::error::body_limit) {
    _layer_error(413, "Payload Too Large", line);
    return Read::stop;
  }
  // _header_end accepts bare line feeds but the parser does not, so such a block is answered with
  // 400 here.
  if (ec || !parser.is_header_done()) {
    _layer_error(400, "Bad request syntax", line);
    return Read::stop;
  }
  const auto& h = parser.get();
  req.method = std::string(h.method_string());
  // The comparison is exact, so "get" is refused. _route relies on this check: whatever is not GET
  // there is POST.
  if (req.method != "GET" && req.method != "POST") {
    _layer_error(501, "Unsupported method", line);
    return Read::stop;
  }
  // Authorization looks at a single host, so a request naming several is refused before that.
  if (h.count(http::field::host) > 1) {
    _layer_error(400, "Bad request: more than one Host header", line);
    return Read::stop;
  }
  Target target = split_target(std::string_view(h.target().data(), h.target().size()));
  req.path = std::move(target.path);
  req.query = parse_query(target.query);
  req.host = std::string(_sv(h[http::field::host]));
  auto xt = h.find("X-Token");
  // A missing X-Token stays distinct from an empty one; a missing Host simply reads as an empty
  // string.
  if (xt != h.end()) req.x_token = std::string(_sv(xt->value()));
  req.keep_alive = h.keep_alive();
  req.authorized = _authorized(req.host, req.x_token, req.query, TOKEN());
  // True when the header block was the whole request, with no body to follow.
  if (parser.is_done()) {
    req.body = std::move(parser.get().body());
    return Read::ok;
  }
  // A body is read only for a caller that may use it: nobody else can make the server hold up
  // to BODY_LIMIT bytes per connection. Unread, it leaves the connection out of step, so the
  // connection closes after the answer (which for such a caller is a refusal or ignores it).
  if (!req.authorized) {
    req.body_unread = true;
    return Read::ok;
  }
  // Beast gives the version as major * 10 + minor, so 11 is HTTP/1.1. Such a client may hold its
  // body back until it sees this interim answer.
  if (h.version() >= 11 && _iequals(_sv(h[http::field::expect]), "100-continue")) {
    boost::system::error_code wec;
    asio::write(socket_, asio::buffer(std::string_view("HTTP/1.1 100 Continue\r\n\r\n")), wec);
  }
  // Takes body bytes that arrived with the header from buffer_ first, then reads the socket; bytes
  // past the body stay for the next request. The body limit can still be hit here by a chunked
  // body, whose size no header announces.
  http::read(socket_, buffer_, parser, ec);
  if (ec == http::error::body_limit) {
    _layer_error(413, "Payload Too Large", line);
    return Read::stop;
  }
  // The client left or the register shut the connection down in the middle of the body, so no
  // answer is tried.
  if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
      ec == asio::error::eof || ec == asio::error::connection_reset)
    return Read::stop;
  if (ec) {
    _layer_error(400, "Bad request body", line);
    return Read::stop;
  }
  req.body = std::move(parser.get().body());
  return Read::ok;
}

Reply Handler::_view(const Request& req, bool authorized) {
  if (!authorized) return text_reply(403, "forbidden");
  // _route has checked the prefix, so substr cannot throw. All that follows is the id, further
  // slashes included.
  std::string id = req.path.substr(std::string_view("/view/").size());
  auto view = VIEWS().get(id);
  if (!view) return text_reply(404, "gone");
  return text_reply(200, view->html, "text/html; charset=utf-8");
}

std::optional<Reply> Handler::_static(const std::string& path) {
  auto file = static_target(STATIC(), path);
  if (!file) return text_reply(404, "not found");
  std::string bytes;
  try {
    bytes = read_file(*file);
  } catch (const Error&) {
    std::cerr << "Cannot read static file " << file->string() << std::endl;
    // Nothing makes run() drop the connection without an answer, unlike the 404 above, which is an
    // ordinary reply.
    return std::nullopt;
  }
  return text_reply(200, std::move(bytes), static_content_type(text_of(file->filename())));
}

std::optional<Reply> Handler::_route(const Request& req) {
  // The order matters: view pages also lie outside "/api/" and would otherwise be looked up as
  // static files. A POST goes to the API whatever its path.
  if (req.method == "GET" && _starts_with(req.path, "/view/")) return _view(req, req.authorized);
  if (req.method == "GET" && !_starts_with(req.path, "/api/")) return _static(req.path);
  if (req.method == "GET") return dispatch_get(api_, req.path, req.query, req.authorized);
  return dispatch_post(api_, req.path, req.body, req.authorized);
}

void Handler::run() {
  try {
    boost::system::error_code ec;
    socket_.set_option(tcp::no_delay(true), ec);
    while (true) {
      Request req;
      // The deadline runs from here over the header and the body together, so it is not renewed by
      // each piece that arrives.
      conns_.waiting(id_, _now());
      if (_read(req) == Read::stop) break;
      // Clears the deadline, so a request that takes long to serve is not cut off.
      conns_.busy(id_);
      std::optional<Reply> reply = _route(req);
      if (!reply) break;
      // Logged before sending, so the line appears even when the client has gone.
      log_response(req.line, reply->status);
      const bool sent = reply->stream ? _send_stream(*reply)
                                      : _send(reply->status, reply->body, reply->type,
                                              reply->cacheable, reply->headers);
      if (!sent) break;
      if (reply->close || !req.keep_alive || req.body_unread) break;
    }
  } catch (const std::exception& e) {
    // Exceptions end here so that the code below still runs; otherwise the register would keep an
    // entry for a dead connection.
    std::cerr << "Connection failed: " << error_text(e) << std::endl;
  } catch (...) {
    std::cerr << "Connection failed" << std::endl;
  }
  conns_.remove(id_);  // before the descriptor is closed and its number can be reused
  boost::system::error_code ec;
  // Errors are ignored: the client or the register may have ended the connection already.
  socket_.shutdown(tcp::socket::shutdown_both, ec);
  socket_.close(ec);
}

}  // namespace qlm
