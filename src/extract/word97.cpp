// Word 97 documents: the File Information Block at the start of the WordDocument stream names
// the table stream and, in it, the piece table (where each run of character positions lives in
// the WordDocument stream, 8-bit or UTF-16) and the character property pages (read here for
// hidden text only).
#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "extract/doc.h"
#include "extract/le_bytes.h"
#include "extract/legacy_office.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "util/error.h"
#include "util/utf8.h"

namespace qlm {
namespace {

constexpr uint16_t WORD_IDENT = 0xA5EC;
constexpr uint16_t FIRST_WORD97_FIB = 0x00C1;
constexpr uint16_t F_ENCRYPTED = 0x0100;
constexpr uint16_t F_WHICH_TABLE = 0x0200;
constexpr uint16_t F_OBFUSCATED = 0x8000;
constexpr size_t FC_PLCF_BTE_CHPX = 12;  // pair index in the FIB's offset/length table
constexpr size_t FC_CLX = 33;
constexpr uint16_t SPRM_C_F_VANISH = 0x083C;
constexpr size_t FKP_SIZE = 512;
constexpr size_t MAX_FIELD_DEPTH = 256;

// The parts of the FIB this reader needs.
struct Fib {
  bool table1 = false;
  // Character counts of the main text and the stories after it, in character-position order:
  // footnotes, headers, macros (unused), comments, endnotes, text boxes, header text boxes.
  uint32_t ccp[8] = {};
  std::string_view pairs;  // the offset/length table, 8 bytes a pair
  size_t npairs = 0;
};

Fib _fib(std::string_view wd) {
  if (le16(wd, 0) != WORD_IDENT) throw Error("FormatError", "not a Word document");
  if (le16(wd, 2) < FIRST_WORD97_FIB)
    throw Error("FormatError", "Word document older than Word 97");
  Fib fib;
  const uint16_t flags = le16(wd, 0x0A);
  fib.table1 = flags & F_WHICH_TABLE;
  const size_t csw = le16(wd, 32);
  const size_t lw = 34 + csw * 2 + 2;  // the 32-bit counts
  const size_t cslw = le16(wd, lw - 2);
  for (size_t i = 0; i < 8; ++i) fib.ccp[i] = 3 + i < cslw ? le32(wd, lw + (3 + i) * 4) : 0;
  const size_t pairs_at = lw + cslw * 4 + 2;
  fib.npairs = le16(wd, pairs_at - 2);
  fib.pairs = span(wd, pairs_at, fib.npairs * 8);
  return fib;
}

// The bytes a FIB pair points at in the table stream; empty when the pair is absent.
std::string_view _table_part(const Fib& fib, size_t index, std::string_view table) {
  if (index >= fib.npairs) return {};
  const uint32_t fc = le32(fib.pairs, index * 8), lcb = le32(fib.pairs, index * 8 + 4);
  if (lcb == 0) return {};
  return span(table, fc, lcb);
}

struct Piece {
  uint32_t cp_lo, cp_hi;  // character positions [lo, hi)
  size_t fc;              // byte offset of the piece's first character in WordDocument
  bool compressed;        // one byte per character (Windows-1252), else UTF-16
};

// The piece table: the Pcdt inside the Clx, after any property blocks.
std::vector<Piece> _pieces(std::string_view clx) {
  size_t at = 0;
  while (at < clx.size() && clx[at] == 0x01) at += 3 + le16(clx, at + 1);
  if (le8(clx, at) != 0x02) throw Error("FormatError", "no piece table");
  const std::string_view plc = span(clx, at + 5, le32(clx, at + 1));
  if (plc.size() < 4) throw Error("FormatError", "empty piece table");
  const size_t n = (plc.size() - 4) / 12;
  std::vector<Piece> pieces;
  pieces.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t lo = le32(plc, i * 4), hi = le32(plc, (i + 1) * 4);
    if (hi < lo) throw Error("FormatError", "piece table out of order");
    const uint32_t fc = le32(plc, (n + 1) * 4 + i * 8 + 2);
    const bool compressed = fc & 0x40000000u;
    const size_t offset = fc & 0x3FFFFFFFu;
    pieces.push_back({lo, hi, compressed ? offset / 2 : offset, compressed});
  }
  return pieces;
}

// The value of one property in a list of property modifiers, or -1 when it is not there.
int _sprm_operand(std::string_view grpprl, uint16_t wanted) {
  for (size_t at = 0; at + 2 <= grpprl.size();) {
    const uint16_t sprm = le16(grpprl, at);
    at += 2;
    size_t len;
    switch (sprm >> 13) {
      case 0:
      case 1:
        len = 1;
        break;
      case 2:
      case 4:
      case 5:
        len = 2;
        break;
      case 3:
        len = 4;
        break;
      case 7:
        len = 3;
        break;
      default:
        if (at >= grpprl.size()) return -1;
        len = 1 + static_cast<uint8_t>(grpprl[at]);
    }
    if (sprm == wanted && at < grpprl.size()) return static_cast<uint8_t>(grpprl[at]);
    at += len;
  }
  return -1;
}

// Byte ranges of WordDocument whose characters are hidden, sorted and merged. A hidden flag of 1
// or 0x81 (the style's value inverted, styles not being hidden) hides; pages and runs that do
// not fit their page are passed over.
std::vector<std::pair<size_t, size_t>> _hidden(std::string_view wd, std::string_view plc) {
  std::vector<std::pair<size_t, size_t>> out;
  if (plc.size() < 4) return out;
  const size_t n = (plc.size() - 4) / 8;
  std::vector<bool> read(wd.size() / FKP_SIZE, false);  // each page once, however often named
  for (size_t i = 0; i < n; ++i) {
    const size_t pn = le32(plc, (n + 1) * 4 + i * 4) & 0x3FFFFF;
    if (pn >= read.size() || read[pn]) continue;
    read[pn] = true;
    const std::string_view fkp = wd.substr(pn * FKP_SIZE, FKP_SIZE);
    const size_t crun = static_cast<uint8_t>(fkp[FKP_SIZE - 1]);
    if ((crun + 1) * 4 + crun > FKP_SIZE - 1) continue;
    for (size_t r = 0; r < crun; ++r) {
      const size_t word = static_cast<uint8_t>(fkp[(crun + 1) * 4 + r]);
      if (word == 0) continue;  // default properties
      const size_t cb_at = word * 2;
      if (cb_at >= FKP_SIZE - 1) continue;
      const size_t cb = static_cast<uint8_t>(fkp[cb_at]);
      if (cb_at + 1 + cb > FKP_SIZE) continue;
      const int vanish = _sprm_operand(fkp.substr(cb_at + 1, cb), SPRM_C_F_VANISH);
      if (vanish != 1 && vanish != 0x81) continue;
      const size_t lo = le32(fkp, r * 4), hi = le32(fkp, (r + 1) * 4);
      if (lo < hi) out.emplace_back(lo, hi);
    }
  }
  std::sort(out.begin(), out.end());
  std::vector<std::pair<size_t, size_t>> merged;
  for (const auto& r : out) {
    if (!merged.empty() && r.first <= merged.back().second)
      merged.back().second = std::max(merged.back().second, r.second);
    else
      merged.push_back(r);
  }
  return merged;
}

bool _in(const std::vector<std::pair<size_t, size_t>>& ranges, size_t pos) {
  auto it = std::upper_bound(ranges.begin(), ranges.end(), std::make_pair(pos, SIZE_MAX));
  return it != ranges.begin() && pos < std::prev(it)->second;
}

// Turns the characters of the stories into text as Word shows it: fields show their result, not
// their instructions (nested fields alike); control characters become line breaks or vanish.
// It stops taking characters once it has kept `max_chars` or looked at `max_seen`: a real document
// stores each character once, so pieces that claim the same bytes over and over end there.
class TextBuilder {
 public:
  TextBuilder(long long max_chars, long long max_seen) : left_(max_chars), unseen_(max_seen) {}

