// Web pages: gumbo reads the markup, regular expressions find the charset declaration and the
// active content.
#include "extract/html.h"

#include <gumbo.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "extract/charset.h"
#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "util/error.h"
#include "util/files.h"
#include "util/regex.h"
#include "util/utf8.h"

namespace qlm {
namespace {

// The text with every match of `re` removed.
std::string _remove_all(const Regex& re, std::string_view s) {
  std::string out;
  size_t last = 0;
  re.for_each(s, [&](const RegexMatch& m) {
    out.append(s.substr(last, m.start - last));
    last = m.end;
    return true;
  });
  out.append(s.substr(last));
  return out;
}

// --- HTML to text --------------------------------------------------------------------------

// Gathers the text pieces of one conversion; skip > 0 inside script, style and the like.
class _TextParser {
 public:
  void start(GumboTag tag, const GumboElement& el) {
    if (_skipped(tag)) ++skip_;
    if (_block(tag)) pieces_ += '\n';
    if (tag == GUMBO_TAG_IMG && skip_ == 0) {
      std::string alt = _alt(el);
      if (!alt.empty()) pieces_ += ' ' + alt + ' ';
    }
  }
  void end(GumboTag tag) {
    if (_skipped(tag) && skip_ > 0) --skip_;
    if (_block(tag)) pieces_ += '\n';
    if (tag == GUMBO_TAG_TD || tag == GUMBO_TAG_TH) pieces_ += '\t';
  }
  void text(std::string_view s) {
    if (skip_ == 0) pieces_.append(s);
  }
  const std::string& joined() const { return pieces_; }

 private:
  static bool _in(GumboTag tag, const std::vector<GumboTag>& set) {
    return std::find(set.begin(), set.end(), tag) != set.end();
  }
  template <size_t N>
  static std::vector<GumboTag> _tags(const std::array<std::string_view, N>& names) {
    std::vector<GumboTag> tags;
    for (auto n : names) tags.push_back(gumbo_tag_enum(std::string(n).c_str()));
    return tags;
  }
  static bool _block(GumboTag tag) {
    static const std::vector<GumboTag> tags = _tags(BLOCK_TAGS);
    return _in(tag, tags);
  }
  static bool _skipped(GumboTag tag) {
    static const std::vector<GumboTag> tags = _tags(SKIPPED_TAGS);
    return _in(tag, tags);
  }
  static std::string _alt(const GumboElement& el);

