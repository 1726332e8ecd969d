/*
 * Reads members of ZIP archives through libzip and builds libxml2 trees from the XML ones, under
 * limits on inflated bytes and on nodes. ZipMember inflates one entry piece by piece, and XmlFeed
 * pushes pieces into a parser whose callbacks count nodes before the tree grows; _xml joins the
 * two, while parse_xml feeds text already in memory. On top of that, _rels_list finds a part's
 * relationship file and resolves its targets to member names. An absent member gives an empty
 * result from Zip::read and _xml, but a broken limit throws.
 */
#include "extract/zip.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/xmlIO.h>
#include <zip.h>

#include <mutex>
#include <unordered_map>
#include <vector>

#include "extract/xml_nodes.h"
#include "util/error.h"
#include "util/wide.h"

namespace qlm {

namespace {

zip_t* Z(void* p) { return static_cast<zip_t*>(p); }

// Every external entity, DTD or document the parser might ask for is refused.
xmlParserInputPtr _refuse_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

}  // namespace

// The entity loader is global to the process, so it is installed once, whichever thread comes
// first, and holds for other users of libxml2 too. XmlFeed calls this before it creates its
// parser.
int xml_parse_options() {
  static std::once_flag once;
  std::call_once(once, [] {
    xmlInitParser();
    xmlSetExternalEntityLoader(_refuse_entity);
  });
  // Deliberately absent: NOENT, DTDLOAD, DTDVALID, XINCLUDE, HUGE.
  return XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
}

Zip::Zip(const fs::path& path) {
  int err = 0;
#if defined(_WIN32)
  // By its wide name: libzip would read a narrow one in the ANSI code page.
  zip_error_t opened;
  zip_error_init(&opened);
  if (zip_source_t* src = zip_source_win32w_create(path.c_str(), 0, -1, &opened)) {
    z_ = zip_open_from_source(src, ZIP_RDONLY, &opened);
    // An opened archive owns its source; after a failed open it is still ours to free.
    if (!z_) zip_source_free(src);
  }
  // The code must be taken before zip_error_fini clears the error.
  err = zip_error_code_zip(&opened);
  zip_error_fini(&opened);
#else
  z_ = zip_open(path.c_str(), ZIP_RDONLY, &err);
#endif
  if (!z_) {
    // Only failures to reach or read the file name its path as an OSError; other codes mean the
    // content is not a usable archive.
    if (err == ZIP_ER_OPEN || err == ZIP_ER_NOENT || err == ZIP_ER_READ) {
      zip_error_t e;
      zip_error_init_with_code(&e, err);
      std::string msg = zip_error_strerror(&e);
      zip_error_fini(&e);
      throw Error("OSError", msg + ": '" + text_of(path) + "'");
    }
    throw Error("BadZipFile", "File is not a zip file");
  }
}

// Discarding closes the archive without trying to write anything back.
Zip::~Zip() {
  if (z_) zip_discard(Z(z_));
}

bool Zip::has(const std::string& name) const {
  return zip_name_locate(Z(z_), name.c_str(), 0) >= 0;
}

// This is the size the archive records, not a measured one; nothing is returned when the member or
// its size is missing.
std::optional<long long> Zip::size(const std::string& name) const {
  zip_stat_t st;
  if (zip_stat(Z(z_), name.c_str(), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    return std::nullopt;
  return static_cast<long long>(st.size);
}

std::vector<std::string> Zip::names() const {
  std::vector<std::string> out;
  zip_int64_t n = zip_get_num_entries(Z(z_), 0);
  for (zip_int64_t i = 0; i < n; ++i)
    if (const char* s = zip_get_name(Z(z_), i, 0)) out.emplace_back(s);
  return out;
}

// A member whose recorded size is over the limit is refused before anything is inflated. The
// handle is opened last, so a throw before that leaves nothing to close, which matters because the
// destructor does not run for a constructor that throws.
ZipMember::ZipMember(const Zip& zip, const std::string& name, long long limit)
    : name_(name), limit_(limit) {
  zip_t* z = Z(zip.raw());
  zip_int64_t idx = zip_name_locate(z, name.c_str(), 0);
  if (idx < 0) throw Error("KeyError", "There is no item named '" + name + "' in the archive");
  zip_stat_t st;
  if (zip_stat_index(z, idx, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) &&
      st.size > static_cast<zip_uint64_t>(limit))
    throw Error("BadZipFile",
                "Member '" + name + "' is larger than " + std::to_string(limit) + " bytes");
  f_ = zip_fopen_index(z, idx, 0);
  if (!f_) throw Error("BadZipFile", "Cannot open member '" + name + "': " + zip_strerror(z));
}

ZipMember::~ZipMember() {
  if (f_) zip_fclose(static_cast<zip_file_t*>(f_));
}

// Returns 0 at the end of the member, which is what ends the callers' loops. The total is checked
// after each piece, so at most one buffer is inflated beyond the limit; exactly the limit is still
// allowed.
size_t ZipMember::read(char* buf, size_t n) {
  auto* f = static_cast<zip_file_t*>(f_);
  zip_int64_t got = zip_fread(f, buf, n);
  if (got < 0) throw Error("BadZipFile", "Bad member '" + name_ + "': " + zip_file_strerror(f));
  // The size recorded in the archive may lie; the inflated bytes are what count.
  total_ += got;
  if (total_ > limit_)
    throw Error("BadZipFile",
                "Member '" + name_ + "' inflates past " + std::to_string(limit_) + " bytes");
  return static_cast<size_t>(got);
}

std::optional<std::string> Zip::read(const std::string& name, long long limit) const {
  if (!has(name)) return std::nullopt;
  ZipMember m(*this, name, limit);
  std::string out;
  std::vector<char> buf(1 << 16);
  while (size_t got = m.read(buf.data(), buf.size())) out.append(buf.data(), got);
  return out;
}

namespace {

// Counts the nodes a parse builds (elements, attributes, text pieces) and halts the parse past
// the limit, so that a small member cannot demand gigabytes of tree.
struct NodeBudget {
  long long count = 0, max = MAX_XML_NODES;
};

// The context arrives as ctx because the push parser is created without user data of its own. With
// a limit of 100 the 100th node passes and the 101st stops the parse. It only stops and does not
// throw, since an exception must not cross libxml2's C frames; XmlFeed::_check throws later.
bool _count_nodes(void* ctx, long long n) {
  auto* b = static_cast<NodeBudget*>(static_cast<xmlParserCtxtPtr>(ctx)->_private);
  b->count += n;
  if (b->count <= b->max) return true;
  xmlStopParser(static_cast<xmlParserCtxtPtr>(ctx));
  return false;
}

// An element with three attributes costs 4, charged before libxml2 builds any of them.
void _start_element(void* ctx, const xmlChar* local, const xmlChar* prefix, const xmlChar* uri,
                    int nb_ns, const xmlChar** ns, int nb_attrs, int nb_defaulted,
                    const xmlChar** attrs) {
  if (_count_nodes(ctx, 1 + nb_attrs))
    xmlSAX2StartElementNs(ctx, local, prefix, uri, nb_ns, ns, nb_attrs, nb_defaulted, attrs);
}

void _characters(void* ctx, const xmlChar* ch, int len) {
  if (_count_nodes(ctx, 1)) xmlSAX2Characters(ctx, ch, len);
}

void _cdata(void* ctx, const xmlChar* ch, int len) {
  if (_count_nodes(ctx, 1)) xmlSAX2CDataBlock(ctx, ch, len);
}

// Frees the context but not the tree hanging from it, which ~XmlFeed or finish() has to take care
// of.
struct CtxtFree {
  void operator()(xmlParserCtxt* c) const { xmlFreeParserCtxt(c); }
};

}  // namespace

namespace {

// A namespace-aware parser fed in pieces, counting what it builds.
class XmlFeed {
 public:
  explicit XmlFeed(long long max_nodes) {
    budget_.max = max_nodes;
    int opts = xml_parse_options();
    ctxt_.reset(xmlCreatePushParserCtxt(nullptr, nullptr, nullptr, 0, nullptr));
    if (!ctxt_) throw Error("MemoryError", "cannot create an XML parser");
    xmlCtxtUseOptions(ctxt_.get(), opts);
    // The parser keeps this address, so the object must stay where it is; its unique_ptr member
    // and declared destructor rule out copies and moves.
    ctxt_->_private = &budget_;
    // Set after the options, because applying options can itself change the handler table.
    ctxt_->sax->startElementNs = _start_element;
    ctxt_->sax->characters = _characters;
    ctxt_->sax->cdataBlock = _cdata;
  }
  ~XmlFeed() {
    if (ctxt_ && ctxt_->myDoc) xmlFreeDoc(ctxt_->myDoc);
  }

  // False once the parse has failed or stopped; feeding more is then pointless.
  bool feed(const char* data, size_t size, bool last) {
    if (xmlParseChunk(ctxt_.get(), data, static_cast<int>(size), last ? 1 : 0) != 0) failed_ = true;
    // Runs before the result is returned, so that going over the limit surfaces as a ValueError
    // and not as ordinary malformed XML.
    _check();
    return !failed_;
  }

  // The tree when the text was well-formed, else null.
  XmlDocPtr finish() {
    _check();
    XmlDocPtr doc(ctxt_->myDoc);
    // Ownership has passed to doc, so the destructor must not free the tree again. A tree that
    // turns out malformed is released with doc on the return below.
    ctxt_->myDoc = nullptr;
    if (failed_ || !ctxt_->wellFormed) return nullptr;
    return doc;
  }

 private:
  void _check() const {
    if (budget_.count > budget_.max)
      throw Error("ValueError", "XML part has more than " + std::to_string(budget_.max) + " nodes");
  }
  std::unique_ptr<xmlParserCtxt, CtxtFree> ctxt_;
  NodeBudget budget_;
  bool failed_ = false;
};

}  // namespace

XmlDocPtr parse_xml(const std::string& text, long long max_nodes) {
  XmlFeed f(max_nodes);
  // Pieces of 1 MiB keep each size within the int that xmlParseChunk takes; 2.5 MiB of text goes
  // in as three.
  constexpr size_t STEP = 1 << 20;
  for (size_t at = 0; at < text.size(); at += STEP)
    if (!f.feed(text.data() + at, std::min(STEP, text.size() - at), false)) return nullptr;
  // Only this closing call reveals a document that stops early, such as one with an unclosed root.
  // Its result can be ignored because finish() looks at the same failure flag.
  f.feed(nullptr, 0, true);
  return f.finish();
}

// Null stands for both an absent member and malformed XML; callers cannot tell them apart.
XmlDocPtr _xml(const Zip& zip, const std::string& member) {
  if (!zip.has(member)) return nullptr;
  // Streamed from the archive: no copy of the whole member is held beside the tree.
  ZipMember m(zip, member, MAX_MEMBER_BYTES);
  XmlFeed f(MAX_XML_NODES);
  std::vector<char> buf(1 << 16);
  while (size_t got = m.read(buf.data(), buf.size()))
    if (!f.feed(buf.data(), got, false)) return nullptr;
  f.feed(nullptr, 0, true);
  return f.finish();
}

namespace {

// Joins a relative target to the part's folder and normalises it: empty and "." segments go, ".."
// removes the segment before it (or stays when there is none), leading slashes go.
std::string _resolve(const std::string& folder, const std::string& target) {
  // A rooted target counts from the top of the archive, so the folder is ignored: "/word/a.xml"
  // gives "word/a.xml".
  if (!target.empty() && target[0] == '/') {
    size_t keep = target.find_first_not_of('/');
    return keep == std::string::npos ? "" : target.substr(keep);
  }
  // With folder "word", the target "../media/./a.png" pops "word", skips "." and gives
  // "media/a.png". An empty folder adds a leading slash, whose empty segment is dropped.
  std::string joined = folder + "/" + target;
  std::vector<std::string> segs;
  size_t i = 0;
  while (i <= joined.size()) {
    size_t j = joined.find('/', i);
    if (j == std::string::npos) j = joined.size();
    std::string s = joined.substr(i, j - i);
    i = j + 1;
    if (s.empty() || s == ".") continue;
    // A ".." that was kept is not removed by the next one, so "../../a" from the top stays as it
    // is.
    if (s == ".." && !segs.empty() && segs.back() != "..") {
      segs.pop_back();
      continue;
    }
    segs.push_back(s);
  }
  std::string out;
  for (const auto& s : segs) out += (out.empty() ? "" : "/") + s;
  return out;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> _rels_list(const Zip& zip,
                                                            const std::string& part) {
  size_t slash = part.rfind('/');
  std::string folder = slash == std::string::npos ? "" : part.substr(0, slash);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  // "word/document.xml" leads to "word/_rels/document.xml.rels", and an empty part to
  // "_rels/.rels", the relationships of the package itself.
  std::string rels = (folder.empty() ? "" : folder + "/") + "_rels/" + file + ".rels";
  std::vector<std::pair<std::string, std::string>> out;
  std::unordered_map<std::string, size_t> at;  // Id -> position in out
  XmlDocPtr doc = _xml(zip, rels);
  if (!doc) return out;
  xmlNode* root = xmlDocGetRootElement(doc.get());
  if (!root) return out;
  auto take = [&](xmlNode* el) {
    if (!is_el(el, NS_PR, "Relationship")) return;
    // External targets lie outside the archive and have no member name to resolve to.
    if (attr(el, "TargetMode") == "External") return;
    std::string id = attr(el, "Id").value_or("");
    std::string name = _resolve(folder, attr(el, "Target").value_or(""));
    // A repeated Id keeps its first position but takes the last target: r1 to a, r2 to b, r1 to c
    // yields r1 to c, then r2 to b. Relationships without an Id share the empty one.
    auto [it, fresh] = at.emplace(id, out.size());
    if (fresh)
      out.emplace_back(id, name);
    else
      out[it->second].second = name;
  };
  // walk_elements does not visit the root, so it is offered separately.
  take(root);
  walk_elements(root, [&](xmlNode* el) {
    take(el);
    return true;
  });
  return out;
}

// Sorted by Id, so document order is lost; use _rels_list where order matters.
std::map<std::string, std::string> _rels(const Zip& zip, const std::string& part) {
  std::map<std::string, std::string> m;
  for (auto& [k, v] : _rels_list(zip, part)) m[k] = v;
  return m;
}

}  // namespace qlm