  bool full() const { return left_ <= 0 || unseen_ <= 0; }

  void add(char16_t c, bool hidden) {
    --unseen_;
    switch (c) {
      case 0x13:  // field start: its instructions follow
        if (fields_.size() < MAX_FIELD_DEPTH) {
          fields_.push_back(true);
          ++in_code_;
        } else {
          ++overflow_;
        }
        return;
      case 0x14:  // separator: the field's result follows
        if (overflow_ == 0 && !fields_.empty() && fields_.back()) {
          fields_.back() = false;
          --in_code_;
        }
        return;
      case 0x15:  // field end
        if (overflow_ > 0) {
          --overflow_;
        } else if (!fields_.empty()) {
          if (fields_.back()) --in_code_;
          fields_.pop_back();
        }
        return;
    }
    if (hidden || in_code_ > 0 || overflow_ > 0) return;
    switch (c) {
      case 0x0D:
      case 0x0B:
      case 0x0C:
      case 0x0E:
      case 0x07:
        _put(u'\n');
        return;
      case 0x09:
        _put(u'\t');
        return;
      case 0x1E:
        _put(u'-');
        return;  // non-breaking hyphen
    }
    if (c < 0x20) return;  // optional hyphens, anchors of pictures, notes and comments
    _put(c);
  }

