#include "query/highlight.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>

#include "util/error.h"
#include "util/html_entities.h"
#include "util/html_tags.h"
#include "util/utf8.h"

namespace qlm {
namespace {

// Written out as categories: a word character is a letter or a number, nothing else (no marks,
// no connector punctuation).
constexpr const char* WORD_CH = "[\\p{L}\\p{N}]";
constexpr const char* NON_WORD = "[^\\p{L}\\p{N}]";

// The accent table: each folded base letter with its accented variants.
constexpr std::array<std::u32string_view, 15> ACCENTS = {
    U"aàáâãäåāăą", U"cçćčĉċ",  U"eèéêëēĕėęě", U"iìíîïĩīĭįı", U"nñńņňŉ",
    U"oòóôõöøōŏő", U"uùúûüũūŭůűų", U"yýÿŷ",   U"sśšşŝș",     U"zźżž",
    U"gğĝġģ",      U"dďđ",     U"lĺļľŀł",     U"rŕŗř",       U"tţťŧț"};

// For each table row, the bracket class: the row followed by its full upper-case mapping.
const std::array<std::string, 15>& _classes() {
  static const std::array<std::string, 15> classes = [] {
    std::array<std::string, 15> out;
    for (size_t i = 0; i < ACCENTS.size(); ++i) {
      std::string row = utf8_encode(ACCENTS[i]);
      icu::UnicodeString up = icu::UnicodeString::fromUTF8(row);
      up.toUpper(icu::Locale::getRoot());
      std::string upper;
      up.toUTF8String(upper);
      out[i] = "[" + row + upper + "]";
    }
    return out;
  }();
  return classes;
}

void _literal(std::string& out, char32_t c) {
  bool ascii_alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (ascii_alnum || (c >= 0x80 && is_word_char(c))) {
    utf8_append(out, c);
  } else {
    char buf[16];
    std::snprintf(buf, sizeof buf, "\\x{%x}", static_cast<unsigned>(c));
    out += buf;
  }
}

size_t _term_length(const Term& t) {
  size_t n = 0;
  for (auto& w : t.words) n += utf8_length(w);
  return n;
}

// The alternatives in pattern order, each once (a repeated alternative could never match).
std::vector<std::string> _alternatives(const std::vector<Term>& terms) {
  std::vector<const Term*> order;
  for (auto& t : terms) order.push_back(&t);
  std::stable_sort(order.begin(), order.end(), [](const Term* a, const Term* b) {
    return _term_length(*a) > _term_length(*b);
  });
  std::vector<std::string> out;
  for (const Term* t : order) {
    std::string alt = std::string("(?<!") + WORD_CH + ")";
    for (size_t k = 0; k < t->words.size(); ++k) {
      if (k) alt += std::string(NON_WORD) + "+";
      alt += _fold_pattern(t->words[k]);
    }
    alt += t->prefix ? std::string(WORD_CH) + "*" : std::string("(?!") + WORD_CH + ")";
    if (std::find(out.begin(), out.end(), alt) == out.end()) out.push_back(std::move(alt));
  }
  return out;
}

std::string _join(const std::vector<std::string>& alts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += '|';
    out += alts[i];
  }
  return out;
}

// Name of the element a tag piece opens or closes, in lower case, and whether it closes.
bool _tag_name(std::string_view tag, std::string& name, bool& closing) {
  size_t i = 1;
  auto blanks = [&] {
    while (i < tag.size() && (tag[i] == ' ' || (tag[i] >= '\t' && tag[i] <= '\r'))) ++i;
  };
  blanks();
  closing = i < tag.size() && tag[i] == '/';
  if (closing) ++i;
  blanks();
  name.clear();
  while (i < tag.size() && std::isalnum(static_cast<unsigned char>(tag[i]))) {
    name += static_cast<char>(std::tolower(static_cast<unsigned char>(tag[i])));
    ++i;
  }
  return !name.empty();
}

// One piece of an HTML fragment being marked: copied as written (tags, text inside the skip
// elements), text whose decoded form is flat[lo, hi), or an image whose description is there.
struct Piece {
  enum Kind { Raw, Text, Alt } kind;
  std::string_view raw;
  size_t lo = 0, hi = 0;
};

// The description of an img tag piece (the last alt attribute counts), or "". A tag that does not
// begin with "<img" directly is none: a browser shows "< img" as text.
std::string _alt_text(std::string_view tag) {
  if (tag.size() < 4 || !std::isalpha(static_cast<unsigned char>(tag[1]))) return "";
  if (tag.back() == '>') tag.remove_suffix(1);
  std::string_view raw;
  bool found = false;
  for (const auto& [attr, value] : raw_attributes(tag)) {
    if (attr == "alt") raw = value, found = true;
  }
  return found ? attribute_text(raw) : "";
}

// Cuts HTML into tag and text pieces and builds `flat`, the text a reader sees, decoded and joined
// across inline tags, so that hits are found the way the index found them: "har<b>bo</b>ur" is
// one word. Block tags, the end of a table cell and the skip elements stand in it as line breaks;
// an image stands as its description between blanks.
std::vector<Piece> _cut(std::string_view html, const std::vector<std::string>& skip,
                        std::string& flat) {
  std::vector<Piece> pieces;
  pieces.reserve(std::count(html.begin(), html.end(), '<') * 2 + 1);
  flat.reserve(html.size());
  int depth = 0;
  std::string name;
  auto text_piece = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (depth > 0) {
      pieces.push_back({Piece::Raw, piece});
      return;
    }
    const size_t lo = flat.size();
    flat += html_unescape(piece);
    pieces.push_back({Piece::Text, piece, lo, flat.size()});
  };
  auto tag_piece = [&](std::string_view piece) {
    bool closing = false;
    if (_tag_name(piece, name, closing)) {
      if (std::find(skip.begin(), skip.end(), name) != skip.end()) {
        depth = closing ? std::max(0, depth - 1) : depth + 1;
        flat += '\n';
      } else if (depth == 0 &&
                 (is_block_tag(name) || (closing && (name == "td" || name == "th")))) {
        flat += '\n';
      } else if (depth == 0 && !closing && name == "img") {
        const std::string alt = _alt_text(piece);
        if (!alt.empty()) {
          const size_t lo = flat.size();
          flat += ' ' + alt + ' ';
          pieces.push_back({Piece::Alt, piece, lo, flat.size()});
          return;
        }
      }
    }
    pieces.push_back({Piece::Raw, piece});
  };
  size_t pos = 0;  // start of the current piece
  while (pos < html.size()) {
    size_t lt = html.find('<', pos);
    size_t gt = lt == std::string_view::npos ? lt : html.find('>', lt);
    if (gt == std::string_view::npos) {
      // No complete tag follows: the rest is one piece, a tag piece when it begins with "<".
      std::string_view rest = html.substr(pos);
      if (rest[0] == '<')
        tag_piece(rest);
      else
        text_piece(rest);
      break;
    }
    text_piece(html.substr(pos, lt - pos));
    tag_piece(html.substr(lt, gt + 1 - lt));
    pos = gt + 1;
  }
  return pieces;
}

