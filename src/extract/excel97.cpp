// Excel 97 workbooks (BIFF8): the Workbook stream is a sequence of records. The workbook globals
// come first (the sheet list, the shared string table, the password record of an encrypted
// file); each worksheet is a substream of its own, found at the offset its sheet record gives.
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"
#include "extract/le_bytes.h"
#include "extract/legacy_office.h"
#include "extract/limits.h"
#include "extract/sheet_blocks.h"
#include "util/error.h"
#include "util/utf8.h"

namespace qlm {
namespace {

enum : uint16_t {
  R_FORMULA = 0x0006,
  R_EOF = 0x000A,
  R_FILEPASS = 0x002F,
  R_CONTINUE = 0x003C,
  R_BOUNDSHEET = 0x0085,
  R_MULRK = 0x00BD,
  R_RSTRING = 0x00D6,
  R_SST = 0x00FC,
  R_LABELSST = 0x00FD,
  R_NUMBER = 0x0203,
  R_LABEL = 0x0204,
  R_BOOLERR = 0x0205,
  R_STRING = 0x0207,
  R_RK = 0x027E,
  R_BOF = 0x0809,
};
constexpr uint16_t BIFF8 = 0x0600;
constexpr uint16_t BOF_GLOBALS = 0x0005;
constexpr uint16_t BOF_WORKSHEET = 0x0010;

struct Record {
  uint16_t type = 0;
  std::string_view data;
};

// Walks the records of a stream from an offset; a record cut off by the end of the stream ends
// the walk.
class Records {
 public:
  Records(std::string_view stream, size_t at) : s_(stream), at_(at) {}

  std::optional<Record> next() {
    if (at_ > s_.size() || s_.size() - at_ < 4) return std::nullopt;
    const uint16_t type = le16(s_, at_), len = le16(s_, at_ + 2);
    if (s_.size() - at_ - 4 < len) return std::nullopt;
    Record r{type, s_.substr(at_ + 4, len)};
    at_ += 4 + len;
    return r;
  }

  // The next record when it is a CONTINUE, consumed; nothing otherwise.
  std::optional<std::string_view> continuation() {
    if (at_ > s_.size() || s_.size() - at_ < 4 || le16(s_, at_) != R_CONTINUE) return std::nullopt;
    auto r = next();
    if (!r) return std::nullopt;
    return r->data;
  }

 private:
  std::string_view s_;
  size_t at_;
};

// Reads across a record and its CONTINUE records as one sequence of bytes, except where a
// string's characters cross into a CONTINUE: there the CONTINUE opens with a fresh flags byte
// saying whether the rest is 8-bit or UTF-16.
class Segments {
 public:
  explicit Segments(std::vector<std::string_view> parts) : parts_(std::move(parts)) {}

  bool done() {
    _skip_empty();
    return i_ >= parts_.size();
  }

  uint8_t u8() {
    _skip_empty();
    if (i_ >= parts_.size()) throw Error("FormatError", "string table cut short");
    return static_cast<uint8_t>(parts_[i_][at_++]);
  }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16()) | static_cast<uint32_t>(u16()) << 16; }

  void skip(uint64_t n) {
    while (n > 0) {
      _skip_empty();
      if (i_ >= parts_.size()) throw Error("FormatError", "string table cut short");
      const uint64_t take = std::min<uint64_t>(n, parts_[i_].size() - at_);
      at_ += take;
      n -= take;
    }
  }

  // An XLUnicodeRichExtendedString (the shared strings' form) as UTF-8.
  std::string rich_string() {
    const uint16_t cch = u16();
    const uint8_t flags = u8();
    const uint16_t runs = flags & 0x08 ? u16() : 0;
    const uint32_t ext = flags & 0x04 ? u32() : 0;
    std::string text = _chars(cch, flags & 0x01);
    skip(uint64_t{runs} * 4 + ext);
    return text;
  }

  // An XLUnicodeString (a cch of 16 bits, flags, characters) as UTF-8.
  std::string plain_string() {
    const uint16_t cch = u16();
    return _chars(cch, u8() & 0x01);
  }

 private:
  void _skip_empty() {
    while (i_ < parts_.size() && at_ >= parts_[i_].size()) {
      ++i_;
      at_ = 0;
      fresh_ = true;
    }
  }

  std::string _chars(size_t cch, bool wide) {
    std::string out;
    fresh_ = false;
    while (cch > 0) {
      _skip_empty();
      if (i_ >= parts_.size()) break;  // cut short: the characters that are there
      if (fresh_) {
        fresh_ = false;
        wide = u8() & 0x01;
        continue;
      }
      const size_t width = wide ? 2 : 1;
      const size_t n = std::min(cch, (parts_[i_].size() - at_) / width);
      if (n == 0) break;  // half a character before the next record
      const std::string_view bytes = parts_[i_].substr(at_, n * width);
      out += wide ? utf16_to_utf8(bytes, false) : latin1_to_utf8(bytes);
      at_ += n * width;
      cch -= n;
    }
    return out;
  }

