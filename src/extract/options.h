// The options record that extraction reads (the OCR settings of the index), and how it is read
// from a map of settings or worker options.
#pragma once
#include <string>

#include "util/json.h"

namespace qlm {

struct Options {
  bool ocr = true;
  std::string ocr_lang = "eng";
  int ocr_pdf_pages = 30;
};

// The options record from a map (settings or worker options); missing keys take defaults,
// a null or non-object value gives all defaults, other keys are ignored.
Options options_from(const Json& map);

}  // namespace qlm
