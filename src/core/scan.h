// The scan of an indexing run: walks every existing root and sorts each entry it meets into a
// file to index (with its type, size and time) or a skipped entry with its reason.
//
// Files whose extension the type table lists get that type. A file whose extension it does not
// list, or that has none, is indexed as "text" when a sample of its start reads as text
// (extract/text_sniff.h); what was decided for it before is reused while its size and time stay
// the same, so an unchanged binary is not read again on every run. Excluded and hidden folders
// are not entered: each counts as one skipped entry. Files: hidden names ("." or "~$" first, when
// hidden items are skipped), sizes above MAX_SIZE, and binary or unlisted content count as
// skipped; so do entries that cannot be read (a folder that cannot be listed, a dangling link, a
// file whose sample cannot be read). Pipes, sockets and devices are skipped as "unsupported"
// without being opened.
//
// A root whose folder is gone by the end of its walk counts as missing, as if it had not been
// walked: nothing of it is found and its earlier skipped list stays.
//
// A scan may also cover only some places (scopes): a file, a folder with everything beneath it,
// or a whole root, as the live index asks for them. The same rules apply to each, the folders
// above a scope included: a scope under an excluded or hidden folder, or under a link to a
// folder, finds nothing.
//
// Threads: a plain function of its arguments; the run calls it on its own thread.
#pragma once
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/store.h"
#include "core/writer.h"
#include "util/json.h"

namespace qlm {

using FileKey = std::pair<long long, std::string>;  // root id, rel

// A place to look at again: a root id and a path inside it ("" for the whole root).
using Scope = FileKey;

// The `exclude` setting's folder names: split at ";", trimmed, lower-cased, empty ones dropped.
std::set<std::string> excluded_names(const Json& settings);

// True when the scan skips an entry of this name as hidden ("." or "~$" first; folders: ".").
bool hidden_name(const std::string& name, bool folder);

// True when `key` lies at or beneath `scope`.
bool in_scope(const Scope& scope, const FileKey& key);

// The scopes without repeats and without any that lies beneath another, in order.
std::vector<Scope> merge_scopes(std::vector<Scope> scopes);

// Told of the walk as it goes, so that a folder is watched before it is listed: a change made
// between the listing and the watch cannot be missed. Called on the scanning thread.
class WalkObserver {
 public:
  virtual ~WalkObserver() = default;
  // A whole root is about to be walked: in a whole run (`full_run`), or as one scope.
  virtual void root_begins(long long root_id, const fs::path& top, bool full_run) {}
  // A root's folder is missing (or went away during its walk): it is not walked.
  virtual void root_missing(long long root_id, const fs::path& top) {}
  // A folder is about to be listed (the root's top folder included).
  virtual void folder(long long root_id, const fs::path& dir) {}
  // A whole root's walk ended with `files` files found.
  virtual void root_ends(long long root_id, size_t files) {}
};

struct ScanResult {
  std::vector<std::pair<FileKey, ScanEntry>> found;  // in the order the walk met them
  // Skipped entries of every root that was walked (rel of the file or folder); a root whose
  // folder is missing has no entry here, so its earlier list stays.
  std::map<long long, std::vector<std::pair<std::string, SkipRow>>> skipped;
  // For a scan of scopes: the scopes that were looked at (their root exists). What lies in them
  // and was not found is gone; their skipped entries replace the earlier ones within them.
  std::vector<Scope> walked;
};

// What earlier runs decided, so unchanged files are not sampled again.
struct ScanMemory {
  const std::map<FileKey, FileRow>* rows = nullptr;
  const std::map<FileKey, SkipRow>* skipped = nullptr;
};

// Walks `roots` (those whose folder exists) with the `exclude` and `skip_hidden` settings.
// `after_folder` is called with each folder once its entries are sorted; when it answers false the
// scan stops and this returns false (cancelled).
bool scan_roots(const std::vector<RootRow>& roots, const Json& settings, const ScanMemory& memory,
                ScanResult& out, const std::function<bool(const fs::path&)>& after_folder,
                WalkObserver* observer = nullptr);

// Looks at `scopes` only (merged first), with the same rules, filling `out.walked` too. Scopes of
// roots not in `roots` are passed over.
bool scan_scopes(const std::vector<RootRow>& roots, const std::vector<Scope>& scopes,
                 const Json& settings, const ScanMemory& memory, ScanResult& out,
                 const std::function<bool(const fs::path&)>& after_folder,
                 WalkObserver* observer = nullptr);

}  // namespace qlm
