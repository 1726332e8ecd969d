#include "extract/legacy.h"

#include <algorithm>

#include "extract/cfb.h"
#include "extract/doc.h"
#include "extract/formats.h"
#include "extract/legacy_office.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "util/error.h"
#include "util/files.h"
#include "util/process.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {
namespace {

// Bytes that stand for a printable character in both passes: 20-7E and A0-FF.
bool _printable(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b >= 0xA0; }

// Letters among U+0000..U+00FF: A-Z, a-z, ª, µ, º and À-ÿ except × and ÷.
bool _letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// One run as Latin-1 characters (both passes only ever hold U+0000..U+00FF).
using Run = std::string;

bool _letter_rich(const Run& run) {
  size_t letters = std::count_if(run.begin(), run.end(),
                                 [](char c) { return _letter(static_cast<unsigned char>(c)); });
  return letters * 2 > run.size();
}

// Runs of four or more (printable byte, zero byte) pairs, left to right without overlap, from
// any offset; each pair is one UTF-16 little-endian character.
std::vector<Run> _utf16_runs(std::string_view b) {
  std::vector<Run> runs;
  for (size_t i = 0; i + 1 < b.size();) {
    size_t k = i;
    while (k + 1 < b.size() && _printable(b[k]) && b[k + 1] == 0) k += 2;
    if ((k - i) / 2 >= 4) {
      Run r;
      for (size_t j = i; j < k; j += 2) r += b[j];
      runs.push_back(std::move(r));
      i = k;
    } else {
      ++i;
    }
  }
  return runs;
}

// Runs of six or more printable bytes or tabs; Windows-1252 and Latin-1 agree on these bytes.
std::vector<Run> _byte_runs(std::string_view b) {
  std::vector<Run> runs;
  for (size_t i = 0; i < b.size();) {
    size_t k = i;
    while (k < b.size() && (_printable(b[k]) || b[k] == '\t')) ++k;
    if (k - i >= 6) runs.emplace_back(b.substr(i, k - i));
    i = k == i ? i + 1 : k;
  }
  return runs;
}

}  // namespace

bool _textutil_wants(const std::filesystem::path& path) {
  std::string name = text_of(path.filename());
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".doc") || ends(".wpd");
}

std::vector<std::string> _textutil_argv(const std::filesystem::path& program,
                                        const std::filesystem::path& path) {
  return {text_of(program), "-convert", "txt", "-stdout", text_of(path)};
}

std::optional<Doc> _textutil_doc(const std::filesystem::path& program,
                                 const std::filesystem::path& path, int timeout_s) {
  ProcessResult r;
  try {
    r = run_process(_textutil_argv(program, path), {.env = {}, .timeout_s = double(timeout_s)});
  } catch (const Error&) {
    return std::nullopt;  // could not start, or ran out of time: fall back to the scan
  }
  if (r.status != 0) return std::nullopt;
  std::string text = utf8_fix(r.out);
  if (is_blank(text)) return std::nullopt;
  return _paragraph_doc(text);
}

Doc _legacy_scan(std::string_view bytes) {
  std::vector<Run> runs = _utf16_runs(bytes);
  size_t chars = 0;
  for (const Run& r : runs) chars += r.size();
  if (chars < 200) {
    std::vector<Run> more = _byte_runs(bytes);
    runs.insert(runs.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  }
  std::string text;
  for (const Run& r : runs) {
    if (!_letter_rich(r)) continue;
    if (!text.empty()) text += '\n';
    text += latin1_to_utf8(r);
  }
  return _paragraph_doc(text, std::string(LEGACY_NOTICE));
}

std::optional<Doc> _office_doc(const fs::path& path, const fs::path& name) {
  const std::string ext = file_ext(name.empty() ? path : name);
  Doc (*reader)(const CompoundFile&) = ext == "doc"   ? _word97_doc
                                       : ext == "xls" ? _excel97_doc
                                       : ext == "ppt" ? _powerpoint97_doc
                                                      : nullptr;
  if (!reader) return std::nullopt;
  try {
    CompoundFile file(path);
    return reader(file);
  } catch (const Error& e) {
    if (e.kind() == "OSError") throw;
    return std::nullopt;  // not the format its name says, or damaged: the scan follows
  }
}

Doc ext_legacy(const fs::path& path, const fs::path& name) {
  const fs::path& named = name.empty() ? path : name;
  if (auto doc = _office_doc(path, named)) return std::move(*doc);
  // Word saves RTF under a .doc name when asked to; such a file is read as what it is.
  if (file_ext(named) == "doc" && read_file_prefix(path, 5) == "{\\rtf") return ext_rtf(path);
#ifdef __APPLE__
  if (_textutil_wants(named)) {
    if (auto program = find_program("textutil")) {
      if (auto doc = _textutil_doc(*program, path, TEXTUTIL_TIMEOUT_S)) return std::move(*doc);
    }
  }
#endif
  return _legacy_scan(read_file_prefix(path, MAX_TEXT));
}

}  // namespace qlm
