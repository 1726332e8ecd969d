// The HTTP request path without a socket: raw request bytes go through the steps Handler::_read
// and _route take on them (Content-Length normalising, Beast's parser with the handler's limits,
// the Host count, target split, query parsing, the Host and token rule, the JSON body).
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include "fuzz_input.h"
#include "server/auth.h"
#include "server/handler.h"
#include "server/request.h"
#include "util/error.h"

namespace http = boost::beast::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = qlm::fuzz::text(data, size);
  auto end = in.find("\r\n\r\n");
  std::string header(in.substr(0, end == std::string_view::npos ? in.size() : end + 4));
  std::string_view body_bytes = in.substr(header.size());
  if (!qlm::_normalise_content_length(header)) return 0;
  http::request_parser<http::string_body> parser;
  parser.header_limit(static_cast<std::uint32_t>(qlm::HEADER_LIMIT + 1024));
  parser.body_limit(qlm::BODY_LIMIT);
  parser.eager(true);
  boost::system::error_code ec;
  parser.put(boost::asio::buffer(header), ec);
  if (ec || !parser.is_header_done()) return 0;
  if (!parser.is_done() && !body_bytes.empty())
    parser.put(boost::asio::buffer(body_bytes.data(), body_bytes.size()), ec);
  const auto& h = parser.get();
  if (h.count(http::field::host) > 1) return 0;
  auto target = qlm::split_target(std::string_view(h.target().data(), h.target().size()));
  qlm::Params query = qlm::parse_query(target.query);
  auto host = h[http::field::host];
  std::optional<std::string_view> x_token;
  auto xt = h.find("X-Token");
  if (xt != h.end()) x_token = std::string_view(xt->value().data(), xt->value().size());
  qlm::_authorized(std::string_view(host.data(), host.size()), x_token, query,
                   "0123456789abcdef0123456789abcdef");
  // What the routes read from a query and a body.
  try {
    qlm::list_param(query, "root");
    qlm::flag_param(query, "prefix");
    qlm::opt_int_param(query, "limit");
  } catch (const qlm::Error&) {
  }
  if (parser.is_done()) {
    qlm::Json body = qlm::parse_body(parser.get().body());
    try {
      qlm::body_int(body, "id", 0);
      qlm::body_flag(body, "all");
    } catch (const qlm::Error&) {
    }
  }
  return 0;
}
