// The preview of one file for one query, as "/api/preview" sends it: the record with the file's
// facts and, by its stored kind, the paged fields (paged.h), the flow or the web fields (flow.h).
//
// Threads: any connection thread may call build, several at once.
#pragma once
#include <string>

#include "core/index.h"
#include "util/json.h"

namespace qlm {

// The error record's texts.
extern const char* const NOT_IN_INDEX;    // "File is no longer in the index"
extern const char* const FILE_NOT_FOUND;  // followed by a line feed and the path

// The preview record (keys "id", "name", "path", "type", "ext", "start", "notice", then the
// kind's fields), or an error record {"error": text} for a file that the index lacks, that is no
// longer a regular file on disk, or whose extraction crashed a worker during indexing (the
// stored error text: such a file is never opened in this process). Throws what the kind's
// builder throws: extraction, reading, cleaning or library failures.
Json build(Index& index, long long id, const std::string& q, long long loc = 0, bool prefix = true);

}  // namespace qlm
