// An answer as a route builds it, before the connection writes it with _send.
#pragma once
#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "util/json.h"

namespace qlm {

// A body read piece by piece while it is sent, for answers too large to hold whole. It is read
// on the connection's thread only.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  // The bytes it gives in all (the Content-Length sent ahead of them).
  virtual long long size() const = 0;
  // Up to n further bytes into buf; 0 at the end. Throws when the bytes cannot be read; the
  // connection is then closed, since the answer's length has already gone out.
  virtual size_t read(char* buf, size_t n) = 0;
};

struct Reply {
  int status = 200;
  std::string body;  // bytes as sent (when there is no stream)
  std::string type = "application/json";
  bool cacheable = false;
  bool close = false;  // close the connection after this answer
  // Headers sent after the standard ones (name, value), for answers that carry document content.
  std::vector<std::pair<std::string, std::string>> headers = {};
  // When set, the body is read from it instead of `body`.
  std::shared_ptr<BodyStream> stream = nullptr;
};

// A map or array in the shared JSON form.
inline Reply json_reply(const Json& value, int status = 200) {
  return Reply{status, to_json(value), "application/json", false, false};
}

inline Reply text_reply(int status, std::string text, std::string type = "text/plain") {
  return Reply{status, std::move(text), std::move(type), false, false};
}

}  // namespace qlm
