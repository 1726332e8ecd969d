// RTF reader. The source is cut into tokens by one regular expression (_RTF_RX) and walked by
// the state machine of rtf_to_text below.
#include "extract/rtf.h"

#include <charconv>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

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

// Tokens, in the order the alternatives are tried: control word (letters, optional parameter,
// one optional blank eaten), hex escape, control symbol, brace, raw line break, literal.
constexpr std::string_view _RTF_RX =
    R"(\\([a-z]{1,32})(-?\d{1,10})?[ ]?|\\'([0-9a-f]{2})|\\([^a-z])|([{}])|[\r\n]+|(.))";

// clang-format off
// Destinations: a group that holds one of these words carries no body text. Compared with case.
const std::unordered_set<std::string_view> _RTF_DEST = {
    "aftncn", "aftnsep", "aftnsepc", "annotation", "atnauthor", "atndate", "atnicn", "atnid",
    "atnparent", "atnref", "atntime", "atrfend", "atrfstart", "author", "background", "bkmkend",
    "bkmkstart", "blipuid", "buptim", "category", "colorschememapping", "colortbl", "comment",
    "company", "creatim", "datafield", "datastore", "defchp", "defpap", "do", "doccomm",
    "docvar", "dptxbxtext", "ebcend", "ebcstart", "factoidname", "falt", "fchars", "ffdeftext",
    "ffentrymcr", "ffexitmcr", "ffformat", "ffhelptext", "ffl", "ffname", "ffstattext", "field",
    "file", "filetbl", "fldinst", "fldtype", "fname", "fontemb", "fontfile", "fonttbl",
    "footer", "footerf", "footerl", "footerr", "footnote", "formfield", "ftncn", "ftnsep",
    "ftnsepc", "g", "generator", "gridtbl", "header", "headerf", "headerl", "headerr", "hl",
    "hlfr", "hlinkbase", "hlloc", "hlsrc", "hsv", "htmltag", "info", "keycode", "keywords",
    "latentstyles", "lchars", "levelnumbers", "leveltext", "lfolevel", "linkval", "list",
    "listlevel", "listname", "listoverride", "listoverridetable", "listpicture",
    "liststylename", "listtable", "listtext", "lsdlockedexcept", "macc", "maccPr", "mailmerge",
    "maln", "malnScr", "manager", "margPr", "mbar", "mbarPr", "mbaseJc", "mbegChr",
    "mborderBox", "mborderBoxPr", "mbox", "mboxPr", "mchr", "mcount", "mctrlPr", "md", "mdeg",
    "mdegHide", "mden", "mdiff", "mdPr", "me", "mendChr", "meqArr", "meqArrPr", "mf", "mfName",
    "mfPr", "mfunc", "mfuncPr", "mgroupChr", "mgroupChrPr", "mgrow", "mhideBot", "mhideLeft",
    "mhideRight", "mhideTop", "mhtmltag", "mlim", "mlimloc", "mlimlow", "mlimlowPr", "mlimupp",
    "mlimuppPr", "mm", "mmaddfieldname", "mmath", "mmathPict", "mmathPr", "mmaxdist", "mmc",
    "mmcJc", "mmconnectstr", "mmconnectstrdata", "mmcPr", "mmcs", "mmdatasource",
    "mmheadersource", "mmmailsubject", "mmodso", "mmodsofilter", "mmodsofldmpdata",
    "mmodsomappedname", "mmodsoname", "mmodsorecipdata", "mmodsosort", "mmodsosrc",
    "mmodsotable", "mmodsoudl", "mmodsoudldata", "mmodsouniquetag", "mmPr", "mmquery", "mmr",
    "mnary", "mnaryPr", "mnoBreak", "mnum", "mobjDist", "moMath", "moMathPara", "moMathParaPr",
    "mopEmu", "mphant", "mphantPr", "mplcHide", "mpos", "mr", "mrad", "mradPr", "mrPr",
    "msepChr", "mshow", "mshp", "msPre", "msPrePr", "msSub", "msSubPr", "msSubSup",
    "msSubSupPr", "msSup", "msSupPr", "mstrikeBLTR", "mstrikeH", "mstrikeTLBR", "mstrikeV",
    "msub", "msubHide", "msup", "msupHide", "mtransp", "mtype", "mvertJc", "mvfmf", "mvfml",
    "mvtof", "mvtol", "mzeroAsc", "mzeroDesc", "mzeroWid", "nesttableprops", "nextfile",
    "nonesttables", "objalias", "objclass", "objdata", "object", "objname", "objsect",
    "objtime", "oldcprops", "oldpprops", "oldsprops", "oldtprops", "oleclsid", "operator",
    "panose", "password", "passwordhash", "pgp", "pgptbl", "picprop", "pict", "pn", "pnseclvl",
    "pntext", "pntxta", "pntxtb", "printim", "private", "propname", "protend", "protstart",
    "protusertbl", "pxe", "result", "revtbl", "revtim", "rsidtbl", "rxe", "shp", "shpgrp",
    "shpinst", "shppict", "shprslt", "shptxt", "sn", "sp", "staticval", "stylesheet", "subject",
    "sv", "svb", "tc", "template", "themedata", "title", "txe", "ud", "upr", "userprops",
    "wgrffmtfilter", "windowcaption", "writereservation", "writereservhash", "xe", "xform",
    "xmlattrname", "xmlattrvalue", "xmlclose", "xmlname", "xmlnstbl", "xmlopen"};

