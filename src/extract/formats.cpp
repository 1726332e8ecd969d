/*
 * Holds one static table of extensions and answers lookups from it. A path goes through file_ext
 * to a lower-case extension, format_of finds its row, and the type or reader is taken from that
 * row. The grouped type list and the lookup map are built from the table on first use and kept for
 * the life of the program, so a new format needs only a new row here.
 */
#include "extract/formats.h"

#include <unordered_map>

#include "util/wide.h"

namespace qlm {

const std::vector<Format>& FORMATS() {
  using R = FormatReader;
  // Rows of one type must stay together, because TYPES() opens a new group whenever the type
  // changes. An extension may appear once: the lookup map keeps the first row and ignores a later
  // one. Extensions are written in lower case to match what file_ext returns.
  static const std::vector<Format> formats = {
      {"pdf", "pdf", R::paged},

      {"docx", "word", R::docx},
      {"docm", "word", R::docx},
      {"dotx", "word", R::docx},
      {"doc", "word", R::legacy},
      {"odt", "word", R::odf},
      {"ott", "word", R::odf},
      {"rtf", "word", R::rtf},
      {"wpd", "word", R::legacy},

      {"xlsx", "sheet", R::xlsx},
      {"xlsm", "sheet", R::xlsx},
      {"xltx", "sheet", R::xlsx},
      {"xls", "sheet", R::legacy},
      {"ods", "sheet", R::odf},
      {"ots", "sheet", R::odf},
      {"csv", "sheet", R::csv},
      {"tsv", "sheet", R::csv},

      {"pptx", "slides", R::pptx},
      {"pptm", "slides", R::pptx},
      {"ppsx", "slides", R::pptx},
      {"potx", "slides", R::pptx},
      {"ppt", "slides", R::legacy},
      {"odp", "slides", R::odf},
      {"otp", "slides", R::odf},

      {"epub", "ebook", R::paged},
      {"mobi", "ebook", R::paged},
      {"fb2", "ebook", R::paged},
      {"xps", "ebook", R::paged},
      {"oxps", "ebook", R::paged},
      {"cbz", "ebook", R::paged},

      {"html", "web", R::html},
      {"htm", "web", R::html},
      {"xhtml", "web", R::html},
      {"mht", "web", R::eml},
      {"eml", "web", R::eml},

      {"jpg", "image", R::image},
      {"jpeg", "image", R::image},
      {"png", "image", R::image},
      {"gif", "image", R::image},
      {"bmp", "image", R::image},
      {"tif", "image", R::image},
      {"tiff", "image", R::image},
      {"webp", "image", R::image},
      {"jfif", "image", R::image},

      {"txt", "text", R::text},
      {"md", "text", R::text},
      {"markdown", "text", R::text},
      {"log", "text", R::text},
      {"json", "text", R::text},
      {"xml", "text", R::text},
      {"yaml", "text", R::text},
      {"yml", "text", R::text},
      {"ini", "text", R::text},
      {"cfg", "text", R::text},
      {"conf", "text", R::text},
      {"toml", "text", R::text},
      {"py", "text", R::text},
      {"js", "text", R::text},
      {"ts", "text", R::text},
      {"tsx", "text", R::text},
      {"jsx", "text", R::text},
      {"java", "text", R::text},
      {"c", "text", R::text},
      {"h", "text", R::text},
      {"cpp", "text", R::text},
      {"hpp", "text", R::text},
      {"cs", "text", R::text},
      {"go", "text", R::text},
      {"rs", "text", R::text},
      {"rb", "text", R::text},
      {"php", "text", R::text},
      {"sh", "text", R::text},
      {"bat", "text", R::text},
      {"ps1", "text", R::text},
      {"sql", "text", R::text},
      {"css", "text", R::text},
      {"scss", "text", R::text},
      {"tex", "text", R::text},
      {"srt", "text", R::text},
      {"vtt", "text", R::text},
      {"rst", "text", R::text},
      {"properties", "text", R::text},
      {"swift", "text", R::text},
      {"kt", "text", R::text},
      {"pl", "text", R::text},
      {"lua", "text", R::text},
      {"r", "text", R::text},
      {"m", "text", R::text},
      {"vb", "text", R::text},
      {"svg", "text", R::text},
      // Drawings are listed with text but read by the OpenDocument reader.
      {"odg", "text", R::odf},
  };
  return formats;
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& TYPES() {
  static const auto types = [] {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    for (const Format& f : FORMATS()) {
      // Only the latest group is compared. The pdf row opens the first group, docx differs from it
      // and opens "word", and docm then joins that one; a word row placed after the sheets would
      // open a second "word" group.
      if (out.empty() || out.back().first != f.type)
        out.emplace_back(std::string(f.type), std::vector<std::string>{});
      out.back().second.emplace_back(f.ext);
    }
    return out;
  }();
  return types;
}

std::string file_ext(const fs::path& path) {
  std::string name = text_of(path.filename());
  // The last dot decides: in "archive.tar.gz" it is at index 11, so the extension is "gz".
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // Some character other than a dot must stand before the last dot.
  if (name.find_first_not_of('.') >= dot) return "";
  // For "name." the dot is at index 4 and substr(5) starts exactly at the end, which is allowed
  // and gives an empty string.
  std::string ext = name.substr(dot + 1);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes of non-ASCII names can be where char is signed.
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// The match is exact, so "PDF" finds nothing; callers pass an extension already lowered by
// file_ext.
const Format* format_of(std::string_view ext) {
  // Keys view the table's string literals and values point at its rows. Both stay valid because
  // the table is static and const, so its rows never move.
  static const auto by_ext = [] {
    std::unordered_map<std::string_view, const Format*> m;
    for (const Format& f : FORMATS()) m.emplace(f.ext, &f);
    return m;
  }();
  auto it = by_ext.find(ext);
  return it == by_ext.end() ? nullptr : it->second;
}

std::optional<std::string> file_type(const fs::path& path) {
  const Format* f = format_of(file_ext(path));
  if (!f) return std::nullopt;
  return std::string(f->type);
}

// Decided by the reader and not by the type, so every image extension counts as paged. An unknown
// or empty extension gives false.
bool is_paged_ext(std::string_view ext) {
  const Format* f = format_of(ext);
  return f && (f->reader == FormatReader::paged || f->reader == FormatReader::image);
}

}  // namespace qlm
