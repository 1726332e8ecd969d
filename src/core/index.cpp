#include "core/index.h"

#include "core/data_dir.h"
#include "extract/ocr.h"

namespace qlm {

Index::Index(std::optional<fs::path> path, size_t max_watches)
    : store_(path ? *path : data_dir() / "index.db"),
      searcher_(store_),
      live_(run_, max_watches),
      run_(store_) {
  live_.configure(store_.settings());
  run_.set_observer(&live_);
}

Index::~Index() { live_.pause(); }

bool Index::start(bool rebuild) {
  const bool resumed = truthy(store_.settings()["watch"]) && !live_.active();
  if (resumed) live_.resume();
  if (run_.start(rebuild)) return true;
  // The run in progress walked part of the roots before watching began: the next one watches
  // them all.
  if (resumed) run_.start_soon();
  return false;
}

void Index::cancel() {
  run_.cancel();
  live_.pause();
}

Json Index::live_json() {
  Json out = live_.status_json();
  out["on"] = truthy(store_.settings()["watch"]);
  return out;
}

Json Index::errors(bool with_root) {
  Json out = Json::array();
  for (const ErrorRow& row : store_.error_rows(500)) {
    Json item;
    item["id"] = row.id;
    item["name"] = row.name;
    item["rel"] = row.rel;
    item["error"] = row.error ? Json(*row.error) : Json(nullptr);
    if (with_root) item["root_id"] = row.root_id;
    out.push_back(std::move(item));
  }
  return out;
}

void Index::set_settings(const Json& values) {
  if (values.is_object() && values.contains("ocr_lang") && values["ocr_lang"].is_string() &&
      tesseract_path()) {
    const std::string lang = values["ocr_lang"].get<std::string>();
    // Only a change is checked: a stored value (perhaps from before the check) does not block
    // the other settings sent along with it.
    if (lang != store_.settings()["ocr_lang"]) check_ocr_lang(lang, ocr_languages());
  }
  const bool watched = truthy(store_.settings()["watch"]);
  store_.set_settings(values);
  const Json now = store_.settings();
  live_.configure(now);
  if (truthy(now["watch"]) == watched) return;
  if (watched) {
    live_.pause();
  } else {
    // What changed while nobody watched is found by a whole run, whose walk adds the watches.
    live_.resume();
    run_.start_soon();
  }
}

long long Index::retry(const std::optional<std::vector<long long>>& ids) {
  const long long n = store_.mark_again(ids);
  if (truthy(store_.settings()["watch"])) live_.resume();
  run_.start_soon();
  return n;
}

bool ocr_available() { return tesseract_path().has_value(); }

void prepare_ocr_temp() { prepare_ocr_folder(); }

void remove_ocr_temp() { remove_ocr_folder(); }

}  // namespace qlm
