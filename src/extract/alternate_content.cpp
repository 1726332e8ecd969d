#include "extract/alternate_content.h"

#include <cstring>
#include <sstream>

#include "extract/xml_nodes.h"

namespace qlm {

namespace {

// Namespaces whose content the readers take text from as they take it from the base markup.
constexpr const char* UNDERSTOOD[] = {
    "http://schemas.microsoft.com/office/word/2010/wordprocessingShape",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingGroup",
    "http://schemas.microsoft.com/office/word/2010/wordprocessingCanvas",
    "http://schemas.microsoft.com/office/drawing/2010/main",
    "http://schemas.microsoft.com/office/powerpoint/2010/main",
};

bool _understood(const char* uri) {
  for (const char* u : UNDERSTOOD)
    if (std::strcmp(u, uri) == 0) return true;
  return false;
}

// True when the Choice names at least one required prefix and every one of them is bound, where
// the Choice stands, to an understood namespace.
bool _can_take(xmlNode* choice) {
  auto requires_ = attr(choice, "Requires");
  if (!requires_) return false;
  std::istringstream prefixes(*requires_);
  bool any = false;
  for (std::string prefix; prefixes >> prefix;) {
    xmlNs* ns = xmlSearchNs(choice->doc, choice, BAD_CAST prefix.c_str());
    if (!ns || !ns->href || !_understood(reinterpret_cast<const char*>(ns->href))) return false;
    any = true;
  }
  return any;
}

void _reduce(xmlNode* alt) {
  xmlNode* keep = nullptr;
  xmlNode* fallback = nullptr;
  for (xmlNode* c = alt->children; c; c = c->next) {
    if (!keep && is_el(c, NS_MC, "Choice") && _can_take(c)) keep = c;
    if (!fallback && is_el(c, NS_MC, "Fallback")) fallback = c;
  }
  if (!keep) keep = fallback;
  for (xmlNode* c = alt->children; c;) {
    xmlNode* next = c->next;
    if (c != keep) {
      xmlUnlinkNode(c);
      xmlFreeNode(c);
    }
    c = next;
  }
}

}  // namespace

void keep_one_branch(xmlNode* root) {
  if (!root) return;
  // The walk reads an element's children only after the callback, so the branches removed here
  // are never visited.
  walk_elements(root, [](xmlNode* n) {
    if (is_el(n, NS_MC, "AlternateContent")) _reduce(n);
    return true;
  });
}

XmlDocPtr _ooxml(const Zip& zip, const std::string& member) {
  XmlDocPtr doc = _xml(zip, member);
  if (doc) keep_one_branch(xmlDocGetRootElement(doc.get()));
  return doc;
}

}  // namespace qlm
