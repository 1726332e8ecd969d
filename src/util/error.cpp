/*
 * Sorts an exception into a kind name by trying casts in order, Error's own kind first, and puts
 * that name before the message.
 */
#include "util/error.h"

#include <filesystem>
#include <new>
#include <system_error>

namespace qlm {

std::string error_kind(const std::exception& e) {
  if (auto* q = dynamic_cast<const Error*>(&e)) return q->kind();
  // std::filesystem::filesystem_error derives from std::system_error, so it ends here too.
  if (dynamic_cast<const std::system_error*>(&e)) return "OSError";
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  if (dynamic_cast<const std::invalid_argument*>(&e)) return "ValueError";
  if (dynamic_cast<const std::out_of_range*>(&e)) return "ValueError";
  return "Error";
}

std::string error_text(const std::exception& e) { return error_kind(e) + ": " + e.what(); }

}  // namespace qlm