  std::string pieces_;
  int skip_ = 0;
};

// The alt text of an img. The parser keeps the first of repeated attributes; the last one counts
// here, so a repeated alt is read again from the tag as written.
std::string _TextParser::_alt(const GumboElement& el) {
  std::string_view tag(el.original_tag.data, el.original_tag.length);
  std::string_view last_raw;
  int count = 0;
  for (const auto& [name, raw] : raw_attributes(tag)) {
    if (name == "alt") ++count, last_raw = raw;
  }
  if (count > 1) {
    // Let the parser resolve character references in the value as written.
    std::string probe = "<img alt=" + std::string(last_raw) + ">";
    GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, probe.data(), probe.size());
    std::string alt;
    if (out) {
      const GumboVector& kids = out->root->v.element.children;
      for (unsigned i = 0; i < kids.length; ++i) {
        auto* node = static_cast<const GumboNode*>(kids.data[i]);
        if (node->type != GUMBO_NODE_ELEMENT) continue;
        // html > head, body > img
        const GumboVector& inner = node->v.element.children;
        for (unsigned k = 0; k < inner.length; ++k) {
          auto* img = static_cast<const GumboNode*>(inner.data[k]);
          if (img->type != GUMBO_NODE_ELEMENT || img->v.element.tag != GUMBO_TAG_IMG) continue;
          if (auto* a = gumbo_get_attribute(&img->v.element.attributes, "alt")) alt = a->value;
        }
      }
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
    return alt;
  }
  const GumboAttribute* a = gumbo_get_attribute(&el.attributes, "alt");
  return a ? a->value : "";
}

using Parsed = std::unique_ptr<GumboOutput, void (*)(GumboOutput*)>;

// Parses HTML as the content of a body element, so that head-only rules never move text around:
// what stands in the source in order reaches the collector in order.
Parsed _parse(std::string_view html) {
  GumboOptions options = kGumboDefaultOptions;
  options.fragment_context = GUMBO_TAG_BODY;
  options.max_errors = 0;
  return Parsed(gumbo_parse_with_options(&options, html.data(), html.size()),
                [](GumboOutput* o) { gumbo_destroy_output(&kGumboDefaultOptions, o); });
}

// Elements whose content the parser keeps as text although only script and style content is
// meant to be: their text as written is read once more as markup.
bool _markup_inside(const GumboNode* element) {
  switch (element->v.element.tag) {
    case GUMBO_TAG_TITLE:
    case GUMBO_TAG_TEXTAREA:
    case GUMBO_TAG_IFRAME:
    case GUMBO_TAG_NOEMBED:
    case GUMBO_TAG_NOFRAMES:
    case GUMBO_TAG_XMP:
    case GUMBO_TAG_PLAINTEXT:
      return element->v.element.tag_namespace == GUMBO_NAMESPACE_HTML;
    default:
      return false;
  }
}

// Walks the parsed tree in document order without recursion (pages can nest very deeply);
// `nested` is true inside text read once more as markup, which is never read a third time.
void _walk(const GumboNode* root, _TextParser& parser, bool nested = false) {
  struct Frame {
    const GumboNode* node;
    unsigned next;
  };
  std::vector<Frame> stack{{root, 0}};
  while (!stack.empty()) {
    Frame& f = stack.back();
    const GumboNode* node = f.node;
    const bool element = node->type == GUMBO_NODE_ELEMENT || node->type == GUMBO_NODE_TEMPLATE;
    const GumboVector* kids = element                             ? &node->v.element.children
                              : node->type == GUMBO_NODE_DOCUMENT ? &node->v.document.children
                                                                  : nullptr;
    if (f.next == 0 && element) parser.start(node->v.element.tag, node->v.element);
    if (kids && f.next < kids->length) {
      const auto* child = static_cast<const GumboNode*>(kids->data[f.next++]);
      switch (child->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE:
        case GUMBO_NODE_CDATA:
          if (!nested && element && _markup_inside(node)) {
            const GumboStringPiece& raw = child->v.text.original_text;
            Parsed inner = _parse(std::string_view(raw.data, raw.length));
            if (inner && inner->document) _walk(inner->document, parser, true);
          } else {
            parser.text(child->v.text.text);
          }
          break;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE:
          stack.push_back({child, 0});
          break;
        default:  // comments, the document type
          break;
      }
      continue;
    }
    if (element) parser.end(node->v.element.tag);
    stack.pop_back();
  }
}

// The code point of the (valid) UTF-8 sequence at s[i] and its length.
char32_t _code_point(std::string_view s, size_t i, size_t& len) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const unsigned char c = b(0);
  len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + len > s.size()) return len = 1, 0xFFFD;
  switch (len) {
    case 1:
      return c;
    case 2:
      return ((c & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
  }
}

// The three clean-ups on valid UTF-8: runs of blanks, tabs and no-break spaces become one blank;
// a line feed, any white space and further line feeds become one line feed (white space after the
// last of those line feeds stays); white space at both ends goes.
std::string _clean(std::string_view s) {
  std::string a;
  a.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto blank = [&](size_t k) {
      return s[k] == ' ' || s[k] == '\t' ||
             (s[k] == '\xC2' && k + 1 < s.size() && s[k + 1] == '\xA0');
    };
    if (!blank(i)) {
      a += s[i++];
      continue;
    }
    while (i < s.size() && blank(i)) i += s[i] == '\xC2' ? 2 : 1;
    a += ' ';
  }
  std::string b;
  b.reserve(a.size());
  size_t len = 0;
  for (size_t i = 0; i < a.size();) {
    if (a[i] != '\n') {
      b += a[i++];
      continue;
    }
    size_t j = i + 1, after_last_nl = i + 1;
    while (j < a.size() && is_space(_code_point(a, j, len))) {
      j += len;
      if (a[j - len] == '\n') after_last_nl = j;
    }
    b += '\n';
    i = after_last_nl;
  }
  size_t lo = 0, hi = b.size();
  while (lo < hi && is_space(_code_point(b, lo, len))) lo += len;
  while (hi > lo) {
    size_t k = hi - 1;
    while (k > lo && (static_cast<unsigned char>(b[k]) & 0xC0) == 0x80) --k;
    if (!is_space(_code_point(b, k, len))) break;
    hi = k;
  }
  return b.substr(lo, hi - lo);
}

}  // namespace

