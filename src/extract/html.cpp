// Web pages: libxml2's HTML parser reads the markup, regular expressions find the charset
// declaration and the active content.
#include "extract/html.h"

#include <libxml/HTMLparser.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>
#include <vector>

#include "extract/charset.h"
#include "extract/doc.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "extract/zip.h"
#include "util/error.h"
#include "util/files.h"
#include "util/html_entities.h"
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
  // `tag` is the start tag as written when the parser can still see it (empty otherwise): the
  // parser keeps the first of repeated attributes, but the last alt counts, and it takes a "/"
  // before a name for part of the name where HTML5 reads it as a blank ("<img/alt=x>").
  void start(std::string_view name, const xmlChar** atts, std::string_view tag) {
    if (_skipped(name)) ++skip_;
    if (is_block_tag(name)) pieces_ += '\n';
    if ((name == "img" || name == "image") && skip_ == 0) {
      std::string alt = _alt(atts, tag);
      if (!alt.empty()) pieces_ += ' ' + alt + ' ';
    }
  }
  void end(std::string_view name) {
    if (_skipped(name) && skip_ > 0) --skip_;
    if (is_block_tag(name)) pieces_ += '\n';
    if (name == "td" || name == "th") pieces_ += '\t';
  }
  void text(std::string_view s) {
    if (skip_ == 0) pieces_.append(s);
  }
  // An end tag that closed nothing: HTML5 reads a stray </p> as an empty paragraph and </br> as
  // a line break, where the parser leaves both out.
  void stray_end(std::string_view name) {
    if (name == "p" || name == "br") pieces_ += '\n';
  }
  const std::string& joined() const { return pieces_; }

 private:
  static bool _skipped(std::string_view name) {
    return std::find(SKIPPED_TAGS.begin(), SKIPPED_TAGS.end(), name) != SKIPPED_TAGS.end();
  }
  static std::string _alt(const xmlChar** atts, std::string_view tag) {
    std::string_view last_raw;
    int count = 0;
    for (const auto& [name, raw] : raw_attributes(tag)) {
      if (name == "alt") ++count, last_raw = raw;
    }
    if (count > 0) return attribute_text(last_raw);
    for (size_t i = 0; atts && atts[i]; i += 2) {
      if (std::string_view(reinterpret_cast<const char*>(atts[i])) == "alt")
        return atts[i + 1] ? reinterpret_cast<const char*>(atts[i + 1]) : "";
    }
    return "";
  }

  std::string pieces_;
  int skip_ = 0;
};

// Appends the character c as the parser should read it: a character reference, which stays text
// wherever it stands (in an attribute value too). Characters that the parser refuses to carry
// (the C0 controls other than tab, line feed and carriage return, U+FFFE, U+FFFF) become U+FFFD;
// a form feed is white space and becomes a blank.
void _append_reference(std::string& out, char32_t c) {
  if (c == 0x0C) {
    out += ' ';
    return;
  }
  if ((c < 0x20 && c != 0x09 && c != 0x0A && c != 0x0D) || c == 0xFFFE || c == 0xFFFF) c = 0xFFFD;
  char buf[16];
  const int n = std::snprintf(buf, sizeof buf, "&#x%X;", static_cast<unsigned>(c));
  out.append(buf, static_cast<size_t>(n));
}

// Valid UTF-8 made ready for libxml2's HTML parser, so that it reports the text an HTML5 parser
// reports:
// - every character reference (the HTML5 table, legacy names without ";", numeric ones with
//   their Windows-1252 meanings) is written as a numeric one, which the parser decodes in text
//   and attribute values alike, and an "&" that starts none is written as one too;
// - CR LF and lone CR become LF; NUL, which would end the parse, goes; a form feed becomes a
//   blank; the other control characters (C0 but tab and line feed, DEL, C1) and the
//   noncharacters become U+FFFD;
// - what HTML5 reads as a bogus comment goes: "<!" other than a comment or a document type
//   ("<![if !supportLists]>", "<![CDATA[...]]>" in content), "<?" without a name, "</" without a
//   name ("</>", "</ b>"). The parser would show these as text. So do the empty comments "<!-->"
//   and "<!--->", which the parser would read on from.
// Markup is followed the way the parser follows it (comments to "-->", script and style to their
// end tag, quoted attribute values), so nothing inside those is taken for a bogus comment.
class _ParserInput {
 public:
  explicit _ParserInput(std::string_view s) : s_(s) { out_.reserve(s.size() + s.size() / 16); }

