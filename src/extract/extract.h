// Extraction of one file: dispatch by extension through the format table (formats.h) to its
// reader, the answer held to the text budget.
#pragma once
#include <filesystem>

#include "extract/doc.h"
#include "extract/options.h"

namespace qlm {

namespace fs = std::filesystem;

// Extracts the file with the reader the format table gives its extension (the plain-text reader
// for one not in the table). Every reader failure propagates. The
// answer holds at most MAX_TEXT characters of text, cut by the rule of text_budget.h.
Doc extract(const fs::path& path, const Options& options = {}, const PartUrl& part_url = nullptr);

// The same for a file reached through another name: the reader is chosen (and a table named) by
// `path`, and reads the bytes at `read_from` (a name for an already opened and checked file).
Doc extract_from(const fs::path& path, const fs::path& read_from, const Options& options = {},
                 const PartUrl& part_url = nullptr);

}  // namespace qlm
