/*
 * Turns the bytes of a text file into UTF-8 and cuts that text into lines or paragraph blocks. The
 * order of the tests in decode_text matters: a byte order mark decides first, then valid UTF-8,
 * then the UTF-16 guess, and Windows-1252 takes whatever is left. The functions share no state, so
 * each can be called alone.
 */
#include "extract/plain_text.h"

#include "util/files.h"
#include "util/html_entities.h"
#include "util/utf8.h"

namespace qlm {

std::string decode_text(std::string_view b) {
  auto starts = [&](std::string_view p) { return b.substr(0, p.size()) == p; };
  if (starts("\xEF\xBB\xBF")) return utf8_fix(b.substr(3));
  if (starts("\xFF\xFE")) return utf16_to_utf8(b.substr(2), false);
  if (starts("\xFE\xFF")) return utf16_to_utf8(b.substr(2), true);
  if (utf8_valid(b)) return std::string(b);
  int zeros = 0;
  // Reads the odd offsets 1 to 199, 100 bytes at most, where little-endian UTF-16 keeps the zero
  // high bytes of Latin text. The guess needs 51 zeros, so input under 102 bytes never passes it.
  for (size_t i = 1; i < b.size() && i < 200; i += 2) zeros += b[i] == 0;
  if (zeros > 50) return utf16_to_utf8(b, false);
  return cp1252_to_utf8(b);
}

std::string read_text(const std::filesystem::path& path, long long limit) {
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
    // A stray continuation byte has n = 1, so the loop moves on whatever the byte is.
    if (one.size() != 1 || !is_space(one[0])) return false;
    i += n;
  }
  return true;
}

Doc _paragraph_doc(const std::string& text, std::optional<std::string> notice) {
  Doc doc{.kind = "flow"};
  size_t start = 0;
  // With <= the piece after the last line feed is read too. For "a\nb" start goes 0, 2, 4 and the
  // loop ends; for "a\n" the last piece is empty and is_blank drops it.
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
    // A moved-from string has no promised content, so it is emptied before the next line.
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
  // Without the flag "a\n" would give a second, empty line.
  if (open) lines.push_back(std::move(cur));
  return lines;
}

}  // namespace qlm
