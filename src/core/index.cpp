#include "core/index.h"

#include "core/data_dir.h"
#include "extract/ocr.h"

namespace qlm {

Index::Index(std::optional<fs::path> path)
    : store_(path ? *path : data_dir() / "index.db"), searcher_(store_), run_(store_) {}

Json Index::errors() {
  Json out = Json::array();
  for (const ErrorRow& row : store_.error_rows(500)) {
    Json item;
    item["id"] = row.id;
    item["name"] = row.name;
    item["rel"] = row.rel;
    item["error"] = row.error ? Json(*row.error) : Json(nullptr);
    out.push_back(std::move(item));
  }
  return out;
}

bool ocr_available() { return tesseract_path().has_value(); }

void prepare_ocr_temp() { prepare_ocr_folder(); }

void remove_ocr_temp() { remove_ocr_folder(); }

}  // namespace qlm
