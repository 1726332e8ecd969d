// Spreadsheet readers: Office Open XML workbooks (XLSX, XLSM, XLTX), streamed sheet by sheet,
// and comma- or tab-separated tables. Both hand their sheets to the sheet block builder, which
// keeps the document's text within MAX_TEXT characters (text_budget.h).
//
// A workbook can multiply its text: every cell may name the same long shared string. So the
// reader counts the characters of the values it keeps in the shown columns and stops reading,
// in the middle of a sheet if need be, once they reach MAX_TEXT; the builder, which shows every
// kept value, reaches its limit within them. Values outside the shown columns are kept as
// empty markers. Memory and work thus stay near MAX_TEXT whatever the cells repeat.
#include <libxml/xmlreader.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <map>
#include <memory>

#include "extract/csv.h"
#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "extract/sheet_blocks.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "util/error.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {

namespace {

// A whole number written in decimal (blanks around it and a sign allowed), or nothing.
std::optional<long long> _whole(const std::string& s) {
  size_t i = 0, n = s.size();
  while (i < n && is_space(static_cast<unsigned char>(s[i]))) ++i;
  while (n > i && is_space(static_cast<unsigned char>(s[n - 1]))) --n;
  bool neg = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  if (i == n) return std::nullopt;
  long long v = 0;
  for (; i < n; ++i) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + (s[i] - '0');
  }
  return neg ? -v : v;
}

std::vector<std::string> _shared_strings(const Zip& zip) {
  std::vector<std::string> out;
  XmlDocPtr doc = _xml(zip, "xl/sharedStrings.xml");
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root) return out;
  for (xmlNode* si = root->children; si; si = si->next) {
    if (!is_el(si, NS_S, "si")) continue;
    std::string s;
    each_el(si, NS_S, "t", [&](xmlNode* t) { s += own_text(t); });
    out.push_back(std::move(s));
  }
  return out;
}

// One cell being read: what its value is made of, gathered as the stream passes by.
struct OpenCell {
  int depth = 0;
  std::string t;                 // attribute t
  std::optional<std::string> r;  // attribute r
  bool has_v = false;            // the first direct child v has been seen
  int v_depth = -1;              // depth of that v while it is open
  std::string v_text;
  std::vector<int> t_depths;  // t elements open inside an inline-string cell
  std::string inline_text;
};

std::string _cell_value(const OpenCell& c, const std::vector<std::string>& shared) {
  if (c.t == "s" && c.has_v) {
    auto i = _whole(c.v_text);
    if (!i || *i < 0 || *i >= static_cast<long long>(shared.size())) return "";
    return shared[*i];
  }
  if (c.t == "inlineStr") return c.inline_text;
  if (c.t == "b" && c.has_v) return c.v_text == "1" ? "TRUE" : "FALSE";
  return _stored_number(c.v_text);
}

// Column index under which a cell is kept. Columns past the shown ones are folded into one key:
// the builder shows none of them, and a row full of them must not grow without bound.
// Columns before the first (references without letters) fold into -1.
int _cell_column(const OpenCell& c) {
  int col = c.r ? _col_index(*c.r) : 0;
  if (col >= MAX_COLS) return MAX_COLS;
  return col < 0 ? -1 : col;
}

struct Stream {
  std::unique_ptr<ZipMember> member;
  std::exception_ptr failure;
  std::string message;
};

int _stream_read(void* ctx, char* buf, int len) {
  auto* s = static_cast<Stream*>(ctx);
  try {
    return static_cast<int>(s->member->read(buf, static_cast<size_t>(len)));
  } catch (...) {
    s->failure = std::current_exception();
    return -1;
  }
}

int _stream_close(void*) { return 0; }

void _stream_error(void* ctx, xmlErrorPtr err) {
  auto* s = static_cast<Stream*>(ctx);
  if (s->message.empty() && err && err->message) {
    s->message = err->message;
    while (!s->message.empty() && s->message.back() == '\n') s->message.pop_back();
    s->message += " (line " + std::to_string(err->line) + ")";
  }
}

struct ReaderFree {
  void operator()(xmlTextReader* r) const { xmlFreeTextReader(r); }
};

