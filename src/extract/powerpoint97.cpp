// PowerPoint 97 presentations: the Current User stream points at the newest edit of the
// PowerPoint Document stream; the chain of edits gives the persist directory (object number to
// stream offset); the document container lists the slides and the notes pages in order, with the
// text of their placeholders; each slide's drawing holds its text boxes in drawing order, with
// their text or a reference to a placeholder text of the list.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "extract/doc.h"
#include "extract/le_bytes.h"
#include "extract/legacy_office.h"
#include "extract/limits.h"
#include "extract/plain_text.h"
#include "extract/pptx.h"
#include "extract/text_budget.h"
#include "util/error.h"
#include "util/utf8.h"

namespace qlm {
namespace {

enum : uint16_t {
  R_DOCUMENT = 0x03E8,
  R_SLIDE = 0x03EE,
  R_SLIDE_ATOM = 0x03EF,
  R_NOTES = 0x03F0,
  R_SLIDE_PERSIST = 0x03F3,
  R_PPDRAWING = 0x040C,
  R_OUTLINE_TEXT_REF = 0x0F9E,
  R_TEXT_CHARS = 0x0FA0,
  R_TEXT_BYTES = 0x0FA8,
  R_SLIDE_LIST = 0x0FF0,
  R_USER_EDIT = 0x0FF5,
  R_PERSIST_DIRECTORY = 0x1772,
  R_CLIENT_TEXTBOX = 0xF00D,
};
constexpr uint32_t HEADER_PLAIN = 0xE391C05F;
constexpr uint32_t HEADER_ENCRYPTED = 0xF3D1C4DF;
constexpr uint16_t LIST_SLIDES = 0, LIST_NOTES = 2;
constexpr int MAX_DEPTH = 32;  // drawings nest groups; real ones stay far below this

struct Rec {
  uint16_t ver_inst = 0;
  uint16_t type = 0;
  std::string_view body;
  bool container() const { return (ver_inst & 0x0F) == 0x0F; }
  uint16_t instance() const { return ver_inst >> 4; }
};

// The record whose header starts at `at`; a body that runs past the bytes is cut at their end.
Rec _rec(std::string_view b, size_t at) {
  Rec r{le16(b, at), le16(b, at + 2), {}};
  const uint32_t len = le32(b, at + 4);
  r.body = b.substr(at + 8, std::min<size_t>(len, b.size() - at - 8));
  return r;
}

// The text of a text atom: paragraphs end at carriage returns, a vertical tab breaks a line.
std::string _atom_text(const Rec& r) {
  std::string text = r.type == R_TEXT_CHARS ? utf16_to_utf8(r.body, false) : latin1_to_utf8(r.body);
  for (char& c : text) {
    if (c == '\r')
      c = '\v';
    else if (c == '\v')
      c = '\n';
  }
  return text;
}

// A slide or notes page of a slide list: its object number, id and placeholder texts.
struct ListEntry {
  uint32_t persist_ref = 0;
  uint32_t slide_id = 0;
  std::vector<std::string> texts;
};

class Presentation {
 public:
  Presentation(std::string_view stream, uint32_t current_edit) : s_(stream) {
    // A file whose records are read more than a few times over is a loop, not a presentation.
    visits_left_ = static_cast<long long>(s_.size() / 8) * 4 + 1024;
    _persist_directory(current_edit);
  }

  // The slide blocks, within the text budget.
  std::vector<Block> blocks() {
    const Rec doc = _object(doc_ref_, R_DOCUMENT).value_or(Rec{});
    if (doc.type != R_DOCUMENT) throw Error("FormatError", "no document container");
    std::vector<ListEntry> slides, notes;
    for (const Rec& child : _children(doc.body)) {
      if (child.type != R_SLIDE_LIST) continue;
      if (child.instance() == LIST_SLIDES) slides = _list(child);
      if (child.instance() == LIST_NOTES) notes = _list(child);
    }
    std::map<uint32_t, const ListEntry*> notes_by_id;
    for (const ListEntry& page : notes) notes_by_id.emplace(page.slide_id, &page);
    TextBudget budget;
    std::vector<Block> out;
    int number = 0;
    for (const ListEntry& slide : slides) {
      if (budget.spent() || visits_left_ <= 0) break;
      ++number;
      std::vector<std::string> paras, note_paras;
      std::optional<uint32_t> notes_id;
      if (auto rec = _object(slide.persist_ref, R_SLIDE)) {
        paras = _drawing_paras(*rec, slide.texts);
        for (const Rec& child : _children(rec->body))
          if (child.type == R_SLIDE_ATOM && child.body.size() >= 20)
            notes_id = le32(child.body, 16);
      } else {
        paras = _paras(slide.texts);
      }
      auto page = notes_id && *notes_id != 0 ? notes_by_id.find(*notes_id) : notes_by_id.end();
      if (page != notes_by_id.end()) {
        auto rec = _object(page->second->persist_ref, R_NOTES);
        note_paras = rec ? _drawing_paras(*rec, page->second->texts) : _paras(page->second->texts);
      }
      if (!budget.add(out, _slide_block(number, paras, note_paras))) break;
    }
    return out;
  }

 private:
  // Every record in a container's body, in order. Each counts against the visits left.
  std::vector<Rec> _children(std::string_view body) {
    std::vector<Rec> out;
    for (size_t at = 0; at + 8 <= body.size() && visits_left_ > 0; --visits_left_) {
      out.push_back(_rec(body, at));
      at += 8 + out.back().body.size();
    }
    return out;
  }

