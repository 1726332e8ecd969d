// E-mail messages and web archives (eml, mht) through GMime: five headers, the best text part as
// body, the names of the attachments.
#include <gmime/gmime.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include "extract/charset.h"
#include "extract/doc.h"
#include "extract/formats.h"
#include "extract/html.h"
#include "extract/plain_text.h"
#include "extract/readers.h"
#include "util/error.h"
#include "util/files.h"
#include "util/html_entities.h"
#include "util/trim.h"
#include "util/utf8.h"

namespace qlm {
namespace {

constexpr const char* HEADERS[] = {"Subject", "From", "To", "Cc", "Date"};

void _init_gmime() {
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

struct Unref {
  void operator()(void* p) const {
    if (p) g_object_unref(p);
  }
};
template <typename T>
using Ref = std::unique_ptr<T, Unref>;

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The part's type in lower case; a Content-Type header without exactly one slash between a type
// and a subtype counts as text/plain.
std::string _mime_type(GMimeObject* part) {
  if (const char* raw = g_mime_object_get_header(part, "Content-Type")) {
    std::string_view v(raw);
    std::string bare(trim_sp_tab_cr_lf(v.substr(0, v.find(';'))));
    size_t slash = bare.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == bare.size() ||
        bare.find('/', slash + 1) != std::string::npos)
      return "text/plain";
  }
  GMimeContentType* ct = g_mime_object_get_content_type(part);
  if (!ct) return "text/plain";
  char* s = g_mime_content_type_get_mime_type(ct);
  std::string type = s ? _lower(s) : "text/plain";
  g_free(s);
  return type;
}

bool _is_attachment(GMimeObject* part) {
  GMimeContentDisposition* d = g_mime_object_get_content_disposition(part);
  return d && g_mime_content_disposition_is_attachment(d);
}

std::string _strip_angles(const char* id) {
  std::string s(trim_sp_tab_cr_lf(id ? id : ""));
  if (s.size() >= 2 && s.front() == '<' && s.back() == '>') s = s.substr(1, s.size() - 2);
  return s;
}

std::vector<GMimeObject*> _subparts(GMimeObject* multipart) {
  std::vector<GMimeObject*> kids;
  auto* mp = GMIME_MULTIPART(multipart);
  for (int i = 0, n = g_mime_multipart_get_count(mp); i < n; ++i)
    if (GMimeObject* k = g_mime_multipart_get_part(mp, i)) kids.push_back(k);
  return kids;
}

// The root of a multipart/related part: the sub-part whose Content-ID is the start parameter,
// else the first one.
GMimeObject* _related_root(GMimeObject* related, const std::vector<GMimeObject*>& kids) {
  if (kids.empty()) return nullptr;
  if (const char* start = g_mime_object_get_content_type_parameter(related, "start")) {
    const std::string want = _strip_angles(start);
    for (GMimeObject* k : kids)
      if (_strip_angles(g_mime_object_get_content_id(k)) == want) return k;
  }
  return kids.front();
}

// Depth-first search for the body part: the first text/plain candidate, else the first
// text/html one. Attachments are not entered, of a multipart/related part only its root is,
// and attached messages or other leaves are neither candidates nor entered.
GMimeObject* _body_part(GMimeObject* top) {
  GMimeObject* html = nullptr;
  std::vector<GMimeObject*> stack{top};
  while (!stack.empty()) {
    GMimeObject* part = stack.back();
    stack.pop_back();
    if (_is_attachment(part)) continue;
    const std::string type = _mime_type(part);
    if (GMIME_IS_MULTIPART(part)) {
      std::vector<GMimeObject*> kids = _subparts(part);
      if (type == "multipart/related") {
        GMimeObject* root = _related_root(part, kids);
        kids.assign(root ? 1 : 0, root);
      }
      stack.insert(stack.end(), kids.rbegin(), kids.rend());
    } else if (GMIME_IS_PART(part)) {
      if (type == "text/plain") return part;
      if (type == "text/html" && !html) html = part;
    }
  }
  return html;
}

// The part's content with its transfer encoding undone, decoded with its charset (ASCII when it
// names none), undecodable bytes replaced; nothing when the charset is unknown.
std::optional<std::string> _part_text(GMimeObject* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(GMIME_PART(part));
  if (!content) return std::nullopt;
  Ref<GMimeStream> mem(g_mime_stream_mem_new());
  if (g_mime_data_wrapper_write_to_stream(content, mem.get()) < 0) return std::nullopt;
  GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
  std::string_view data(bytes ? reinterpret_cast<const char*>(bytes->data) : "",
                        bytes ? bytes->len : 0);
  const char* charset = g_mime_object_get_content_type_parameter(part, "charset");
  std::string name(trim_sp_tab_cr_lf(charset ? charset : ""));
  return decode_replace(data, name.empty() ? "US-ASCII" : name);
}

std::string _body(GMimeObject* top) {
  GMimeObject* part = top ? _body_part(top) : nullptr;
  if (!part) return "";
  auto text = _part_text(part);
  if (!text) return "";
  return _mime_type(part) == "text/html" ? html_to_text(*text) : *text;
}

std::string _file_name(GMimeObject* part) {
  const char* name = g_mime_object_get_content_disposition_parameter(part, "filename");
  if (!name || !*name) name = g_mime_object_get_content_type_parameter(part, "name");
  return name ? utf8_fix(name) : "";
}

// File names of the message's own sub-parts that are not its body: none for
// multipart/alternative, all but the root for multipart/related, otherwise all but the first
// non-attachment part of each text and multipart body type.
std::vector<std::string> _attachments(GMimeObject* top) {
  std::vector<std::string> names;
  if (!top || !GMIME_IS_MULTIPART(top)) return names;
  const std::string type = _mime_type(top);
  if (type == "multipart/alternative") return names;
  std::vector<GMimeObject*> kids = _subparts(top);
  GMimeObject* root = type == "multipart/related" ? _related_root(top, kids) : nullptr;
  std::vector<std::string> seen;
  for (GMimeObject* k : kids) {
    if (type == "multipart/related") {
      if (k == root) continue;
    } else {
      const std::string t = _mime_type(k);
      const bool body_type = t == "text/plain" || t == "text/html" || t == "multipart/related" ||
                             t == "multipart/alternative";
      if (body_type && !_is_attachment(k) && std::find(seen.begin(), seen.end(), t) == seen.end()) {
        seen.push_back(t);
        continue;
      }
    }
    if (std::string name = _file_name(k); !name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Block _head_block(const std::string& name, const std::string& value) {
  return {name + ": " + value, "<p class=\"mailhead\"><b>" + name + ":</b> " + esc(value) + "</p>"};
}

}  // namespace

Doc ext_eml(const fs::path& path) {
  // The scan leaves out files over MAX_SIZE, so the whole file is read.
  const std::string bytes = read_file_prefix(path, MAX_SIZE);
  _init_gmime();
  Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
  Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
  Ref<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), nullptr));

  Doc doc;
  doc.kind = "flow";
  std::string body;
  if (message) {
    GMimeHeaderList* headers = g_mime_object_get_header_list(GMIME_OBJECT(message.get()));
    for (const char* name : HEADERS) {
      GMimeHeader* h = g_mime_header_list_get_header(headers, name);
      const char* value = h ? g_mime_header_get_value(h) : nullptr;
      std::string v(trim_sp_tab_cr_lf(utf8_fix(value ? value : "")));
      if (!v.empty()) doc.blocks.push_back(_head_block(name, v));
    }
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    std::vector<std::string> names = _attachments(top);
    if (!names.empty()) {
      std::string joined;
      for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
      doc.blocks.push_back({"Attachments: " + joined,
                            "<p class=\"mailhead\"><b>Attachments:</b> " + esc(joined) + "</p>"});
    }
    body = _body(top);
  } else {
    // No header block at all (an empty file, or text without headers): the whole file is the
    // body of a plain-text message without a charset.
    body = *decode_replace(bytes, "US-ASCII");
  }
  doc.blocks.push_back({"", "<hr>"});
  for (Block& b : _paragraph_doc(body).blocks) doc.blocks.push_back(std::move(b));
  return doc;
}

}  // namespace qlm
