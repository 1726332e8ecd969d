// OpenDocument reader: text documents, spreadsheets, presentations and drawings, all read from
// the container's content.xml and handled by the kind of each child of the document body.
//
// Walks are iterative or bounded: libxml2 (without XML_PARSE_HUGE) refuses documents nested more
// than 256 elements deep, which bounds the recursion of _odt_walk through sections and indexes.
//
// Output is bounded by the document's text budget (text_budget.h): blocks go through it as they
// are made and nothing more is read once it is spent. Repeats that multiply text are bounded
// where they multiply: a repeated cell is entered at most MAX_CELL_COPIES times, the values a
// spreadsheet keeps in its shown columns stop being read once they reach MAX_TEXT characters
// (the sheet builder shows them all, so it reaches its limit within them), and a text table,
// whose cells also hold the text of tables nested in them, stops taking rows once its text
// passes what the budget has left.
#include <libxml/tree.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/pptx.h"
#include "extract/readers.h"
#include "extract/sheet_blocks.h"
#include "extract/text_budget.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "util/error.h"
#include "util/html_entities.h"
#include "util/utf8.h"

namespace qlm {
namespace {

constexpr const char* NS_O = "urn:oasis:names:tc:opendocument:xmlns:office:1.0";
constexpr const char* NS_T = "urn:oasis:names:tc:opendocument:xmlns:text:1.0";
constexpr const char* NS_TB = "urn:oasis:names:tc:opendocument:xmlns:table:1.0";
constexpr const char* NS_D = "urn:oasis:names:tc:opendocument:xmlns:drawing:1.0";

// Copies of one repeated cell value entered in a row.
constexpr long long MAX_CELL_COPIES = 50;

// Blanks that the `s` elements of one document may add together. Real documents use a handful
// per element; a damaged count such as c="2000000000" would otherwise exhaust memory. Once the
// budget is spent, further `s` elements add nothing.
constexpr long long MAX_SPACES = MAX_TEXT;

// The state of one document being read.
struct Reader {
  long long spaces_left = MAX_SPACES;
  TextBudget budget;          // the document's output
  std::vector<Block> blocks;  // what has gone through it
  long long held = 0;         // characters of the spreadsheet values kept in shown columns