  std::string text() const { return utf16_to_utf8(out_, false); }

 private:
  void _put(char16_t c) {
    out_ += static_cast<char>(c & 0xFF);
    out_ += static_cast<char>(c >> 8);
    --left_;
  }

  long long left_;
  long long unseen_;
  std::string out_;           // UTF-16 little-endian
  std::vector<bool> fields_;  // open fields, innermost last: true while in its instructions
  int in_code_ = 0;           // open fields still in their instructions
  size_t overflow_ = 0;       // fields nested deeper than MAX_FIELD_DEPTH
};

// Feeds the characters at positions [lo, hi) to the builder, piece by piece. A piece that runs
// past the end of WordDocument gives the characters that are there.
void _story(uint32_t lo, uint32_t hi, const std::vector<Piece>& pieces, std::string_view wd,
            const std::vector<std::pair<size_t, size_t>>& hidden, TextBuilder& out) {
  for (const Piece& p : pieces) {
    const uint32_t a = std::max(lo, p.cp_lo), b = std::min(hi, p.cp_hi);
    for (uint32_t cp = a; cp < b && !out.full(); ++cp) {
      const size_t step = p.compressed ? 1 : 2;
      const size_t pos = p.fc + static_cast<size_t>(cp - p.cp_lo) * step;
      if (pos >= wd.size() || wd.size() - pos < step) break;
      const char16_t c = p.compressed ? static_cast<char16_t>(cp1252_char(wd[pos]))
                                      : static_cast<char16_t>(le16(wd, pos));
      out.add(c, _in(hidden, pos));
    }
  }
}

}  // namespace

Doc _word97_doc(const CompoundFile& file) {
  const auto wd = file.read("WordDocument", MAX_TEXT);
  if (!wd) throw Error("FormatError", "no WordDocument stream");
  const uint16_t flags = le16(*wd, 0x0A);
  if (le16(*wd, 0) == WORD_IDENT && (flags & (F_ENCRYPTED | F_OBFUSCATED))) return _encrypted_doc();
  const Fib fib = _fib(*wd);
  const auto table = file.read(fib.table1 ? "1Table" : "0Table", MAX_TEXT);
  if (!table) throw Error("FormatError", "no table stream");
  const std::vector<Piece> pieces = _pieces(_table_part(fib, FC_CLX, *table));
  const auto hidden = _hidden(*wd, _table_part(fib, FC_PLCF_BTE_CHPX, *table));

  // Stories in character-position order; headers, macros, comments and header text boxes are
  // passed over.
  enum { MAIN, FOOTNOTES, HEADERS, MACROS, COMMENTS, ENDNOTES, TEXTBOXES, HEADER_TEXTBOXES };
  const bool shown[8] = {true, true, false, false, false, true, true, false};
  TextBuilder out(MAX_TEXT, static_cast<long long>(wd->size()) + 16);
  uint64_t cp = 0;
  for (int s = MAIN; s <= HEADER_TEXTBOXES && !out.full(); ++s) {
    const uint64_t end = cp + fib.ccp[s];
    if (end > UINT32_MAX) break;
    if (shown[s]) {
      _story(static_cast<uint32_t>(cp), static_cast<uint32_t>(end), pieces, *wd, hidden, out);
      out.add(u'\r', false);  // a story never runs into the next one's first line
    }
    cp = end;
  }
  return _paragraph_doc(out.text());
}

Doc _encrypted_doc() {
  Doc doc{.kind = "flow"};
  doc.notice = ENCRYPTED_NOTICE;
  return doc;
}

}  // namespace qlm