// Writes the pieces back with the hits (byte ranges of `flat`, in order) marked. Each piece a hit
// touches gets a mark of its own; the marks of a hit that spans pieces share the attribute
// data-hit (the hit's number in this fragment), so that it counts once.
std::string _marked(const std::vector<Piece>& pieces, std::string_view flat,
                    const std::vector<RegexSpan>& hits, size_t size_hint) {
  std::string out;
  out.reserve(size_hint + size_hint / 8);
  auto open = [&](size_t hit, const Piece& p, bool alt) {
    out += alt ? "<mark class=\"hit alt\"" : "<mark class=\"hit\"";
    if (hits[hit].start < p.lo || hits[hit].end > p.hi) {
      out += " data-hit=\"";
      out += std::to_string(hit);
      out += '"';
    }
    out += '>';
  };
  size_t k = 0;  // the first hit that does not end before the current piece
  for (const Piece& p : pieces) {
    if (p.kind == Piece::Raw) {
      out += p.raw;
      continue;
    }
    while (k < hits.size() && hits[k].end <= p.lo) ++k;
    size_t last = k;  // one past the last hit that touches the piece
    while (last < hits.size() && hits[last].start < p.hi) ++last;
    if (p.kind == Piece::Alt) {
      // The description cannot hold a mark: the image itself is marked, once, and belongs to the
      // hit that goes on past it, else to the one that began before it.
      if (last > k) {
        open(hits[last - 1].end > p.hi ? last - 1 : k, p, true);
        out += p.raw;
        out += "</mark>";
      } else {
        out += p.raw;
      }
    } else {
      size_t at = p.lo;
      for (size_t j = k; j < last; ++j) {
        const size_t s = std::max(hits[j].start, p.lo), e = std::min(hits[j].end, p.hi);
        out += esc(flat.substr(at, s - at));
        open(j, p, false);
        out += esc(flat.substr(s, e - s));
        out += "</mark>";
        at = e;
      }
      out += esc(flat.substr(at, p.hi - at));
    }
    while (k < hits.size() && hits[k].end <= p.hi) ++k;
  }
  return out;
}

}  // namespace

