// The outside OCR engine: finding it and running it on a page image.
#pragma once
#include <filesystem>
#include <optional>

namespace qlm {

// The tesseract executable to use, or nothing when none is found.
std::optional<std::filesystem::path> tesseract_path();

}  // namespace qlm