bool _is(xmlTextReader* r, const char* local) {
  const char* uri = reinterpret_cast<const char*>(xmlTextReaderConstNamespaceUri(r));
  const char* name = reinterpret_cast<const char*>(xmlTextReaderConstLocalName(r));
  return uri && name && std::strcmp(uri, NS_S) == 0 && std::strcmp(name, local) == 0;
}

std::optional<std::string> _attr(xmlTextReader* r, const char* name) {
  xmlChar* a = xmlTextReaderGetAttribute(r, BAD_CAST name);
  if (!a) return std::nullopt;
  std::string v = reinterpret_cast<const char*>(a);
  xmlFree(a);
  return v;
}

// One row being read: its `r` attribute and the cells seen so far.
struct OpenRow {
  int depth;
  std::optional<std::string> r;
  std::map<int, std::string> cells;
};

// Reads the rows of one sheet member as a stream of parser events: nothing of the member is kept
// but the values, and reading stops once MAX_ROWS rows are held or once `held` (the characters of
// the shown values kept so far in the workbook, which this reader raises) reaches MAX_TEXT; the
// rows still open then are closed with the cells they have.
class SheetReader {
 public:
  SheetReader(const std::vector<std::string>& shared, long long& held)
      : shared_(shared), held_(held) {}

  std::vector<SheetRow> read(const Zip& zip, const std::string& member) {
    Stream s;
    s.member = std::make_unique<ZipMember>(zip, member, MAX_MEMBER_BYTES);
    std::unique_ptr<xmlTextReader, ReaderFree> r(xmlReaderForIO(
        _stream_read, _stream_close, &s, member.c_str(), nullptr, xml_parse_options()));
    if (!r) throw Error("MemoryError", "cannot start the XML reader");
    xmlTextReaderSetStructuredErrorHandler(r.get(), _stream_error, &s);
    int ret = 1;
    while (rows_.size() < static_cast<size_t>(MAX_ROWS) && held_ < MAX_TEXT &&
           (ret = xmlTextReaderRead(r.get())) == 1)
      _event(r.get());
    if (s.failure) std::rethrow_exception(s.failure);
    while (held_ >= MAX_TEXT && !open_.empty() && rows_.size() < static_cast<size_t>(MAX_ROWS))
      _close_row();
    if (rows_.size() < static_cast<size_t>(MAX_ROWS) && ret < 0)
      throw Error("ParseError", "Malformed sheet '" + member +
                                    "': " + (s.message.empty() ? "not well-formed" : s.message));
    return std::move(rows_);
  }

 private:
  void _event(xmlTextReader* r) {
    int type = xmlTextReaderNodeType(r);
    int depth = xmlTextReaderDepth(r);
    if (type == XML_READER_TYPE_ELEMENT) {
      bool empty = xmlTextReaderIsEmptyElement(r) == 1;
      if (cell_) {
        _cell_element(r, depth, empty);
      } else if (_is(r, "row")) {
        open_.push_back({depth, _attr(r, "r"), {}});
        if (empty) _close_row();
      } else if (!open_.empty() && depth == open_.back().depth + 1 && _is(r, "c")) {
        cell_.emplace();
        cell_->depth = depth;
        cell_->t = _attr(r, "t").value_or("");
        cell_->r = _attr(r, "r");
        if (empty) _close_cell();
      }
    } else if (type == XML_READER_TYPE_TEXT || type == XML_READER_TYPE_CDATA ||
               type == XML_READER_TYPE_WHITESPACE ||
               type == XML_READER_TYPE_SIGNIFICANT_WHITESPACE) {
      if (!cell_) return;
      const char* text = reinterpret_cast<const char*>(xmlTextReaderConstValue(r));
      if (!text) return;
      if (cell_->v_depth == depth - 1) cell_->v_text += text;
      if (!cell_->t_depths.empty() && cell_->t_depths.back() == depth - 1)
        cell_->inline_text += text;
    } else if (type == XML_READER_TYPE_END_ELEMENT) {
      if (cell_) {
        if (depth == cell_->depth)
          _close_cell();
        else if (depth == cell_->v_depth)
          cell_->v_depth = -1;
        else if (!cell_->t_depths.empty() && cell_->t_depths.back() == depth)
          cell_->t_depths.pop_back();
      } else if (!open_.empty() && depth == open_.back().depth && _is(r, "row")) {
        _close_row();
      }
    }
  }