  // Adds a block unless its text is blank.
  void keep(Block b) {
    if (!is_blank(b.text)) budget.add(blocks, std::move(b));
  }
};

long long _sat_add(long long a, long long b) {
  long long r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? LLONG_MAX : LLONG_MIN;
  return r;
}

// An attribute read as a whole number (blanks around it, an optional sign, digits with single
// underscores between them); `missing` when absent. Values beyond the range of long long
// saturate. Anything else throws ValueError.
long long _whole(const xmlNode* el, const char* ns, const char* name, long long missing) {
  auto v = attr(el, name, ns);
  if (!v) return missing;
  const std::string& s = *v;
  size_t i = 0, end = s.size();
  auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < end && blank(s[i])) ++i;
  while (end > i && blank(s[end - 1])) --end;
  bool neg = false;
  if (i < end && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long n = 0;
  bool digits = false, ok = i < end;
  for (; ok && i < end; ++i) {
    char c = s[i];
    if (c == '_' && digits && i + 1 < end && s[i + 1] >= '0' && s[i + 1] <= '9') continue;
    if (c < '0' || c > '9') {
      ok = false;
      break;
    }
    digits = true;
    int d = c - '0';
    n = n > (LLONG_MAX - d) / 10 ? LLONG_MAX : n * 10 + d;
  }
  if (!ok || !digits)
    throw Error("ValueError",
                std::string("Not a whole number in attribute ") + name + ": '" + s + "'");
  return neg ? -n : n;
}

// Text of an element in document order: character content kept as written (tails included),
// `s` as blanks, `tab` and `line-break` as characters, notes left out, any other element by
// the same rule. Iterative, so nesting depth costs no stack.
std::string _odf_text(const xmlNode* el, Reader& rd) {
  std::string out;
  const xmlNode* n = el->children;
  while (n) {
    bool enter = false;
    if (n->type == XML_TEXT_NODE || n->type == XML_CDATA_SECTION_NODE) {
      if (n->content) out += reinterpret_cast<const char*>(n->content);
    } else if (n->type == XML_ELEMENT_NODE) {
      if (is_el(n, NS_T, "s")) {
        long long c = std::min(_whole(n, NS_T, "c", 1), rd.spaces_left);
        if (c > 0) {
          out.append(static_cast<size_t>(c), ' ');
          rd.spaces_left -= c;
        }
      } else if (is_el(n, NS_T, "tab")) {
        out += '\t';
      } else if (is_el(n, NS_T, "line-break")) {
        out += '\n';
      } else if (!is_el(n, NS_T, "note")) {
        enter = true;
      }
    }
    if (enter && n->children) {
      n = n->children;
      continue;
    }
    while (n != el && !n->next) n = n->parent;
    n = n == el ? nullptr : n->next;
  }
  return out;
}

std::string _replace_all(const std::string& s, const std::string& from, const std::string& to) {
  std::string out;
  size_t at = 0;
  for (size_t hit; (hit = s.find(from, at)) != std::string::npos; at = hit + from.size())
    out.append(s, at, hit - at).append(to);
  return out.append(s, at);
}

Block _table_block(const xmlNode* table, Reader& rd) {
  std::vector<std::string> cells;
  std::string html = "<table class=\"grid\">";
  long long chars = 0;  // of the cells so far: the rows after the budget's remainder are not read
  each_el(table, NS_TB, "table-row", [&](xmlNode* row) {
    if (chars > rd.budget.left()) return;
    html += "<tr>";
    for (xmlNode* c = row->children; c; c = c->next) {
      if (!is_el(c, NS_TB, "table-cell")) continue;
      std::string text;
      bool first = true;
      each_el(c, NS_T, "p", [&](xmlNode* p) {
        if (!first) text += '\n';
        first = false;
        text += _odf_text(p, rd);
      });
      html += "<td>" + esc(text) + "</td>";
      chars += static_cast<long long>(utf8_length(text)) + 1;
      cells.push_back(std::move(text));
    }
    html += "</tr>";
  });
  std::string text;
  for (size_t i = 0; i < cells.size(); ++i) text += (i ? "\n" : "") + cells[i];
  return {std::move(text), html + "</table>"};
}

// Keeps the blocks of the element's children: headings, paragraphs, list paragraphs and tables;
// sections and index bodies are walked in place.
void _odt_walk(const xmlNode* el, Reader& rd) {
  for (const xmlNode* c = el->children; c && !rd.budget.spent(); c = c->next) {
    if (is_el(c, NS_T, "h")) {
      std::string t = _odf_text(c, rd);
      // Clamped to 1..6: a damaged negative level must still give a real heading element.
      long long level = std::clamp(_sat_add(_whole(c, NS_T, "outline-level", 1), 1), 1LL, 6LL);
      std::string tag = "h" + std::to_string(level);
      rd.keep({t, "<" + tag + ">" + esc(t) + "</" + tag + ">"});
    } else if (is_el(c, NS_T, "p")) {
      std::string t = _odf_text(c, rd);
      rd.keep({t, "<p>" + _replace_all(esc(t), "\n", "<br>") + "</p>"});
    } else if (is_el(c, NS_T, "list")) {
      each_el(c, NS_T, "p", [&](xmlNode* p) {
        if (rd.budget.spent()) return;
        std::string t = _odf_text(p, rd);
        rd.keep({t, "<p class=\"li\">\u2022 " + esc(t) + "</p>"});
      });
    } else if (is_el(c, NS_TB, "table")) {
      rd.keep(_table_block(c, rd));
    } else if (is_el(c, NS_T, "section") || is_el(c, NS_T, "index-body") ||
               is_el(c, NS_T, "table-of-content")) {
      _odt_walk(c, rd);
    }
  }
}

// The key under which a spreadsheet cell is kept: columns the builder does not show fold into one
// key on each side, as only their presence counts.
int _sheet_key(long long col) {
  if (col < 0) return -1;
  return col < MAX_COLS ? static_cast<int>(col) : MAX_COLS;
}

// One row of a spreadsheet table: the cell values, each repeated cell entered at most
// MAX_CELL_COPIES times while the column counter moves by the full repeat count. Once the values
// kept reach MAX_TEXT characters, no further cell is entered.
SheetRow _sheet_row(const xmlNode* row, Reader& rd) {
  SheetRow out;
  long long col = 0;
  for (const xmlNode* c = row->children; c && rd.held < MAX_TEXT; c = c->next) {
    if (!is_el(c, NS_TB, "table-cell") && !is_el(c, NS_TB, "covered-table-cell")) continue;
    const long long repeat = _whole(c, NS_TB, "number-columns-repeated", 1);
    std::string value;
    bool first = true;
    for (const xmlNode* p = c->children; p; p = p->next) {
      if (!is_el(p, NS_T, "p")) continue;
      if (!first) value += '\n';
      first = false;
      value += _odf_text(p, rd);
    }
    if (!value.empty()) {
      const long long chars = static_cast<long long>(utf8_length(value));
      for (long long k = 0; k < std::min(repeat, MAX_CELL_COPIES) && rd.held < MAX_TEXT; ++k) {
        // Columns beyond the range of int are far past the 200 the sheet shows.
        const long long at = _sat_add(col, k);
        if (at > INT_MAX || at < INT_MIN) break;
        const int key = _sheet_key(at);
        std::string& kept = out.cells[key];
        if (key < 0 || key >= MAX_COLS) continue;
        rd.held += chars - static_cast<long long>(utf8_length(kept));
        kept = value;
      }
    }
    col = _sat_add(col, repeat);
  }
  return out;
}

Sheet _sheet(const xmlNode* table, Reader& rd) {
  Sheet sheet{attr(table, "name", NS_TB).value_or("Sheet"), {}};
  long long counter = 0;
  walk_elements(table, [&](xmlNode* n) {
    // Stop reading rows.
    if (sheet.rows.size() >= static_cast<size_t>(MAX_ROWS) || rd.held >= MAX_TEXT) return false;
    if (!is_el(n, NS_TB, "table-row")) return true;
    const long long repeat = _whole(n, NS_TB, "number-rows-repeated", 1);
    SheetRow row = _sheet_row(n, rd);
    counter = _sat_add(counter, 1);
    if (!row.cells.empty()) {
      row.num = counter;
      sheet.rows.push_back(std::move(row));
    }
    // Repeated copies are shown once; the rows after them are numbered as if all were there.
    counter = _sat_add(counter, _sat_add(repeat, -1));
    return true;  // rows of tables nested in cells count too
  });
  return sheet;
}

void _pages(const xmlNode* body_child, Reader& rd) {
  long long number = 0;
  each_el(body_child, NS_D, "page", [&](xmlNode* page) {
    ++number;
    if (rd.budget.spent()) return;
    std::vector<std::string> paras;
    long long chars = 0;  // paragraphs past the budget's remainder are not read
    each_el(page, NS_T, "p", [&](xmlNode* p) {
      if (chars > rd.budget.left()) return;
      std::string t = _odf_text(p, rd);
      chars += static_cast<long long>(utf8_length(t)) + 1;
      if (!is_blank(t)) paras.push_back(std::move(t));
    });
    rd.keep(_slide_block(number, paras, {}));
  });
}

}  // namespace

Doc ext_odf(const fs::path& path) {
  Zip zip(path);
  Doc doc;
  doc.kind = "flow";
  XmlDocPtr content = _xml(zip, "content.xml");
  const xmlNode* root = content ? xmlDocGetRootElement(content.get()) : nullptr;
  const xmlNode* body = root ? child_el(root, NS_O, "body") : nullptr;
  if (!body) return doc;

  Reader rd;
  for (const xmlNode* c = body->children; c && !rd.budget.spent(); c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    const char* name = reinterpret_cast<const char*>(c->name);
    if (std::strcmp(name, "spreadsheet") == 0) {
      std::vector<Sheet> sheets;
      each_el(c, NS_TB, "table", [&](xmlNode* t) {
        if (rd.held < MAX_TEXT) sheets.push_back(_sheet(t, rd));
      });
      // Already counted by the builder.
      for (auto& b : _sheet_blocks(sheets, rd.budget))
        if (!is_blank(b.text)) rd.blocks.push_back(std::move(b));
    } else if (std::strcmp(name, "presentation") == 0 || std::strcmp(name, "drawing") == 0) {
      _pages(c, rd);
    } else {
      _odt_walk(c, rd);
    }
  }
  doc.blocks = std::move(rd.blocks);
  return doc;
}

}  // namespace qlm
