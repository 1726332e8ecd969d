// The front-end's files: where they live, which request paths may reach them, their MIME types.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qlm {

namespace fs = std::filesystem;

// The static folder beside the executable (absolute, normalised). Fixed for the process.
const fs::path& STATIC();

// The file a request path names inside `static_dir`: "/" or "" stand for "/index.html", leading
// "/" are dropped, the rest is joined and normalised lexically ("." dropped, ".." removes the
// segment before). Nothing when the result leaves `static_dir` (judged segment by segment) or is
// not a regular file. No percent-decoding: "/my%20page.html" names a file called so.
std::optional<fs::path> static_target(const fs::path& static_dir, std::string_view request_path);

// MIME type for a file name's extension, or "application/octet-stream".
std::string mime_type(std::string_view name);

// The type sent for a static file: the MIME type, with "; charset=utf-8" appended to "text/..."
// and "...javascript" types.
std::string static_content_type(std::string_view name);

}  // namespace qlm
