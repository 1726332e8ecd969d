/*
 * Starts from the default options and overwrites a field only when its key holds a usable value.
 */
#include "extract/options.h"

#include <algorithm>
#include <limits>

#include "util/error.h"

namespace qlm {

Options options_from(const Json& map) {
  Options o;
  if (!map.is_object()) return o;
  // A null counts as a missing key, so OCR stays on.
  if (auto it = map.find("ocr"); it != map.end() && !it->is_null()) o.ocr = truthy(*it);
  if (auto it = map.find("ocr_lang"); it != map.end() && it->is_string())
    o.ocr_lang = it->get<std::string>();
  if (auto it = map.find("ocr_pdf_pages"); it != map.end()) {
    try {
      // Clamping happens before the narrowing cast: -3 becomes 0, and a count above the int
      // maximum becomes that maximum.
      o.ocr_pdf_pages = static_cast<int>(std::clamp<long long>(whole_number(*it, "ocr_pdf_pages"),
                                                               0, std::numeric_limits<int>::max()));
    } catch (const Error&) {
      // Not a whole number: the default budget stands.
    }
  }
  return o;
}

}  // namespace qlm
