// PowerPoint (PPTX, PPTM, PPSX, POTX) reader: one block per slide of the slide list, holding the
// slide's own paragraphs and its speaker notes. Layouts and masters are not read.
#include "extract/pptx.h"

#include <unicode/uchar.h>

#include "extract/extract.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "util/html_entities.h"
#include "util/utf8.h"

namespace qlm {

std::vector<std::string> _ppt_paras(const xmlNode* root) {
  std::vector<std::string> out;
  each_el(root, NS_A, "p", [&](xmlNode* p) {
    std::string text;
    walk_elements(p, [&](xmlNode* el) {
      if (is_el(el, NS_A, "t"))
        text += own_text(el);
      else if (is_el(el, NS_A, "br"))
        text += '\n';
      return true;
    });
    if (!is_blank(text)) out.push_back(std::move(text));
  });
  return out;
}

namespace {

// The slide number printed on a notes page is a paragraph of decimal digits alone.
bool _digits_only(const std::string& s) {
  std::u32string cps = utf8_decode(s);
  if (cps.empty()) return false;
  for (char32_t c : cps)
    if (u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return false;
  return true;
}

std::vector<std::string> _notes(const Zip& zip, const std::string& slide) {
  std::vector<std::string> notes;
  for (const auto& [id, target] : _rels_list(zip, slide)) {
    if (target.find("notesSlide") == std::string::npos) continue;
    XmlDocPtr doc = _xml(zip, target);
    xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
    if (!root) continue;
    notes.clear();  // the last readable notes part wins
    for (auto& p : _ppt_paras(root))
      if (!_digits_only(p)) notes.push_back(std::move(p));
  }
  return notes;
}


}  // namespace

Block _slide_block(int number, const std::vector<std::string>& paras,
                   const std::vector<std::string>& notes) {
  std::string html =
      "<div class=\"slide\"><div class=\"slide-no\">Slide " + std::to_string(number) + "</div>";
  for (size_t i = 0; i < paras.size(); ++i)
    html += i == 0 ? "<h3>" + esc(paras[i]) + "</h3>" : "<p>" + esc(paras[i]) + "</p>";
  if (!notes.empty()) {
    html += "<div class=\"notes\"><b>Notes:</b> ";
    for (size_t i = 0; i < notes.size(); ++i) html += (i ? "<br>" : "") + esc(notes[i]);
    html += "</div>";
  }
  html += "</div>";
  std::string text;
  bool first = true;
  for (const auto* lines : {&paras, &notes})
    for (const auto& line : *lines) {
      text += (first ? "" : "\n") + line;
      first = false;
    }
  return {std::move(text), std::move(html)};
}

Doc ext_pptx(const fs::path& path) {
  Zip zip(path);
  Doc doc;
  doc.kind = "flow";
  XmlDocPtr pres = _xml(zip, "ppt/presentation.xml");
  xmlNode* root = pres ? xmlDocGetRootElement(pres.get()) : nullptr;
  if (!root) return doc;
  auto rels = _rels(zip, "ppt/presentation.xml");
  std::vector<std::string> ids;
  each_el(root, NS_P, "sldId",
          [&](xmlNode* el) { ids.push_back(attr(el, "id", NS_R).value_or("")); });
  int number = 0;
  for (const auto& id : ids) {
    ++number;  // a slide that cannot be read still uses up its number
    auto it = rels.find(id);
    if (it == rels.end()) continue;
    XmlDocPtr slide = _xml(zip, it->second);
    xmlNode* slide_root = slide ? xmlDocGetRootElement(slide.get()) : nullptr;
    if (!slide_root) continue;
    doc.blocks.push_back(_slide_block(number, _ppt_paras(slide_root), _notes(zip, it->second)));
  }
  return doc;
}

}  // namespace qlm
