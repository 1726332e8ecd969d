/*
 * Maps request paths to front-end files and file names to content types. static_target works on
 * the text of the path first, joining it to the root, normalising it and comparing segments, and
 * asks the disk only at the end. static_content_type takes its answer from mime_type, which
 * searches a fixed table, and adds the charset to textual types.
 */
#include "server/static_files.h"

#include <algorithm>
#include <cctype>
#include <system_error>

#include "util/platform.h"

namespace qlm {
namespace {

struct MimeEntry {
  std::string_view ext, type;
};
// Extensions are written in lower case without the dot, because mime_type compares them with a
// lowered extension; an upper-case row would never match.
constexpr MimeEntry MIME_TABLE[] = {
    {"html", "text/html"},        {"htm", "text/html"},       {"css", "text/css"},
    {"js", "text/javascript"},    {"mjs", "text/javascript"}, {"json", "application/json"},
    {"map", "application/json"},  {"txt", "text/plain"},      {"csv", "text/csv"},
    {"xml", "text/xml"},          {"svg", "image/svg+xml"},   {"png", "image/png"},
    {"jpg", "image/jpeg"},        {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
    {"webp", "image/webp"},       {"bmp", "image/bmp"},       {"ico", "image/vnd.microsoft.icon"},
    {"tif", "image/tiff"},        {"tiff", "image/tiff"},     {"woff", "font/woff"},
    {"woff2", "font/woff2"},      {"ttf", "font/ttf"},        {"otf", "font/otf"},
    {"wasm", "application/wasm"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
    {"emf", "image/emf"},         {"wmf", "image/wmf"},       {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},         {"wav", "audio/x-wav"},
};

}  // namespace

const fs::path& STATIC() {
  static const fs::path dir = (exe_dir() / "static").lexically_normal();
  return dir;
}

std::optional<fs::path> static_target(const fs::path& static_dir, std::string_view request_path) {
  std::string rel(request_path);
  if (rel.empty() || rel == "/") rel = "/index.html";
  // The path must be relative before the join, since `root / "/x"` would discard the root. A path
  // of slashes alone becomes empty here and then fails the regular-file test.
  rel.erase(0, rel.find_first_not_of('/'));
  fs::path root = static_dir.lexically_normal();
  // A trailing separator on the root would leave an empty last segment; drop it.
  if (!root.has_filename() && root.has_parent_path() && root != root.root_path())
    root = root.parent_path();
  fs::path full = (root / rel).lexically_normal();
  // Inside means: every segment of the root, in order, then at least nothing more.
  auto r = root.begin(), f = full.begin();
  // Comparing whole segments keeps a sibling "static2" from passing for "static", as a text prefix
  // would. With the root "/srv/static", "/a/../../secret.txt" normalises to "/srv/secret.txt" and
  // differs at the last root segment.
  for (; r != root.end(); ++r, ++f)
    if (f == full.end() || *r != *f) return std::nullopt;
  // With an error code a missing file simply yields false instead of an exception.
  std::error_code ec;
  if (!fs::is_regular_file(full, ec)) return std::nullopt;
  return full;
}

std::string mime_type(std::string_view name) {
  auto slash = name.find_last_of('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  auto dot = base.find_last_of('.');
  // A leading dot starts no extension, so ".html" gets the default type. Looking only at the last
  // segment keeps the dot of "dir.d/file" out as well.
  if (dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  // The parameter is unsigned char because tolower is undefined for negative values other than
  // EOF.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const auto& m : MIME_TABLE)
    if (m.ext == ext) return std::string(m.type);
  return "application/octet-stream";
}

std::string static_content_type(std::string_view name) {
  std::string type = mime_type(name);
  auto ends_with = [&](std::string_view s) {
    return type.size() >= s.size() && type.compare(type.size() - s.size(), s.size(), s) == 0;
  };
  if (type.rfind("text/", 0) == 0 || ends_with("javascript")) type += "; charset=utf-8";
  return type;
}

}  // namespace qlm