std::string _fold_pattern(std::string_view word) {
  std::string out;
  for (char32_t c : utf8_decode(fold(word))) {
    size_t row = ACCENTS.size();
    for (size_t i = 0; i < ACCENTS.size(); ++i) {
      if (ACCENTS[i][0] == c) row = i;
    }
    if (row < ACCENTS.size()) out += _classes()[row];
    else _literal(out, c);
  }
  return out;
}

std::string _pattern_text(const std::vector<Term>& terms) {
  auto alts = _alternatives(terms);
  return _join(alts, alts.size());
}

std::shared_ptr<const Regex> _build_regex(const std::vector<Term>& terms) {
  if (terms.empty()) return nullptr;
  auto alts = _alternatives(terms);
  try {
    return std::make_shared<const Regex>(_join(alts, alts.size()), true);
  } catch (const Error&) {
  }
  // Too large for the engine: keep the longest prefix of alternatives that still compiles.
  std::shared_ptr<const Regex> best;
  size_t lo = 1, hi = alts.size() - 1;
  while (lo <= hi) {
    size_t mid = lo + (hi - lo) / 2;
    try {
      best = std::make_shared<const Regex>(_join(alts, mid), true);
      lo = mid + 1;
    } catch (const Error&) {
      hi = mid - 1;
    }
  }
  return best;  // the successes come in rising order, so this is the largest that fits
}

std::string mark_text(const Regex* re, std::optional<std::string_view> text) {
  if (!text) return "";
  if (!re || text->empty()) return esc(*text);
  std::string out;
  size_t prev = 0;
  re->for_each(*text, [&](const RegexMatch& m) {
    out += esc(text->substr(prev, m.start - prev));
    out += "<mark class=\"hit\">";
    out += esc(text->substr(m.start, m.end - m.start));
    out += "</mark>";
    prev = m.end;
    return true;
  });
  out += esc(text->substr(prev));
  return out;
}

std::string mark_html(const Regex* re, std::string_view html,
                      const std::vector<std::string>& skip) {
  if (!re) return std::string(html);
  std::string flat;
  const std::vector<Piece> pieces = _cut(html, skip, flat);
  std::vector<RegexSpan> hits;
  re->for_each(flat, [&](const RegexMatch& m) {
    hits.push_back({m.start, m.end});
    return true;
  });
  return _marked(pieces, flat, hits, html.size());
}

std::vector<Rect> _merge_line_rects(const std::vector<Rect>& rects) {
  std::vector<Rect> out;
  for (const Rect& r : rects) {
    if (!out.empty()) {
      Rect& last = out.back();
      double h = std::min(r.y1 - r.y0, last.y1 - last.y0);
      if (std::abs(r.y0 - last.y0) < h / 2 && r.x0 >= last.x0) {
        last.x1 = std::max(last.x1, r.x1);
        last.y0 = std::min(last.y0, r.y0);
        last.y1 = std::max(last.y1, r.y1);
        continue;
      }
    }
    out.push_back(r);
  }
  return out;
}

std::vector<std::vector<Rect>> match_boxes(const std::vector<WordBox>& words, const Regex* re) {
  std::vector<std::vector<Rect>> hits;
  if (!re || words.empty()) return hits;
  std::string joined;
  std::vector<size_t> starts;  // code points
  size_t at = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) joined += ' ';
    joined += words[i].text;
    starts.push_back(at);
    at += utf8_length(words[i].text) + 1;
  }
  auto word_at = [&](size_t cp) {
    return static_cast<size_t>(std::upper_bound(starts.begin(), starts.end(), cp) -
                               starts.begin()) - 1;
  };
  re->for_each(joined, [&](const RegexMatch& m) {
    size_t first = word_at(m.cp_start), last = word_at(m.cp_end - 1);
    std::vector<Rect> boxes;
    for (size_t i = first; i <= last; ++i) boxes.push_back(words[i].box);
    hits.push_back(_merge_line_rects(boxes));
    return true;
  });
  return hits;
}

std::string Query::mark_text(std::optional<std::string_view> t) const {
  return qlm::mark_text(regex.get(), t);
}

std::string Query::mark_html(std::string_view html, const std::vector<std::string>& skip) const {
  return qlm::mark_html(regex.get(), html, skip);
}

}  // namespace qlm
