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
// Threads: a plain function of its arguments; the run calls it on its own thread.
#pragma once
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/store.h"
#include "core/writer.h"
#include "util/json.h"

namespace qlm {

using FileKey = std::pair<long long, std::string>;  // root id, rel

struct ScanResult {
  std::vector<std::pair<FileKey, ScanEntry>> found;  // in the order the walk met them
  // Skipped entries of every root that was walked (rel of the file or folder); a root whose
  // folder is missing has no entry here, so its earlier list stays.
  std::map<long long, std::vector<std::pair<std::string, SkipRow>>> skipped;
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
                ScanResult& out, const std::function<bool(const fs::path&)>& after_folder);

}  // namespace qlm