  std::vector<std::string_view> parts_;
  size_t i_ = 0, at_ = 0;
  bool fresh_ = false;  // at the start of a CONTINUE
};

// A value as the workbook would store it in its XML form: the shortest decimal that reads back
// as the same number, long fractions shortened as for every workbook.
std::string _number(double v) {
  if (!std::isfinite(v)) return "#NUM!";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  std::string text(buf, ec == std::errc() ? end : buf);
  return _stored_number(text);
}

double _rk(uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<int32_t>(rk) >> 2);
  } else {
    const uint64_t bits = static_cast<uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return rk & 0x01 ? v / 100 : v;
}

std::string _error(uint8_t code) {
  switch (code) {
    case 0x00:
      return "#NULL!";
    case 0x07:
      return "#DIV/0!";
    case 0x0F:
      return "#VALUE!";
    case 0x17:
      return "#REF!";
    case 0x1D:
      return "#NAME?";
    case 0x24:
      return "#NUM!";
    case 0x2A:
      return "#N/A";
  }
  return "#ERROR!";
}

// The cells of one sheet as they are read. Holds at most MAX_ROWS rows (cells of further rows
// are dropped) and stops taking values once the workbook's kept text reaches MAX_TEXT.
class SheetCells {
 public:
  explicit SheetCells(long long& kept) : kept_(kept) {}

  bool full() const { return kept_ >= MAX_TEXT; }

  void put(uint16_t row, uint16_t col, std::string value) {
    if (value.empty() || full()) return;
    auto it = rows_.find(row);
    if (it == rows_.end()) {
      if (rows_.size() >= static_cast<size_t>(MAX_ROWS)) return;
      it = rows_.emplace(row, SheetRow{.num = row + 1LL, .cells = {}}).first;
    }
    if (col >= MAX_COLS) {
      it->second.cells[MAX_COLS] = "";  // not shown, but it widens the grid
      return;
    }
    kept_ += static_cast<long long>(value.size());
    it->second.cells[col] = std::move(value);
  }

  std::vector<SheetRow> rows() && {
    std::vector<SheetRow> out;
    out.reserve(rows_.size());
    for (auto& [row, r] : rows_) out.push_back(std::move(r));
    return out;
  }

 private:
  long long& kept_;
  std::map<uint16_t, SheetRow> rows_;
};

struct Globals {
  bool encrypted = false;
  std::vector<std::pair<std::string, uint32_t>> sheets;  // name, offset of the sheet's BOF
  std::vector<std::string> shared;
};

std::vector<std::string> _shared_strings(Record sst, Records& records) {
  std::vector<std::string_view> parts{sst.data.substr(std::min<size_t>(8, sst.data.size()))};
  while (auto more = records.continuation()) parts.push_back(*more);
  const uint32_t unique = le32(sst.data, 4);
  Segments seg(std::move(parts));
  std::vector<std::string> out;
  long long kept = 0;
  // The count is a claim: the strings end where the records do. A table cut short (the stream
  // read up to MAX_TEXT bytes) keeps the strings before the cut.
  try {
    while (out.size() < unique && !seg.done() && kept < MAX_TEXT) {
      out.push_back(seg.rich_string());
      kept += static_cast<long long>(out.back().size());
    }
  } catch (const Error&) {
  }
  return out;
}

Globals _globals(std::string_view stream) {
  Records records(stream, 0);
  auto bof = records.next();
  if (!bof || bof->type != R_BOF || le16(bof->data, 0) != BIFF8 ||
      le16(bof->data, 2) != BOF_GLOBALS)
    throw Error("FormatError", "not an Excel 97 workbook");
  Globals g;
  while (auto r = records.next()) {
    if (r->type == R_EOF) break;
    if (r->type == R_FILEPASS) {
      g.encrypted = true;
      break;
    }
    if (r->type == R_BOUNDSHEET) {
      const uint32_t at = le32(r->data, 0);
      if (le8(r->data, 5) != 0) continue;  // charts, macro sheets and modules have no cells
      const uint8_t cch = le8(r->data, 6);
      const size_t width = le8(r->data, 7) & 0x01 ? 2 : 1;
      const std::string_view bytes = span(r->data, 8, cch * width);
      g.sheets.emplace_back(width == 2 ? utf16_to_utf8(bytes, false) : latin1_to_utf8(bytes), at);
    } else if (r->type == R_SST) {
      g.shared = _shared_strings(*r, records);
    }
  }
  return g;
}

