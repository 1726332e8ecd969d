// The readers, one per row kind of the format table (formats.h): each takes a path and gives a
// Doc, or throws. Dispatch (extract.h) chooses among them.
#pragma once
#include <filesystem>

#include "extract/doc.h"
#include "extract/options.h"

namespace qlm {

namespace fs = std::filesystem;

Doc ext_text(const fs::path& path);
Doc ext_paged(const fs::path& path, const Options& options);
Doc ext_image(const fs::path& path, const Options& options);
Doc ext_docx(const fs::path& path, const PartUrl& part_url);
Doc ext_xlsx(const fs::path& path);
// `name` names the file when `path` is only a way to reach it (the table's name, the dialect
// guessed from the extension); empty: `path` itself.
Doc ext_csv(const fs::path& path, const fs::path& name = {});
Doc ext_pptx(const fs::path& path);
Doc ext_odf(const fs::path& path);
Doc ext_rtf(const fs::path& path);
Doc ext_html(const fs::path& path);
Doc ext_eml(const fs::path& path);
// `name` as for ext_csv: its extension chooses the Word, Excel or PowerPoint reader.
Doc ext_legacy(const fs::path& path, const fs::path& name = {});

}  // namespace qlm
