// Where a link in a view leads (declared in window_host.h). Pure; compiled into the program and
// into the window module, which decides links without the rest of the program.
#include <cctype>
#include <string>

#include "app/window_host.h"

namespace qlm {
namespace {

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The scheme of an absolute URL in lower case; empty for a relative one.
std::string _scheme(const std::string& uri) {
  size_t colon = uri.find(':');
  if (colon == std::string::npos || colon == 0) return "";
  if (!std::isalpha(static_cast<unsigned char>(uri[0]))) return "";
  for (size_t i = 0; i < colon; ++i) {
    unsigned char c = static_cast<unsigned char>(uri[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') return "";
  }
  return _lower(uri.substr(0, colon));
}

// "scheme://host:port" of an http(s) URL, the default port filled in, user information dropped.
std::string _origin(const std::string& url) {
  std::string scheme = _scheme(url);
  size_t start = url.find("://");
  if (scheme.empty() || start == std::string::npos) return "";
  start += 3;
  size_t end = url.find_first_of("/?#\\", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  if (at != std::string::npos) authority.erase(0, at + 1);
  authority = _lower(authority);
  size_t bracket = authority.rfind(']');
  size_t colon = authority.rfind(':');
  if (colon == std::string::npos || (bracket != std::string::npos && colon < bracket))
    authority += scheme == "https" ? ":443" : ":80";
  return scheme + "://" + authority;
}

}  // namespace

LinkTarget link_target(const std::string& app_url, const std::string& uri) {
  std::string scheme = _scheme(uri);
  if (scheme.empty() || scheme == "about" || scheme == "data" || scheme == "blob" ||
      scheme == "javascript")
    return LinkTarget::stay;
  if (scheme == "http" || scheme == "https")
    return _origin(uri) == _origin(app_url) ? LinkTarget::stay : LinkTarget::browser;
  if (scheme == "mailto") return LinkTarget::browser;
  return LinkTarget::refuse;
}

}  // namespace qlm
