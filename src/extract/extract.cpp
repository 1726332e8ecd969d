#include "extract/extract.h"

#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "extract/text_budget.h"
#include "util/error.h"
#include "util/files.h"
#include "util/html_entities.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {

const std::vector<std::pair<std::string, std::vector<std::string>>>& TYPES() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> types = {
      {"pdf", {"pdf"}},
      {"word", {"docx", "docm", "dotx", "doc", "odt", "ott", "rtf", "wpd"}},
      {"sheet", {"xlsx", "xlsm", "xltx", "xls", "ods", "ots", "csv", "tsv"}},
      {"slides", {"pptx", "pptm", "ppsx", "potx", "ppt", "odp", "otp"}},
      {"ebook", {"epub", "mobi", "fb2", "xps", "oxps", "cbz"}},
      {"web", {"html", "htm", "xhtml", "mht", "eml"}},
      {"image", {"jpg", "jpeg", "png", "gif", "bmp", "tif", "tiff", "webp", "jfif"}},
      {"text",
       {"txt",  "md",   "markdown", "log", "json", "xml", "yaml", "yml",        "ini",   "cfg",
        "conf", "toml", "py",       "js",  "ts",   "tsx", "jsx",  "java",       "c",     "h",
        "cpp",  "hpp",  "cs",       "go",  "rs",   "rb",  "php",  "sh",         "bat",   "ps1",
        "sql",  "css",  "scss",     "tex", "srt",  "vtt", "rst",  "properties", "swift", "kt",
        "pl",   "lua",  "r",        "m",   "vb",   "svg", "odg"}},
  };
  return types;
}

namespace {

const std::unordered_map<std::string, std::string>& EXT_TYPE() {
  static const auto map = [] {
    std::unordered_map<std::string, std::string> m;
    for (const auto& [type, exts] : TYPES())
      for (const auto& e : exts) m.emplace(e, type);
    return m;
  }();
  return map;
}

const std::unordered_set<std::string_view> IMAGE_EXT = {"jpg", "jpeg", "png",  "gif", "bmp",
                                                        "tif", "tiff", "webp", "jfif"};
const std::unordered_set<std::string_view> DOC_EXT = {"pdf", "epub", "mobi", "fb2",
                                                      "xps", "oxps", "cbz"};

bool _in(std::string_view ext, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), ext) != set.end();
}

}  // namespace

std::string file_ext(const fs::path& path) {
  std::string name = text_of(path.filename());
  size_t dot = name.rfind('.');
  if (dot == std::string::npos) return "";
  // Some character other than a dot must stand before the last dot.
  if (name.find_first_not_of('.') >= dot) return "";
  std::string ext = name.substr(dot + 1);
  for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

std::optional<std::string> file_type(const fs::path& path) {
  auto it = EXT_TYPE().find(file_ext(path));
  if (it == EXT_TYPE().end()) return std::nullopt;
  return it->second;
}

bool is_paged_ext(std::string_view ext) {
  return IMAGE_EXT.count(ext) > 0 || DOC_EXT.count(ext) > 0;
}

Options options_from(const Json& map) {
  Options o;
  if (!map.is_object()) return o;
  if (auto it = map.find("ocr"); it != map.end() && !it->is_null()) o.ocr = truthy(*it);
  if (auto it = map.find("ocr_lang"); it != map.end() && it->is_string())
    o.ocr_lang = it->get<std::string>();
  if (auto it = map.find("ocr_pdf_pages"); it != map.end()) {
    try {
      o.ocr_pdf_pages = static_cast<int>(std::clamp<long long>(whole_number(*it, "ocr_pdf_pages"),
                                                               0, std::numeric_limits<int>::max()));
    } catch (const Error&) {
      // Not a whole number: the default budget stands.
    }
  }
  return o;
}

namespace {

Doc _dispatch(const fs::path& name, const fs::path& path, const Options& options,
              const PartUrl& part_url) {
  const std::string ext = file_ext(name);
  if (IMAGE_EXT.count(ext)) return ext_image(path, options);
  if (DOC_EXT.count(ext)) return ext_paged(path, options);
  if (_in(ext, {"docx", "docm", "dotx"})) return ext_docx(path, part_url);
  if (_in(ext, {"xlsx", "xlsm", "xltx"})) return ext_xlsx(path);
  if (_in(ext, {"pptx", "pptm", "ppsx", "potx"})) return ext_pptx(path);
  if (_in(ext, {"odt", "ott", "ods", "ots", "odp", "otp", "odg"})) return ext_odf(path);
  if (ext == "rtf") return ext_rtf(path);
  if (_in(ext, {"html", "htm", "xhtml"})) return ext_html(path);
  if (_in(ext, {"eml", "mht"})) return ext_eml(path);
  if (_in(ext, {"csv", "tsv"})) return ext_csv(path, name);
  if (_in(ext, {"doc", "xls", "ppt", "wpd"})) return ext_legacy(path);
  return ext_text(path);
}

}  // namespace

Doc extract(const fs::path& path, const Options& options, const PartUrl& part_url) {
  Doc doc = _dispatch(path, path, options, part_url);
  bound_text(doc);
  return doc;
}

Doc extract_from(const fs::path& path, const fs::path& read_from, const Options& options,
                 const PartUrl& part_url) {
  Doc doc = _dispatch(path, read_from, options, part_url);
  bound_text(doc);
  return doc;
}

std::string decode_text(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) return utf8_fix(b.substr(3));
  if (starts("\xFF\xFE")) return utf16_to_utf8(b.substr(2), false);
  if (starts("\xFE\xFF")) return utf16_to_utf8(b.substr(2), true);
  if (utf8_valid(b)) return std::string(b);
  int zeros = 0;
  for (size_t i = 1; i < b.size() && i < 200; i += 2) zeros += b[i] == 0;
  if (zeros > 50) return utf16_to_utf8(b, false);
  return cp1252_to_utf8(b);
}

std::string read_text(const fs::path& path, long long limit) {
  return decode_text(read_file_prefix(path, limit));
}

bool is_blank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (!is_space(c)) return false;
      ++i;
      continue;
    }
    // Multi-byte: decode just this character.
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 1;
    std::u32string one = utf8_decode(s.substr(i, n));
    if (one.size() != 1 || !is_space(one[0])) return false;
    i += n;
  }
  return true;
}

Doc _paragraph_doc(const std::string& text, std::optional<std::string> notice) {
  Doc doc{.kind = "flow"};
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    std::string piece = text.substr(start, nl - start);
    if (!is_blank(piece)) doc.blocks.push_back({piece, "<p>" + esc(piece) + "</p>"});
    start = nl + 1;
  }
  doc.notice = std::move(notice);
  return doc;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  bool open = false;  // a line has started and not been ended by a break
  size_t i = 0;
  auto brk = [&] {
    lines.push_back(std::move(cur));
    cur.clear();
    open = false;
  };
  while (i < text.size()) {
    unsigned char c = text[i];
    if (c == '\r') {
      i += (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
      brk();
    } else if (c == '\n' || c == 0x0B || c == 0x0C || c == 0x1C || c == 0x1D || c == 0x1E) {
      ++i;
      brk();
    } else if (c == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x85) {
      i += 2;
      brk();
    } else if (c == 0xE2 && i + 2 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(text[i + 2]) == 0xA8 ||
                static_cast<unsigned char>(text[i + 2]) == 0xA9)) {
      i += 3;
      brk();
    } else {
      cur += static_cast<char>(c);
      open = true;
      ++i;
    }
  }
  if (open) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace qlm