  void _cell_element(xmlTextReader* r, int depth, bool empty) {
    if (depth == cell_->depth + 1 && !cell_->has_v && _is(r, "v")) {
      cell_->has_v = true;
      if (!empty) cell_->v_depth = depth;
    } else if (cell_->t == "inlineStr" && !empty && _is(r, "t")) {
      cell_->t_depths.push_back(depth);
    }
  }

  void _close_cell() {
    std::string value = _cell_value(*cell_, shared_);
    const int col = _cell_column(*cell_);
    cell_.reset();
    if (value.empty()) return;
    std::string& kept = open_.back().cells[col];
    if (col < 0 || col >= MAX_COLS) return;  // never shown: only its presence counts
    held_ += static_cast<long long>(utf8_length(value)) - static_cast<long long>(utf8_length(kept));
    kept = std::move(value);
  }

  void _close_row() {
    OpenRow o = std::move(open_.back());
    open_.pop_back();
    long long num = static_cast<long long>(rows_.size()) + 1;
    if (o.r) {
      auto n = _whole(*o.r);
      if (!n) throw Error("ValueError", "Row number is not a whole number: '" + *o.r + "'");
      num = *n;
    }
    rows_.push_back({num, std::move(o.cells)});
  }

  const std::vector<std::string>& shared_;
  long long& held_;
  std::vector<SheetRow> rows_;
  std::vector<OpenRow> open_;  // rows whose end tag is still ahead (nested rows are tolerated)
  std::optional<OpenCell> cell_;
};

}  // namespace

Doc ext_xlsx(const fs::path& path) {
  Zip zip(path);
  std::vector<std::string> shared = _shared_strings(zip);
  Doc doc;
  doc.kind = "flow";
  XmlDocPtr wb = _xml(zip, "xl/workbook.xml");
  xmlNode* root = wb ? xmlDocGetRootElement(wb.get()) : nullptr;
  if (!root) return doc;
  auto rels = _rels(zip, "xl/workbook.xml");
  std::vector<Sheet> sheets;
  std::vector<xmlNode*> entries;
  each_el(root, NS_S, "sheet", [&](xmlNode* el) { entries.push_back(el); });
  long long held = 0;
  for (xmlNode* el : entries) {
    if (held >= MAX_TEXT) break;  // the sheets read so far already fill the document
    auto id = attr(el, "id", NS_R);
    auto it = id ? rels.find(*id) : rels.end();
    if (it == rels.end() || !zip.has(it->second)) continue;
    sheets.push_back(
        {attr(el, "name").value_or("Sheet"), SheetReader(shared, held).read(zip, it->second)});
  }
  TextBudget budget;
  doc.blocks = _sheet_blocks(sheets, budget);
  return doc;
}

Doc ext_csv(const fs::path& path, const fs::path& name) {
  const fs::path& named = name.empty() ? path : name;
  std::string text = read_text(path);
  // The dialect is guessed from the first 8192 characters.
  size_t cut = 0;
  for (size_t chars = 0; cut < text.size() && chars < 8192; ++chars) {
    ++cut;
    while (cut < text.size() && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) ++cut;
  }
  std::optional<CsvDialect> dialect =
      csv_guess(std::string_view(text).substr(0, cut), cut == text.size());
  if (!dialect) {
    std::string tail =
        text_of(named).substr(text_of(named).size() - std::min<size_t>(4, text_of(named).size()));
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    dialect = CsvDialect{tail == ".tsv" ? '\t' : ','};
  }
  Sheet sheet{text_of(named.filename()), {}};
  CsvReader reader(text, *dialect);
  std::vector<std::string> fields;
  for (long long num = 1; num <= MAX_ROWS && reader.next(fields, MAX_COLS); ++num) {
    SheetRow row{num, {}};
    for (size_t i = 0; i < fields.size(); ++i)
      if (!fields[i].empty()) row.cells.emplace(static_cast<int>(i), std::move(fields[i]));
    sheet.rows.push_back(std::move(row));
  }
  Doc doc;
  doc.kind = "flow";
  TextBudget budget;
  doc.blocks = _sheet_blocks({sheet}, budget);
  return doc;
}

}  // namespace qlm
