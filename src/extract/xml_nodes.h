// Small helpers over libxml2 element trees for the ZIP-based readers: names matched by namespace
// URI and local name, attributes, document-order walks and character content.
//
// Walks descend into elements only. Entity-reference nodes (only possible through a document's own
// DTD, never in real office files) are neither entered nor expanded, so an entity defined in terms
// of other entities cannot multiply the work.
#pragma once
#include <libxml/tree.h>

#include <cstring>
#include <optional>
#include <string>

namespace qlm {

// Namespaces of Office Open XML (ECMA-376).
inline constexpr const char* NS_W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
inline constexpr const char* NS_A = "http://schemas.openxmlformats.org/drawingml/2006/main";
inline constexpr const char* NS_R =
    "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
inline constexpr const char* NS_PR = "http://schemas.openxmlformats.org/package/2006/relationships";
inline constexpr const char* NS_S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
inline constexpr const char* NS_P = "http://schemas.openxmlformats.org/presentationml/2006/main";

// True when `n` is an element named `local` in namespace `ns` (null `ns`: no namespace).
inline bool is_el(const xmlNode* n, const char* ns, const char* local) {
  if (!n || n->type != XML_ELEMENT_NODE) return false;
  if (std::strcmp(reinterpret_cast<const char*>(n->name), local) != 0) return false;
  const char* uri = n->ns ? reinterpret_cast<const char*>(n->ns->href) : nullptr;
  if (!ns) return uri == nullptr;
  return uri && std::strcmp(uri, ns) == 0;
}

// The attribute `local` in namespace `ns` (null: no namespace), or nothing.
inline std::optional<std::string> attr(const xmlNode* n, const char* local,
                                       const char* ns = nullptr) {
  for (const xmlAttr* a = n->properties; a; a = a->next) {
    if (std::strcmp(reinterpret_cast<const char*>(a->name), local) != 0) continue;
    const char* uri = a->ns ? reinterpret_cast<const char*>(a->ns->href) : nullptr;
    if (ns ? !(uri && std::strcmp(uri, ns) == 0) : uri != nullptr) continue;
    std::string v;
    for (const xmlNode* c = a->children; c; c = c->next)
      if (c->type == XML_TEXT_NODE && c->content) v += reinterpret_cast<const char*>(c->content);
    return v;
  }
  return std::nullopt;
}

// First direct child element with that name, or null.
inline xmlNode* child_el(const xmlNode* n, const char* ns, const char* local) {
  for (xmlNode* c = n->children; c; c = c->next)
    if (is_el(c, ns, local)) return c;
  return nullptr;
}

// The element's own character content: its direct text and CDATA children, concatenated.
inline std::string own_text(const xmlNode* n) {
  std::string s;
  for (const xmlNode* c = n->children; c; c = c->next)
    if ((c->type == XML_TEXT_NODE || c->type == XML_CDATA_SECTION_NODE) && c->content)
      s += reinterpret_cast<const char*>(c->content);
  return s;
}

// Calls fn(element) for every element below `root` (not `root` itself) in document order, a
// parent before its children. fn returns false to skip that element's descendants.
template <class Fn>
void walk_elements(const xmlNode* root, Fn&& fn) {
  const xmlNode* n = root->children;
  while (n) {
    bool enter = false;
    if (n->type == XML_ELEMENT_NODE) enter = fn(const_cast<xmlNode*>(n));
    if (enter && n->children) {
      n = n->children;
      continue;
    }
    while (n && !n->next) {
      n = n->parent;
      if (n == root) return;
    }
    if (n) n = n->next;
  }
}

// Calls fn(element) for every descendant element named (ns, local), in document order.
template <class Fn>
void each_el(const xmlNode* root, const char* ns, const char* local, Fn&& fn) {
  walk_elements(root, [&](xmlNode* n) {
    if (is_el(n, ns, local)) fn(n);
    return true;
  });
}

}  // namespace qlm
