/*
 * Turns a finished listing into the JSON object the API answers, building from the inside out:
 * hits into an array, that array into its file, the files into the answer.
 */
#include "core/context_listing.h"

namespace qlm {

Json ContextListing::to_json() const {
  Json out;
  out["query"] = query;
  Json fs = Json::array();
  for (const ContextFile& f : files) {
    Json hs = Json::array();
    for (const ContextHit& h : f.hits) {
      Json j;
      j["loc"] = h.loc;
      j["pre"] = h.pre;
      j["hit"] = h.hit;
      j["post"] = h.post;
      j["more_before"] = h.more_before;
      j["more_after"] = h.more_after;
      hs.push_back(std::move(j));
    }
    Json j;
    j["id"] = f.id;
    j["name"] = f.name;
    j["path"] = f.path;
    j["type"] = f.type;
    j["kind"] = f.kind;
    j["hits"] = std::move(hs);
    j["name_match"] = f.name_match;
    fs.push_back(std::move(j));
  }
  out["files"] = std::move(fs);
  // A counted total of 0 is still written; only an absent one drops the key.
  if (total) out["total"] = *total;
  if (cut) {
    out["cut"] = true;
    out["hits_listed"] = hits_listed;
    out["files_listed"] = files_listed;
    out["total_files"] = total_files;
  }
  return out;
}

}  // namespace qlm
