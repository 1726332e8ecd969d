/*
 * Builds the record for one file: looks it up in the index, turns away files that cannot be
 * previewed, writes the common facts, then merges in the fields from the builder chosen by the
 * stored kind.
 */
#include "preview/preview.h"

#include "preview/doc_cache.h"
#include "preview/flow.h"
#include "preview/paged.h"
#include "query/query.h"
#include "util/wide.h"

namespace qlm {

const char* const NOT_IN_INDEX = "File is no longer in the index";
const char* const FILE_NOT_FOUND = "File not found (moved, deleted or drive not connected):";

namespace {

Json _error(const std::string& text) { return Json{{"error", text}}; }

// Null means nothing to report; a file with status "ok" still gets a notice when it carries a
// non-empty error.
Json _notice(const FileRecord& f) {
  if (f.status != "ok" || (f.error && !f.error->empty()))
    return f.error ? Json(*f.error) : Json(nullptr);
  return nullptr;
}

}  // namespace

Json build(Index& index, long long id, const std::string& q, long long loc, bool prefix) {
  auto f = index.store().file_record(id);
  if (!f) return _error(NOT_IN_INDEX);
  if (!is_regular(path_of(f->path))) return _error(std::string(FILE_NOT_FOUND) + "\n" + f->path);
  if (f->crashed()) return _error(*f->error);
  const Query query(q, prefix);

  Json out;
  out["id"] = id;
  out["name"] = f->name;
  out["path"] = f->path;
  out["type"] = f->kind;
  out["ext"] = f->ext;
  out["start"] = loc;
  out["notice"] = _notice(*f);
  Json fields;
  if (f->kind == "paged")
    fields = _paged(index, *f, query, q, prefix);
  else if (f->kind == "web")
    fields = _web(path_of(f->path), query);
  else
    fields = _flowdoc(index, *f, query);
  // A builder's key replaces a common one of the same name, as "type" does for paged files.
  for (auto& el : fields.items()) out[el.key()] = std::move(el.value());
  return out;
}

}  // namespace qlm