// The cells of the worksheet whose BOF is at `at`; nothing when no worksheet starts there. Each
// record read counts against `steps`, shared by all sheets: sheet records that point into one
// another cannot make the reading go over the stream more than a few times.
std::optional<std::vector<SheetRow>> _sheet(std::string_view stream, uint32_t at,
                                            const std::vector<std::string>& shared, long long& kept,
                                            long long& steps) {
  Records records(stream, at);
  auto bof = records.next();
  if (!bof || bof->type != R_BOF || le16(bof->data, 2) != BOF_WORKSHEET) return std::nullopt;
  SheetCells cells(kept);
  int depth = 0;  // substreams inside the sheet (embedded charts)
  std::optional<std::pair<uint16_t, uint16_t>> pending;  // formula whose text result follows
  while (auto r = records.next()) {
    if (cells.full() || --steps < 0) break;
    if (r->type == R_BOF) {
      ++depth;
      continue;
    }
    if (r->type == R_EOF) {
      if (depth-- == 0) break;
      continue;
    }
    if (depth > 0) continue;
    const std::string_view d = r->data;
    switch (r->type) {
      case R_LABELSST: {
        const uint32_t i = le32(d, 6);
        if (i < shared.size()) cells.put(le16(d, 0), le16(d, 2), shared[i]);
        break;
      }
      case R_LABEL:
      case R_RSTRING: {
        Segments seg({d.substr(std::min<size_t>(6, d.size()))});
        cells.put(le16(d, 0), le16(d, 2), seg.plain_string());
        break;
      }
      case R_NUMBER: {
        double v;
        const uint64_t bits = le64(d, 6);
        std::memcpy(&v, &bits, sizeof v);
        cells.put(le16(d, 0), le16(d, 2), _number(v));
        break;
      }
      case R_RK:
        cells.put(le16(d, 0), le16(d, 2), _number(_rk(le32(d, 6))));
        break;
      case R_MULRK: {
        const uint16_t row = le16(d, 0), first = le16(d, 2);
        const size_t n = d.size() >= 6 ? (d.size() - 6) / 6 : 0;
        for (size_t k = 0; k < n; ++k)
          cells.put(row, static_cast<uint16_t>(first + k), _number(_rk(le32(d, 4 + k * 6 + 2))));
        break;
      }
      case R_BOOLERR: {
        const uint8_t value = le8(d, 6);
        cells.put(le16(d, 0), le16(d, 2), le8(d, 7) ? _error(value) : (value ? "TRUE" : "FALSE"));
        break;
      }
      case R_FORMULA: {
        const uint16_t row = le16(d, 0), col = le16(d, 2);
        pending.reset();
        if (le16(d, 12) != 0xFFFF) {
          double v;
          const uint64_t bits = le64(d, 6);
          std::memcpy(&v, &bits, sizeof v);
          cells.put(row, col, _number(v));
          break;
        }
        switch (le8(d, 6)) {
          case 0:
            pending.emplace(row, col);
            break;  // the text is in the STRING record
          case 1:
            cells.put(row, col, le8(d, 8) ? "TRUE" : "FALSE");
            break;
          case 2:
            cells.put(row, col, _error(le8(d, 8)));
            break;
        }
        break;
      }
      case R_STRING: {
        if (!pending) break;
        std::vector<std::string_view> parts{d};
        while (auto more = records.continuation()) parts.push_back(*more);
        Segments seg(std::move(parts));
        cells.put(pending->first, pending->second, seg.plain_string());
        pending.reset();
        break;
      }
    }
  }
  return std::move(cells).rows();
}

}  // namespace

Doc _excel97_doc(const CompoundFile& file) {
  const auto stream = file.read("Workbook", MAX_TEXT);
  if (!stream) throw Error("FormatError", "no Workbook stream");
  const Globals g = _globals(*stream);
  if (g.encrypted) return _encrypted_doc();
  std::vector<Sheet> sheets;
  long long kept = 0;
  // Every record is at least 4 bytes: one pass over the stream is at most size / 4 records.
  long long steps = static_cast<long long>(stream->size() / 4) * 2 + 1024;
  for (const auto& [name, at] : g.sheets) {
    if (kept >= MAX_TEXT || steps < 0) break;
    if (auto rows = _sheet(*stream, at, g.shared, kept, steps))
      sheets.push_back({name, std::move(*rows)});
  }
  TextBudget budget;
  return Doc{.kind = "flow", .blocks = _sheet_blocks(sheets, budget)};
}

}  // namespace qlm
