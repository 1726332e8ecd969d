// Placeholder until OCR lands: no engine is reported.
#include "extract/ocr.h"

namespace qlm {

std::optional<std::filesystem::path> tesseract_path() { return std::nullopt; }

}  // namespace qlm
