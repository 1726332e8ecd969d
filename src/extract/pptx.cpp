// PowerPoint (PPTX, PPTM, PPSX, POTX) reader: one block per slide of the slide list, holding the
// slide's own paragraphs and its speaker notes. Layouts and masters are not read.
//
// The slide list may name one slide part many times, and a slide may name one notes part many
// times: each part is parsed once per document. Blocks go through the document's text budget and
// no slide is read once it is spent (text_budget.h); of content stored twice as alternatives one
// branch is read (alternate_content.h).
#include "extract/pptx.h"

#include <unicode/uchar.h>

#include <map>
#include <optional>

#include "extract/alternate_content.h"
#include "extract/doc.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "extract/text_budget.h"
#include "extract/xml_nodes.h"
#include "extract/zip.h"
#include "util/html_entities.h"
#include "util/utf8.h"

namespace qlm {

std::vector<std::string> _ppt_paras(const xmlNode* root, long long max_chars) {
  std::vector<std::string> out;
  long long chars = 0;
  each_el(root, NS_A, "p", [&](xmlNode* p) {
    if (chars >= max_chars) return;
    std::string text;
    walk_elements(p, [&](xmlNode* el) {
      if (is_el(el, NS_A, "t"))
        text += own_text(el);
      else if (is_el(el, NS_A, "br"))
        text += '\n';
      return true;
    });
    if (is_blank(text)) return;
    chars += static_cast<long long>(utf8_length(text)) + 1;
    out.push_back(std::move(text));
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

// The notes of a slide: those of the last readable notes part its relationships name.
std::vector<std::string> _notes(const Zip& zip, const std::string& slide, long long max_chars) {
  std::map<std::string, std::optional<std::vector<std::string>>> parsed;  // nothing: unreadable
  std::vector<std::string> notes;
  for (const auto& [id, target] : _rels_list(zip, slide)) {
    if (target.find("notesSlide") == std::string::npos) continue;
    auto [it, fresh] = parsed.try_emplace(target);
    if (fresh) {
      XmlDocPtr doc = _ooxml(zip, target);
      xmlNode* root = doc ? xmlDocGetRootElement(doc.get()) : nullptr;
      if (!root) continue;
      it->second.emplace();
      for (auto& p : _ppt_paras(root, max_chars))
        if (!_digits_only(p)) it->second->push_back(std::move(p));
    }
    if (it->second) notes = *it->second;
  }
  return notes;
}

// What a slide part gives: its paragraphs and its notes.
struct SlideText {
  std::vector<std::string> paras, notes;
};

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
  TextBudget budget;
  std::map<std::string, std::optional<SlideText>> parsed;  // by part; nothing: unreadable
  int number = 0;
  for (const auto& id : ids) {
    if (budget.spent()) break;
    ++number;  // a slide that cannot be read still uses up its number
    auto it = rels.find(id);
    if (it == rels.end()) continue;
    auto [slide, fresh] = parsed.try_emplace(it->second);
    if (fresh) {
      XmlDocPtr part = _ooxml(zip, it->second);
      xmlNode* slide_root = part ? xmlDocGetRootElement(part.get()) : nullptr;
      if (!slide_root) continue;
      std::vector<std::string> paras = _ppt_paras(slide_root, budget.left());
      slide->second = SlideText{std::move(paras), _notes(zip, it->second, budget.left())};
    }
    if (!slide->second) continue;
    budget.add(doc.blocks, _slide_block(number, slide->second->paras, slide->second->notes));
  }
  return doc;
}

}  // namespace qlm