  std::string take() && {
    while (i_ < s_.size()) {
      if (s_[i_] == '<') {
        _markup();
      } else {
        _char();
      }
    }
    return std::move(out_);
  }

 private:
  static bool _letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool _name_char(char c) {
    return _letter(c) || (c >= '0' && c <= '9') || c == ':' || c == '-' || c == '_' || c == '.';
  }
  static bool _blank(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
  }

  bool _starts(std::string_view word) const {  // at i_, ASCII case ignored
    if (s_.size() - i_ < word.size()) return false;
    for (size_t k = 0; k < word.size(); ++k)
      if (std::tolower(static_cast<unsigned char>(s_[i_ + k])) != word[k]) return false;
    return true;
  }
  char _at(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  // Copies up to `end` (a position in the input), character by character.
  void _copy_to(size_t end) {
    end = std::min(end, s_.size());
    while (i_ < end) _char();
  }
  // Drops up to and including the next '>' (or everything, when none follows).
  void _drop_through_gt() {
    const size_t gt = s_.find('>', i_);
    i_ = gt == std::string_view::npos ? s_.size() : gt + 1;
  }

  void _markup() {
    if (_starts("<!-->") || _starts("<!--->")) {
      i_ += _at(4) == '>' ? 5 : 6;  // empty comments in HTML5; the parser would read on
    } else if (_starts("<!--")) {
      // The parser ends a comment at the first "-->" or "--!>" after its opening.
      size_t end = s_.size();
      for (size_t k = s_.find("--", i_ + 4); k != std::string_view::npos;
           k = s_.find("--", k + 1)) {
        if (k + 2 < s_.size() && s_[k + 2] == '>') {
          end = k + 3;
          break;
        }
        if (k + 3 < s_.size() && s_[k + 2] == '!' && s_[k + 3] == '>') {
          end = k + 4;
          break;
        }
      }
      _copy_to(end);
    } else if (_starts("<!doctype")) {
      _copy_to(_tag_end(i_ + 9).end);
    } else if (_at(1) == '!') {
      _drop_through_gt();
    } else if (_at(1) == '?') {
      const char c = _at(2);
      if (_letter(c) || c == '_' || c == ':') {
        _copy_to(s_.find('>', i_) == std::string_view::npos ? s_.size() : s_.find('>', i_) + 1);
      } else {
        _drop_through_gt();
      }
    } else if (_at(1) == '/') {
      const char c = _at(2);
      if (_letter(c) || c == '_' || c == ':' || c == '.') {
        const size_t gt = s_.find('>', i_);
        _copy_to(gt == std::string_view::npos ? s_.size() : gt + 1);
      } else if (c == '>') {
        i_ += 3;
      } else if (i_ + 2 < s_.size()) {
        _drop_through_gt();
      } else {
        _copy_to(s_.size());
      }
    } else if (_letter(_at(1)) || _at(1) == '_' || _at(1) == ':') {
      _start_tag();
    } else {
      _char();
    }
  }

  // Where a tag whose attributes start at `from` ends (after its '>'), and whether it closes
  // itself ("/>" outside any value). A quote right after "=" runs to its partner and an unquoted
  // value to a blank or '>', so a '>' or "/" inside a value does not count.
  struct TagEnd {
    size_t end;
    bool self_closed;
  };
  TagEnd _tag_end(size_t from) const {
    size_t j = from;
    bool slash = false;
    while (j < s_.size()) {
      const char c = s_[j];
      if (c == '>') return {j + 1, slash};
      ++j;
      slash = c == '/';
      if (c != '=') continue;
      while (j < s_.size() && _blank(s_[j])) ++j;
      if (j < s_.size() && (s_[j] == '"' || s_[j] == '\'')) {
        const size_t close = s_.find(s_[j], j + 1);
        if (close == std::string_view::npos) break;
        j = close + 1;
      } else {
        while (j < s_.size() && !_blank(s_[j]) && s_[j] != '>') ++j;
      }
    }
    return {s_.size(), false};
  }

  void _start_tag() {
    size_t j = i_ + 1;
    std::string name;
    while (j < s_.size() && _name_char(s_[j]))
      name += static_cast<char>(std::tolower(static_cast<unsigned char>(s_[j++])));
    const TagEnd tag = _tag_end(j);
    _copy_to(tag.end);
    if ((name == "script" || name == "style") && !tag.self_closed) {
      // Raw text up to "</" and the element's name, as the parser reads it.
      size_t k = i_;
      for (k = s_.find("</", k); k != std::string_view::npos; k = s_.find("</", k + 1)) {
        size_t m = 0;
        while (m < name.size() && k + 2 + m < s_.size() &&
               std::tolower(static_cast<unsigned char>(s_[k + 2 + m])) == name[m])
          ++m;
        if (m == name.size()) break;
      }
      _copy_to(k == std::string_view::npos ? s_.size() : k);
    }
  }

  // One character (or character reference) of the input, as described above.
  void _char() {
    const auto c = static_cast<unsigned char>(s_[i_]);
    if (c == '&') {
      value_.clear();
      const size_t used = html_reference(s_, i_, value_);
      if (used == 0) {
        out_ += "&#x26;";
        ++i_;
        return;
      }
      for (char32_t cp : utf8_decode(value_)) _append_reference(out_, cp);
      i_ += used;
    } else if (c == '\r') {
      out_ += '\n';
      i_ += (i_ + 1 < s_.size() && s_[i_ + 1] == '\n') ? 2 : 1;
    } else if (c >= 0x20 && c < 0x7F) {
      out_ += static_cast<char>(c);
      ++i_;
    } else if (c == '\t' || c == '\n') {
      out_ += static_cast<char>(c);
      ++i_;
    } else if (c == 0) {
      ++i_;
    } else if (c == 0x0C) {
      out_ += ' ';
      ++i_;
    } else if (c < 0x80) {  // the other C0 controls, DEL
      out_ += "\xEF\xBF\xBD";
      ++i_;
    } else if (c == 0xC2 && i_ + 1 < s_.size() && static_cast<unsigned char>(s_[i_ + 1]) <= 0x9F) {
      out_ += "\xEF\xBF\xBD";  // C1 controls
      i_ += 2;
    } else if (const size_t n = _noncharacter(); n > 0) {
      out_ += "\xEF\xBF\xBD";
      i_ += n;
    } else {
      out_ += static_cast<char>(c);
      ++i_;
    }
  }

  // The length of the noncharacter (U+FDD0..U+FDEF, U+xxFFFE, U+xxFFFF) at i_, or 0.
  size_t _noncharacter() const {
    const auto b = [&](size_t k) { return static_cast<unsigned char>(_at(k)); };
    if (b(0) == 0xEF && b(1) == 0xB7 && b(2) >= 0x90 && b(2) <= 0xAF) return 3;
    if (b(0) == 0xEF && b(1) == 0xBF && (b(2) == 0xBE || b(2) == 0xBF)) return 3;
    if (b(0) >= 0xF0 && b(0) <= 0xF4 && (b(1) & 0x0F) == 0x0F && b(2) == 0xBF &&
        (b(3) == 0xBE || b(3) == 0xBF))
      return 4;
    return 0;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::string out_;
  std::string value_;
};

// The start tag of an img as written, which ends where the parser stands when it reports the
// element: the nearest "<img" or "<image" before that point. Empty when it is no longer held.
std::string_view _written_tag(htmlParserCtxtPtr ctxt, std::string_view name) {
  const xmlParserInputPtr in = ctxt->input;
  if (!in || !in->base || !in->cur || in->cur < in->base) return {};
  const std::string_view held(reinterpret_cast<const char*>(in->base),
                              static_cast<size_t>(in->cur - in->base));
  for (size_t lt = held.rfind('<'); lt != std::string_view::npos;
       lt = lt == 0 ? std::string_view::npos : held.rfind('<', lt - 1)) {
    const std::string_view rest = held.substr(lt + 1);
    if (rest.size() < name.size()) continue;
    bool same = true;
    for (size_t k = 0; k < name.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(rest[k])) == name[k];
    const char after = rest.size() > name.size() ? rest[name.size()] : '>';
    if (same && !std::isalnum(static_cast<unsigned char>(after)) && after != '-' && after != ':' &&
        after != '_' && after != '.')
      return held.substr(lt);
  }
  return {};
}

_TextParser& _collector(void* ctx) {
  return *static_cast<_TextParser*>(static_cast<htmlParserCtxtPtr>(ctx)->_private);
}

void _on_start(void* ctx, const xmlChar* name, const xmlChar** atts) {
  const std::string_view n(reinterpret_cast<const char*>(name));
  std::string_view tag;
  if (n == "img" || n == "image") tag = _written_tag(static_cast<htmlParserCtxtPtr>(ctx), n);
  _collector(ctx).start(n, atts, tag);
}

void _on_end(void* ctx, const xmlChar* name) {
  _collector(ctx).end(reinterpret_cast<const char*>(name));
}

// The parser reports an end tag that closes nothing only as an error: "Unexpected end tag", or
// "Opening and ending tag mismatch" when an element it may not close stands in between.
void _on_error(void* ctx, xmlErrorPtr error) {
  if (error && error->code == XML_ERR_TAG_NAME_MISMATCH && error->str1)
    _collector(ctx).stray_end(error->str1);
}

void _on_text(void* ctx, const xmlChar* ch, int len) {
  _collector(ctx).text(
      std::string_view(reinterpret_cast<const char*>(ch), static_cast<size_t>(len)));
}

// Runs libxml2's HTML parser over prepared text, reporting elements and text to the collector in
// document order; no tree is built. The parser recovers from any markup, reads no declared
// character set (the text is UTF-8 already), loads nothing and reports no errors.
void _parse(const std::string& html, _TextParser& parser) {
  xml_parse_options();  // the one-time set-up of libxml2 for every thread
  std::unique_ptr<htmlParserCtxt, void (*)(htmlParserCtxtPtr)> ctxt(htmlNewParserCtxt(),
                                                                    htmlFreeParserCtxt);
  if (!ctxt || !ctxt->sax) throw Error("MemoryError", "no HTML parser");
  htmlSAXHandler sax{};
  sax.startElement = _on_start;
  sax.endElement = _on_end;
  sax.characters = _on_text;
  sax.ignorableWhitespace = _on_text;
  sax.cdataBlock = _on_text;
  sax.serror = _on_error;  // read only by a handler marked as SAX2's
  sax.initialized = XML_SAX2_MAGIC;
  *ctxt->sax = sax;
  ctxt->_private = &parser;
  const int size = static_cast<int>(std::min<size_t>(html.size(), INT_MAX));
  htmlDocPtr doc =
      htmlCtxtReadMemory(ctxt.get(), html.data(), size, nullptr, "UTF-8",
                         HTML_PARSE_RECOVER | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING |
                             HTML_PARSE_NONET | HTML_PARSE_IGNORE_ENC | HTML_PARSE_NODEFDTD);
  if (doc) xmlFreeDoc(doc);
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
  _parse(_ParserInput(text).take(), parser);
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
