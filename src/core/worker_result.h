// What an extraction worker returns for one file, and its wire form between processes.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "extract/doc.h"
#include "util/json.h"

namespace qlm {

struct WorkerResult {
  std::optional<std::string> error;  // set alone on failure: "{kind}: {message}"
  std::string kind;                  // "paged", "flow" or "web"
  long long pages = 0;               // page count when not 0, else the number of blocks
  std::vector<std::string> texts;    // block texts in order
  std::vector<OcrPage> ocr;
  std::optional<std::string> notice;
  bool uses_ocr = false;    // as Doc: the text depends on the OCR options
  bool ocr_failed = false;  // as Doc: the OCR engine failed on it
  bool transient = false;   // the failure may pass by itself: read it again on the next run
};

WorkerResult result_from_doc(const Doc& doc);
WorkerResult result_error(const std::string& text, bool transient = false);
Json result_to_json(const WorkerResult& r);
WorkerResult result_from_json(const Json& j);

}  // namespace qlm