  // Reads the chain of edits, newest first, into the map of object offsets: the newest edit's
  // entry for an object wins. Each edit is read once, so a chain that loops ends.
  void _persist_directory(uint32_t edit) {
    std::set<uint32_t> seen, dirs_seen;
    bool newest = true;
    while (seen.insert(edit).second) {
      const bool there = edit <= s_.size() && s_.size() - edit >= 8;
      const Rec e = there ? _rec(s_, edit) : Rec{};
      if (e.type != R_USER_EDIT || e.body.size() < 20) {
        if (newest) throw Error("FormatError", "no current edit");
        break;
      }
      if (newest) doc_ref_ = le32(e.body, 16);
      newest = false;
      const uint32_t dir_at = le32(e.body, 12);
      const Rec dir = dir_at <= s_.size() && s_.size() - dir_at >= 8 ? _rec(s_, dir_at) : Rec{};
      if (dir.type == R_PERSIST_DIRECTORY && dirs_seen.insert(dir_at).second) {
        for (size_t at = 0; at + 4 <= dir.body.size();) {
          const uint32_t head = le32(dir.body, at);
          at += 4;
          for (uint32_t k = 0; k < (head >> 20) && at + 4 <= dir.body.size(); ++k, at += 4)
            offsets_.emplace((head & 0xFFFFF) + k, le32(dir.body, at));
        }
      }
      const uint32_t older = le32(e.body, 8);
      if (older == 0) break;
      edit = older;
    }
  }

  // The record of an object when it is of the wanted type.
  std::optional<Rec> _object(uint32_t ref, uint16_t type) {
    auto it = offsets_.find(ref);
    if (it == offsets_.end() || it->second > s_.size() || s_.size() - it->second < 8)
      return std::nullopt;
    Rec r = _rec(s_, it->second);
    if (r.type != type) return std::nullopt;
    return r;
  }

  std::vector<ListEntry> _list(const Rec& list) {
    std::vector<ListEntry> out;
    for (const Rec& child : _children(list.body)) {
      if (child.type == R_SLIDE_PERSIST && child.body.size() >= 16) {
        out.push_back({le32(child.body, 0), le32(child.body, 12), {}});
      } else if ((child.type == R_TEXT_CHARS || child.type == R_TEXT_BYTES) && !out.empty()) {
        out.back().texts.push_back(_atom_text(child));
      }
    }
    return out;
  }

  // The paragraphs of a slide's or notes page's text boxes in drawing order; a box that refers
  // to a placeholder text takes it from `texts`. Without text boxes, the placeholder texts.
  // Gathering stops at MAX_TEXT bytes: boxes may refer to one long text any number of times.
  std::vector<std::string> _drawing_paras(const Rec& page, const std::vector<std::string>& texts) {
    std::vector<std::string> found;
    found_bytes_ = 0;
    for (const Rec& child : _children(page.body))
      if (child.type == R_PPDRAWING) _walk(child.body, 0, texts, found);
    return _paras(found.empty() ? texts : found);
  }

  void _walk(std::string_view body, int depth, const std::vector<std::string>& texts,
             std::vector<std::string>& found) {
    if (depth > MAX_DEPTH) return;
    for (const Rec& r : _children(body)) {
      if (r.type == R_CLIENT_TEXTBOX) {
        for (const Rec& atom : _children(r.body)) {
          if (found_bytes_ >= MAX_TEXT) return;
          if (atom.type == R_TEXT_CHARS || atom.type == R_TEXT_BYTES) {
            found.push_back(_atom_text(atom));
          } else if (atom.type == R_OUTLINE_TEXT_REF && atom.body.size() >= 4) {
            const uint32_t i = le32(atom.body, 0);
            if (i >= texts.size()) continue;
            found.push_back(texts[i]);
          } else {
            continue;
          }
          found_bytes_ += static_cast<long long>(found.back().size());
        }
      } else if (r.container()) {
        _walk(r.body, depth + 1, texts, found);
      }
    }
  }

  // Texts cut into their paragraphs; blank ones are left out.
  static std::vector<std::string> _paras(const std::vector<std::string>& texts) {
    std::vector<std::string> out;
    for (const std::string& t : texts) {
      size_t start = 0;
      while (start <= t.size()) {
        size_t end = t.find('\v', start);
        if (end == std::string::npos) end = t.size();
        std::string para = t.substr(start, end - start);
        if (!is_blank(para)) out.push_back(std::move(para));
        start = end + 1;
      }
    }
    return out;
  }

  std::string_view s_;
  std::map<uint32_t, uint32_t> offsets_;
  uint32_t doc_ref_ = 0;
  long long visits_left_ = 0;
  long long found_bytes_ = 0;  // text gathered for the page being read
};

}  // namespace

Doc _powerpoint97_doc(const CompoundFile& file) {
  if (file.has("EncryptedSummary")) return _encrypted_doc();
  const auto user = file.read("Current User", 4096);
  if (!user) throw Error("FormatError", "no Current User stream");
  const uint32_t token = le32(*user, 12);
  if (token == HEADER_ENCRYPTED) return _encrypted_doc();
  if (token != HEADER_PLAIN) throw Error("FormatError", "not a PowerPoint 97 presentation");
  const auto stream = file.read("PowerPoint Document", MAX_TEXT);
  if (!stream) throw Error("FormatError", "no PowerPoint Document stream");
  Presentation pres(*stream, le32(*user, 16));
  return Doc{.kind = "flow", .blocks = pres.blocks()};
}

}  // namespace qlm