// Control words that stand for characters. Compared with case.
const std::unordered_map<std::string_view, std::string_view> _RTF_SPECIAL = {
    {"par", "\n"},           {"sect", "\n\n"},         {"page", "\n\n"},
    {"line", "\n"},          {"tab", "\t"},            {"emdash", "\u2014"},
    {"endash", "\u2013"},    {"emspace", "\u2003"},    {"enspace", "\u2002"},
    {"qmspace", "\u2005"},   {"bullet", "\u2022"},     {"lquote", "\u2018"},
    {"rquote", "\u2019"},    {"ldblquote", "\u201C"},  {"rdblquote", "\u201D"},
    {"cell", "\t"},          {"row", "\n"},
};
// clang-format on

enum class Kind { Word, Hex, Symbol, Brace, Break, Literal };

struct Token {
  Kind kind;
  std::string_view text;           // the word's letters, the symbol, or the literal run
  std::optional<long long> param;  // control word parameter
  unsigned char byte = 0;          // hex escape value, or the brace
};

// The compiled tokenizer, shared by all threads. Without UTF the expression works on bytes; a
// literal or control symbol that starts a multi-byte character is widened to the whole character
// by the tokenizer. Anchored: each token starts where the previous one ended.
const Regex& _rx() {
  static const Regex re(_RTF_RX, {.caseless = true,
                                  .dot_all = true,
                                  .bytes = true,
                                  .anchored = true,
                                  .bounded_by_subject = true});
  return re;
}

bool _plain(unsigned char c) { return c != '\\' && c != '{' && c != '}' && c != '\r' && c != '\n'; }

bool _continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Cuts valid UTF-8 text into tokens, left to right. A literal token covers a whole run of plain
// characters (everything but backslash, braces and line breaks): the expression would give each
// of them as a literal of its own, and the state machine treats the run character by character.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view s) : rx_(_rx()), s_(s), groups_(rx_) {}

  bool next(Token& t) {
    if (pos_ >= s_.size()) return false;
    // The last alternative matches any byte, so no position is without a token.
    if (!rx_.match_at(s_, pos_, groups_))
      throw Error("RuntimeError", "RTF tokenizer found no token at byte " + std::to_string(pos_));
    size_t end = groups_.span(0)->end;
    t.param.reset();
    if (auto word = groups_.group(1)) {
      t.kind = Kind::Word;
      t.text = *word;
      if (auto p = groups_.group(2)) {
        long long v = 0;
        std::from_chars(p->data(), p->data() + p->size(), v);  // at most 10 digits: fits
        t.param = v;
      }
    } else if (auto hex = groups_.group(3)) {
      t.kind = Kind::Hex;
      t.byte = static_cast<unsigned char>(std::stoi(std::string(*hex), nullptr, 16));
    } else if (groups_.group(4)) {
      t.kind = Kind::Symbol;
      while (end < s_.size() && _continuation(s_[end])) ++end;
      const size_t start = groups_.span(4)->start;
      t.text = s_.substr(start, end - start);
    } else if (auto brace = groups_.group(5)) {
      t.kind = Kind::Brace;
      t.byte = (*brace)[0];
    } else if (groups_.group(6)) {
      t.kind = Kind::Literal;
      while (end < s_.size() && _plain(s_[end])) ++end;
      t.text = s_.substr(pos_, end - pos_);
    } else {
      t.kind = Kind::Break;
    }
    pos_ = end;
    return true;
  }

 private:
  const Regex& rx_;
  std::string_view s_;
  RegexGroups groups_;
  size_t pos_ = 0;
};

