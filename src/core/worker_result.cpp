/*
 * Turns a parsed document into a worker's result and carries that result through JSON and back.
 * result_to_json and result_from_json must agree on the keys and on the positions inside the OCR
 * arrays. A failure travels as its error text and, when set, the transient flag; its other fields
 * are dropped.
 */
#include "core/worker_result.h"

namespace qlm {

WorkerResult result_from_doc(const Doc& doc) {
  WorkerResult r;
  r.kind = doc.kind;
  // A document with pages 0 and 3 blocks reports 3.
  r.pages = doc.pages ? doc.pages : static_cast<long long>(doc.blocks.size());
  for (const auto& b : doc.blocks) r.texts.push_back(b.text);
  r.ocr = doc.ocr;
  r.notice = doc.notice;
  r.uses_ocr = doc.uses_ocr;
  r.ocr_failed = doc.ocr_failed;
  r.transient = doc.transient;
  return r;
}

WorkerResult result_error(const std::string& text, bool transient) {
  WorkerResult r;
  r.error = text;
  r.transient = transient;
  return r;
}

Json result_to_json(const WorkerResult& r) {
  Json j;
  if (r.error) {
    j["error"] = *r.error;
    if (r.transient) j["transient"] = true;
    return j;
  }
  j["kind"] = r.kind;
  j["pages"] = r.pages;
  j["texts"] = r.texts;
  Json ocr = Json::array();
  for (const auto& p : r.ocr) {
    Json words = Json::array();
    // Read back by position: the text, then x0, y0, x1, y1.
    for (const auto& w : p.words) words.push_back({w.text, w.x0, w.y0, w.x1, w.y1});
    ocr.push_back({p.page, p.w, p.h, std::move(words)});
  }
  j["ocr"] = std::move(ocr);
  j["notice"] = r.notice ? Json(*r.notice) : Json(nullptr);
  if (r.uses_ocr) j["uses_ocr"] = true;
  if (r.ocr_failed) j["ocr_failed"] = true;
  if (r.transient) j["transient"] = true;
  return j;
}

WorkerResult result_from_json(const Json& j) {
  WorkerResult r;
  // A missing key reads as false, which pairs with result_to_json writing a flag only when it is
  // true.
  auto flag = [&](const char* key) { return j.contains(key) && j[key] == true; };
  r.transient = flag("transient");
  // Must return before the at() calls below, which throw on a missing key: a failure carries no
  // kind, pages, texts or ocr.
  if (j.contains("error")) {
    r.error = j["error"].get<std::string>();
    return r;
  }
  r.uses_ocr = flag("uses_ocr");
  r.ocr_failed = flag("ocr_failed");
  r.kind = j.at("kind").get<std::string>();
  r.pages = j.at("pages").get<long long>();
  r.texts = j.at("texts").get<std::vector<std::string>>();
  for (const auto& p : j.at("ocr")) {
    OcrPage page{p[0].get<int>(), p[1].get<double>(), p[2].get<double>(), {}};
    for (const auto& w : p[3])
      page.words.push_back({w[0].get<std::string>(), w[1].get<double>(), w[2].get<double>(),
                            w[3].get<double>(), w[4].get<double>()});
    r.ocr.push_back(std::move(page));
  }
  if (j.contains("notice") && j["notice"].is_string()) r.notice = j["notice"].get<std::string>();
  return r;
}

}  // namespace qlm
