/*
 * Reads the sort and direction names of a request, and writes a finished search answer as JSON.
 * Names have to match exactly, case included; other text throws. Keys are set in the order the
 * answer shows them, so moving a line here changes the output.
 */
#include "core/search_result.h"

#include "util/error.h"

namespace qlm {

SortBy parse_sort(std::string_view text) {
  if (text == "relevance") return SortBy::relevance;
  if (text == "date") return SortBy::date;
  if (text == "name") return SortBy::name;
  if (text == "size") return SortBy::size;
  if (text == "type") return SortBy::type;
  throw Error("ValueError",
              "sort: not one of relevance, date, name, size, type: " + std::string(text));
}

bool parse_descending(std::string_view text) {
  if (text == "asc") return false;
  if (text == "desc") return true;
  throw Error("ValueError", "dir: not asc or desc: " + std::string(text));
}

Json to_json(const SearchRecord& r) {
  Json j;
  j["id"] = r.id;
  j["name"] = r.name;
  j["path"] = r.path;
  j["rel"] = r.rel;
  j["type"] = r.type;
  j["ext"] = r.ext;
  j["size"] = r.size;
  j["mtime"] = r.mtime;
  j["kind"] = r.kind;
  j["pages"] = r.pages;
  j["nsegs"] = r.nsegs;
  j["name_match"] = r.name_match;
  Json hits = Json::array();
  for (const auto& h : r.hits) hits.push_back({{"loc", h.loc}, {"snippet", h.snippet}});
  j["hits"] = std::move(hits);
  return j;
}

Json SearchResult::to_json() const {
  Json out;
  Json rs = Json::array();
  // Qualified because the member of the same name hides the free function.
  for (const auto& r : results) rs.push_back(qlm::to_json(r));
  out["results"] = std::move(rs);
  out["total_files"] = total_files;
  out["total_hits"] = total_hits;
  // Leaves before fts is written, so this answer has four keys and a fixed ms of 0.
  if (empty_query) {
    out["ms"] = 0;
    return out;
  }
  out["ms"] = ms;
  out["fts"] = fts;
  // Written only when set: a missing key means false.
  if (fallback) out["fallback"] = true;
  if (bounded) out["bounded"] = true;
  if (type_counts) {
    Json tc = Json::object();
    for (const auto& [t, n] : *type_counts) tc[t] = n;
    out["type_counts"] = std::move(tc);
  }
  return out;
}

}  // namespace qlm
