/*
 * Splits a start tag into attributes in one forward pass, without copying the values. Those are
 * views into the caller's tag, which must outlive them. attribute_text is the second step, turning
 * such a raw value into plain text through html_unescape.
 */
#include "util/html_tags.h"

#include <algorithm>
#include <cctype>

#include "util/html_entities.h"

namespace qlm {

bool is_block_tag(std::string_view name) {
  return std::find(BLOCK_TAGS.begin(), BLOCK_TAGS.end(), name) != BLOCK_TAGS.end();
}

std::vector<std::pair<std::string, std::string_view>> raw_attributes(std::string_view tag) {
  std::vector<std::pair<std::string, std::string_view>> attrs;
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
  size_t i = 1;  // past '<'
  while (i < tag.size() && !ws(tag[i]) && tag[i] != '/' && tag[i] != '>') ++i;
  for (;;) {
    while (i < tag.size() && (ws(tag[i]) || tag[i] == '/')) ++i;
    if (i >= tag.size() || tag[i] == '>') break;
    size_t n0 = i++;  // a leading '=' belongs to the name
    while (i < tag.size() && !ws(tag[i]) && tag[i] != '/' && tag[i] != '>' && tag[i] != '=') ++i;
    std::string name(tag.substr(n0, i - n0));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // j looks past spaces for '=' while i stays put: "x =1" gives x the value 1, but in "x y" i
    // remains after x and y becomes the next name.
    size_t j = i;
    while (j < tag.size() && ws(tag[j])) ++j;
    std::string_view value;
    if (j < tag.size() && tag[j] == '=') {
      i = j + 1;
      while (i < tag.size() && ws(tag[i])) ++i;
      size_t v0 = i;
      if (i < tag.size() && (tag[i] == '"' || tag[i] == '\'')) {
        size_t close = tag.find(tag[i], i + 1);
        i = close == std::string_view::npos ? tag.size() : close + 1;
      } else {
        while (i < tag.size() && !ws(tag[i]) && tag[i] != '>') ++i;
      }
      value = tag.substr(v0, i - v0);
    }
    attrs.emplace_back(std::move(name), value);
  }
  return attrs;
}

std::string attribute_text(std::string_view raw) {
  if (!raw.empty() && (raw[0] == '"' || raw[0] == '\'')) {
    const char q = raw[0];
    raw.remove_prefix(1);
    // The closing quote may be missing, so it is removed only if present; a lone quote ends up as
    // empty text.
    if (!raw.empty() && raw.back() == q) raw.remove_suffix(1);
  }
  return html_unescape(raw);
}

}  // namespace qlm
