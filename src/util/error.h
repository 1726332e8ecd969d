// The one exception type the system raises, and how any failure becomes text at a boundary.
#pragma once
#include <exception>
#include <stdexcept>
#include <string>

namespace qlm {

// A failure with a kind name ("ValueError", "OSError", "DbError", ...) and a message.
// Boundaries turn it into "{kind}: {message}" (error_text).
class Error : public std::runtime_error {
 public:
  Error(std::string kind, const std::string& message)
      : std::runtime_error(message), kind_(std::move(kind)) {}
  const std::string& kind() const { return kind_; }

 private:
  std::string kind_;
};

// The kind name of any exception: Error's own kind, "OSError" for file-system and system errors,
// "MemoryError" for allocation failures, "Error" otherwise.
std::string error_kind(const std::exception& e);

// "{kind}: {message}".
std::string error_text(const std::exception& e);

}  // namespace qlm
