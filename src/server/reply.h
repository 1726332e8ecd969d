// An answer as a route builds it, before the connection writes it with _send.
#pragma once
#include <string>

#include "util/json.h"

namespace qlm {

struct Reply {
  int status = 200;
  std::string body;  // bytes as sent
  std::string type = "application/json";
  bool cacheable = false;
  bool close = false;  // close the connection after this answer
};

// A map or array in the shared JSON form.
inline Reply json_reply(const Json& value, int status = 200) {
  return Reply{status, to_json(value), "application/json", false, false};
}

inline Reply text_reply(int status, std::string text, std::string type = "text/plain") {
  return Reply{status, std::move(text), std::move(type), false, false};
}

}  // namespace qlm
