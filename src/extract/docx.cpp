// Word (DOCX, DOCM, DOTX) reader: body paragraphs and tables in reading order, then footnotes,
// endnotes and comments, each block with plain text and a small HTML fragment.
//
// Of content stored twice as alternatives (a text box as a drawing and as a VML shape) one branch
// is read (alternate_content.h). Blocks go through the document's text budget as they are made
// and no part is read once it is spent (text_budget.h); a notes part stops taking paragraphs once
// their text passes what the budget has left.
#include "extract/docx.h"
#include "extract/plain_text.h"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "extract/alternate_content.h"
#include "extract/text_budget.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "util/html_entities.h"
#include "util/utf8.h"

namespace qlm {

namespace {

std::string _lower(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

// A run property toggle (b, i) is on when present with val missing or other than "0"/"false".
bool _toggle(const xmlNode* rpr, const char* name) {
  const xmlNode* el = child_el(rpr, NS_W, name);
  if (!el) return false;
  auto val = attr(el, "val", NS_W);
  return !val || (*val != "0" && *val != "false");
}

// Heading level for styles such as "heading1", "Heading 2", "Überschrift3", "titre 4": the first
// digit after the name gives level digit + 1, at most 6. 0 when the style is no heading.
int _heading_level(const std::string& style) {
  static const std::u32string NAMES[] = {U"heading", U"überschrift", U"titre", U"rubrik"};
  std::u32string s = utf8_decode(style);
  for (const auto& name : NAMES) {
    if (s.compare(0, name.size(), name) != 0) continue;
    size_t i = name.size();
    while (i < s.size() && is_space(s[i])) ++i;
    if (i < s.size() && u_charType(static_cast<UChar32>(s[i])) == U_DECIMAL_DIGIT_NUMBER) {
      int d = u_charDigitValue(static_cast<UChar32>(s[i]));
      return std::min(d + 1, 6);
    }
  }
  return 0;
}

std::string _style(const xmlNode* p) {
  const xmlNode* ppr = child_el(p, NS_W, "pPr");
  const xmlNode* ps = ppr ? child_el(ppr, NS_W, "pStyle") : nullptr;
  auto val = ps ? attr(ps, "val", NS_W) : std::nullopt;
  return val ? _lower(*val) : "";
}

// Renders the events: text is formatted by the format in force when it is flushed.
std::string _inner_html(const std::vector<DocxEvent>& events) {
  std::string html, pending;
  bool bold = false, italic = false;
  auto flush = [&] {
    if (pending.empty()) return;
    std::string piece = esc(pending);
    if (italic) piece = "<i>" + piece + "</i>";
    if (bold) piece = "<b>" + piece + "</b>";
    html += piece;
    pending.clear();
  };
  for (const auto& e : events) {
    switch (e.kind) {
      case DocxEvent::RUN_START:
        flush();
        bold = italic = false;
        break;
      case DocxEvent::FORMAT:
        flush();
        bold = e.bold;
        italic = e.italic;
        break;
      case DocxEvent::TEXT:
        pending += e.value;
        break;
      case DocxEvent::BREAK:
        flush();
        html += "<br>";
        break;
      case DocxEvent::IMAGE:
        flush();
        html += "<img src=\"" + esc(e.value) + "\" loading=\"lazy\">";
        break;
    }
  }
  flush();
  return html.empty() ? "&nbsp;" : html;
}

}  // namespace

DocxRuns _docx_runs(const xmlNode* p, const RelMap& rels, const PartUrl& part_url) {
  DocxRuns out;
  walk_elements(p, [&](xmlNode* el) {
    if (is_el(el, NS_W, "t")) {
      std::string t = own_text(el);
      out.text += t;
      out.events.push_back({DocxEvent::TEXT, std::move(t)});
    } else if (is_el(el, NS_W, "tab")) {
      out.text += '\t';
      out.events.push_back({DocxEvent::TEXT, "\t"});
    } else if (is_el(el, NS_W, "br") || is_el(el, NS_W, "cr")) {
      out.text += '\n';
      out.events.push_back({DocxEvent::BREAK, ""});
    } else if (is_el(el, NS_W, "rPr")) {
      out.events.push_back({DocxEvent::FORMAT, "", _toggle(el, "b"), _toggle(el, "i")});
    } else if (is_el(el, NS_A, "blip")) {
      if (part_url) {
        auto id = attr(el, "embed", NS_R);
        auto it = id ? rels.find(*id) : rels.end();
        if (it != rels.end()) out.events.push_back({DocxEvent::IMAGE, part_url(it->second)});
      }
    } else if (is_el(el, NS_W, "r")) {
      out.events.push_back({DocxEvent::RUN_START, ""});
    }
    return true;
  });
  return out;
}

Block _docx_para(const xmlNode* p, const RelMap& rels, const PartUrl& part_url) {
  DocxRuns runs = _docx_runs(p, rels, part_url);
  std::string inner = _inner_html(runs.events);
  std::string style = _style(p);
  const xmlNode* ppr = child_el(p, NS_W, "pPr");
  std::string html;
  if (style == "title") {
    html = "<h1>" + inner + "</h1>";
  } else if (int level = _heading_level(style)) {
    std::string h = "h" + std::to_string(level);
    html = "<" + h + ">" + inner + "</" + h + ">";
  } else if ((ppr && child_el(ppr, NS_W, "numPr")) || style.find("list") != std::string::npos) {
    html = "<p class=\"li\">\u2022 " + inner + "</p>";
  } else {
    html = "<p>" + inner + "</p>";
  }
  return {std::move(runs.text), std::move(html)};
}

Block _docx_table(const xmlNode* tbl, const RelMap& rels, const PartUrl& part_url) {
  std::string text, html = "<table class=\"grid\">";
  bool first = true;
  each_el(tbl, NS_W, "tr", [&](xmlNode* tr) {
    html += "<tr>";
    for (const xmlNode* tc = tr->children; tc; tc = tc->next) {
      if (!is_el(tc, NS_W, "tc")) continue;
      std::string cell_text;
      html += "<td>";
      bool first_para = true;
      for (const xmlNode* p = tc->children; p; p = p->next) {
        if (!is_el(p, NS_W, "p")) continue;
        Block b = _docx_para(p, rels, part_url);
        if (!first_para) cell_text += ' ';
        first_para = false;
        cell_text += b.text;
        html += *b.html;
      }
      html += "</td>";
      if (!first) text += '\n';
      first = false;
      text += cell_text;
    }
    html += "</tr>";
  });
  html += "</table>";
  return {std::move(text), std::move(html)};
}

namespace {

const char* const MAIN_PART = "word/document.xml";

// The body's blocks. False when the main part is there but is not well-formed XML (cut short, or
// holding a character XML forbids): its text cannot be read.
bool _body_blocks(const Zip& zip, const PartUrl& part_url, TextBudget& budget,
                  std::vector<Block>& out) {
  RelMap rels = _rels(zip, MAIN_PART);
  XmlDocPtr doc = _ooxml(zip, MAIN_PART);
  if (!doc) return !zip.has(MAIN_PART);
  xmlNode* root = xmlDocGetRootElement(doc.get());
  xmlNode* body = root ? child_el(root, NS_W, "body") : nullptr;
  if (!body) return true;
  auto keep = [&](Block b) {
    if (!is_blank(b.text) || b.html->find("<img") != std::string::npos)
      budget.add(out, std::move(b));
  };
  for (xmlNode* el = body->children; el && !budget.spent(); el = el->next) {
    if (is_el(el, NS_W, "p")) {
      keep(_docx_para(el, rels, part_url));
    } else if (is_el(el, NS_W, "tbl")) {
      keep(_docx_table(el, rels, part_url));
    } else if (is_el(el, NS_W, "sdt")) {
      each_el(el, NS_W, "p", [&](xmlNode* p) {
        if (!budget.spent()) keep(_docx_para(p, rels, part_url));
      });
    }
  }
  return true;
}

// A notes part as a labelled section; nothing when the part is unreadable or holds no text.
void _notes_section(const Zip& zip, const std::string& member, const std::string& label,
                    TextBudget& budget, std::vector<Block>& out) {
  if (budget.spent()) return;
  XmlDocPtr doc = _ooxml(zip, member);
  xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
  if (!root) return;
  std::vector<Block> blocks;
  long long chars = 0;
  each_el(root, NS_W, "p", [&](xmlNode* p) {
    if (chars > budget.left()) return;
    Block b = _docx_para(p, {}, nullptr);
    chars += static_cast<long long>(utf8_length(b.text));
    if (!is_blank(b.text)) blocks.push_back(std::move(b));
  });
  if (blocks.empty()) return;
  budget.add(out, {"", "<h3 class=\"sect\">" + label + "</h3>"});
  for (auto& b : blocks)
    if (!budget.add(out, std::move(b))) break;
}

}  // namespace

const char* const DAMAGED_BODY =
    "Damaged document: its main part is not well-formed XML, so its text could not be read";

Doc ext_docx(const fs::path& path, const PartUrl& part_url) {
  Zip zip(path);
  Doc doc;
  doc.kind = "flow";
  TextBudget budget;
  if (!_body_blocks(zip, part_url, budget, doc.blocks)) doc.notice = DAMAGED_BODY;
  _notes_section(zip, "word/footnotes.xml", "Footnotes", budget, doc.blocks);
  _notes_section(zip, "word/endnotes.xml", "Endnotes", budget, doc.blocks);
  _notes_section(zip, "word/comments.xml", "Comments", budget, doc.blocks);
  return doc;
}

}  // namespace qlm