// The emitted text. A high surrogate half waits for the next character: a low half joins it into
// one character, anything else (or the end) turns it into U+FFFD.
class Output {
 public:
  void text(std::string_view t) {
    if (t.empty()) return;
    flush();
    out_ += t;
  }
  void code(char32_t c) {
    if (c >= 0xDC00 && c <= 0xDFFF && high_) {
      utf8_append(out_, 0x10000 + ((high_ - 0xD800) << 10) + (c - 0xDC00));
      high_ = 0;
      return;
    }
    flush();
    if (c >= 0xD800 && c <= 0xDBFF) {
      high_ = c;
      return;
    }
    utf8_append(out_, c);  // a lone low half becomes U+FFFD here
  }
  std::string finish() {
    flush();
    return std::move(out_);
  }

 private:
  void flush() {
    if (high_) utf8_append(out_, 0xFFFD);
    high_ = 0;
  }
  std::string out_;
  char32_t high_ = 0;
};

// The state saved by each open group. Runs of equal states share one entry, so a deeply nested
// file with few changes of state costs almost nothing.
struct Frame {
  long long uc;
  bool ignorable;
  uint32_t count;
};

}  // namespace

// State machine
// -------------
// State: ignorable (nothing is emitted while on), unicode skip count `uc` (fallback characters
// after each \u, set by \uc), pending skip (fallback characters still to drop), and the group
// stack of saved (uc, ignorable) pairs.
// Events, one per token:
//   "{"             pending := 0; push (uc, ignorable)
//   "}"             pending := 0; pop and restore, unless the stack is empty
//   control symbol  pending := 0; "~" no-break space, "{" "}" "\" themselves, "*" ignorable
//   control word    pending := 0; destination: ignorable; then (when not ignorable) special
//                   characters, \uc sets uc, \u emits a code point and sets pending := uc
//   hex escape      dropped while pending > 0 (pending - 1), else its Windows-1252 character
//   raw line break  nothing; pending unchanged
//   literal         dropped while pending > 0 (pending - 1), else emitted
// An ignorable group stays ignorable until it closes, so everything nested in it is dropped.
std::string rtf_to_text(std::string_view source) {
  std::string fixed;
  if (!utf8_valid(source)) {
    fixed = utf8_fix(source);
    source = fixed;
  }
  Tokenizer tokens(source);
  Output out;
  std::vector<Frame> stack;
  bool ignorable = false;
  long long uc = 1, pending = 0;

  Token t;
  while (tokens.next(t)) {
    switch (t.kind) {
      case Kind::Brace:
        pending = 0;
        if (t.byte == '{') {
          if (!stack.empty() && stack.back().uc == uc && stack.back().ignorable == ignorable &&
              stack.back().count < UINT32_MAX)
            ++stack.back().count;
          else
            stack.push_back({uc, ignorable, 1});
        } else if (!stack.empty()) {
          uc = stack.back().uc;
          ignorable = stack.back().ignorable;
          if (--stack.back().count == 0) stack.pop_back();
        }
        break;
      case Kind::Symbol:
        pending = 0;
        if (t.text == "*") {
          ignorable = true;
        } else if (!ignorable) {
          if (t.text == "~")
            out.text("\u00A0");
          else if (t.text == "{" || t.text == "}" || t.text == "\\")
            out.text(t.text);
        }
        break;
      case Kind::Word: {
        pending = 0;
        if (_RTF_DEST.count(t.text)) {
          ignorable = true;
        } else if (ignorable) {
          // inside a dropped group no word has an effect
        } else if (auto sp = _RTF_SPECIAL.find(t.text); sp != _RTF_SPECIAL.end()) {
          out.text(sp->second);
        } else if (t.text == "uc") {
          uc = t.param.value_or(1);
        } else if (t.text == "u") {
          if (!t.param) throw Error("ValueError", "RTF \\u control word without a number");
          long long v = *t.param < 0 ? *t.param + 65536 : *t.param;
          if (v < 0 || v > 0x10FFFF)
            throw Error("ValueError",
                        "RTF \\u value is not a character: " + std::to_string(*t.param));
          out.code(static_cast<char32_t>(v));
          pending = uc;
        }
        break;
      }
      case Kind::Hex:
        if (pending > 0)
          --pending;
        else if (!ignorable)
          out.text(cp1252_to_utf8(std::string(1, static_cast<char>(t.byte))));
        break;
      case Kind::Break:
        break;
      case Kind::Literal: {
        size_t i = 0;
        for (; i < t.text.size() && pending > 0; --pending) {
          ++i;  // drop one whole character
          while (i < t.text.size() && _continuation(t.text[i])) ++i;
        }
        if (!ignorable) out.text(t.text.substr(i));
        break;
      }
    }
  }
  return out.finish();
}

Doc ext_rtf(const fs::path& path) {
  const std::string bytes = read_file_prefix(path, MAX_TEXT);
  // Unescaped bytes are ISO-8859-1 characters; no code page named in the file is consulted.
  return _paragraph_doc(rtf_to_text(latin1_to_utf8(bytes)));
}

}  // namespace qlm