std::string html_to_text(std::string_view html) {
  const std::string text = utf8_fix(html);
  _TextParser parser;
  Parsed out = _parse(text);
  if (out && out->document) _walk(out->document, parser);
  return _clean(parser.joined());
}

std::string decode_html(std::string_view bytes) {
  // Bytes of any encoding: the declaration itself is ASCII.
  static const Regex META(R"(<meta[^>]+charset=["']?([A-Za-z0-9_-]+))",
                          {.caseless = true, .bytes = true, .bounded_by_subject = true});
  std::vector<std::string> candidates;
  RegexGroups groups(META);
  if (META.search(bytes.substr(0, 4096), 0, groups)) {
    const std::string name(*groups.group(1));
    // A page that declares UTF-16 or UTF-32 in ASCII bytes is in neither; treat it as UTF-8.
    const std::string canonical = charset_canonical(name);
    if (canonical.rfind("UTF-16", 0) != 0 && canonical.rfind("UTF-32", 0) != 0 &&
        canonical.rfind("UTF16", 0) != 0 && canonical.rfind("UTF32", 0) != 0)
      candidates.push_back(name);
  }
  candidates.push_back("UTF-8");
  for (const auto& c : candidates)
    if (auto text = decode_strict(bytes, c)) return *text;
  return cp1252_to_utf8(bytes);
}

std::string read_html(const std::filesystem::path& path) {
  return decode_html(read_file_prefix(path, MAX_TEXT));
}

std::string sanitize_html(std::string_view html) {
  // "Word character" is spelled out: letters, digits and the underscore. None of the patterns
  // nests repeats, so their cost grows with the page alone.
  static const Regex ELEMENTS(
      R"(<(script|iframe|object|embed|frame|frameset|applet)(?![\p{L}\p{N}_]).*?</\1\s*>)",
      {.caseless = true, .dot_all = true, .bounded_by_subject = true});
  static const Regex TAGS(
      R"(<(script|iframe|object|embed|frame|base|meta|link)(?![\p{L}\p{N}_])[^>]*>)",
      {.caseless = true, .bounded_by_subject = true});
  static const Regex HANDLERS(R"(\son[\p{L}\p{N}_]+\s*=\s*("[^"]*"|'[^']*'|[^\s>]+))",
                              {.caseless = true, .bounded_by_subject = true});
  static const Regex SCRIPT_URLS(R"((href|src)\s*=\s*(["']?)\s*javascript:[^"'>\s]*\2)",
                                 {.caseless = true, .bounded_by_subject = true});
  std::string s = utf8_fix(html);
  for (const Regex* re : {&ELEMENTS, &TAGS, &HANDLERS, &SCRIPT_URLS}) s = _remove_all(*re, s);
  return s;
}

Doc ext_html(const fs::path& path) {
  Doc doc = _paragraph_doc(html_to_text(read_html(path)));
  doc.kind = "web";
  return doc;
}

}  // namespace qlm
