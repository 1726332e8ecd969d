// ZIP containers and their XML members, shared by every ZIP-based reader (OOXML, OpenDocument).
// XML is parsed with namespaces, never loading DTDs or external entities.
#pragma once
#include <libxml/tree.h>

#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qlm {

namespace fs = std::filesystem;

struct XmlDocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using XmlDocPtr = std::unique_ptr<xmlDoc, XmlDocFree>;

// The most bytes one member may inflate to when read whole or parsed as a tree.
constexpr long long MAX_MEMBER_BYTES = 256LL << 20;

// An open ZIP archive (read only). Opening a file that is not a ZIP throws
// Error("BadZipFile", ...). Member reads are bounded: inflating more than `limit` bytes throws.
class Zip {
 public:
  explicit Zip(const fs::path& path);
  ~Zip();
  Zip(const Zip&) = delete;
  Zip& operator=(const Zip&) = delete;

  bool has(const std::string& name) const;
  // The uncompressed size the archive records for the member, or nothing when it lacks the
  // member (the record may lie: ZipMember counts what really inflates).
  std::optional<long long> size(const std::string& name) const;
  // The member's bytes, or nothing when absent. Throws when it inflates past `limit` bytes.
  std::optional<std::string> read(const std::string& name,
                                  long long limit = MAX_MEMBER_BYTES) const;
  // Member names in archive order.
  std::vector<std::string> names() const;
  void* raw() const { return z_; }

 private:
  void* z_ = nullptr;  // zip_t*
};

// One member opened for sequential reading (streamed XML). Counts the bytes it inflates and
// throws Error("BadZipFile", ...) once they pass `limit`, or when the data is damaged.
// A missing member throws Error("KeyError", ...).
class ZipMember {
 public:
  ZipMember(const Zip& zip, const std::string& name, long long limit);
  ~ZipMember();
  ZipMember(const ZipMember&) = delete;
  ZipMember& operator=(const ZipMember&) = delete;

  // Up to n bytes; 0 at the end of the member.
  size_t read(char* buf, size_t n);

 private:
  void* f_ = nullptr;  // zip_file_t*
  std::string name_;
  long long limit_ = 0, total_ = 0;
};

// libxml2 parser options for every parse (DOM and streamed): XML_PARSE_NONET and no error output;
// never NOENT, DTDLOAD, DTDVALID, XINCLUDE or HUGE. The first call also installs, process-wide,
// an external-entity loader that refuses every external entity, DTD and document.
int xml_parse_options();

// The most nodes (elements, attributes, pieces of text) one parsed XML tree may hold: far above
// any real office part, far below what a small deflated member can expand to.
constexpr long long MAX_XML_NODES = 10000000;

// Parses XML text with namespaces, without entities from outside; null when malformed.
// Throws Error("ValueError", ...) when the tree would pass `max_nodes`.
XmlDocPtr parse_xml(const std::string& text, long long max_nodes = MAX_XML_NODES);

// The member parsed as XML, or null when the member is missing or malformed. Other failures
// (damaged data, a member past the read limit or MAX_XML_NODES) throw.
XmlDocPtr _xml(const Zip& zip, const std::string& member);

// The relationship map of a part: Id -> member name (no leading "/"); external targets left out.
std::map<std::string, std::string> _rels(const Zip& zip, const std::string& part);

// The same map in the order of first appearance of each Id (a repeated Id keeps its first
// position and takes the later target).
std::vector<std::pair<std::string, std::string>> _rels_list(const Zip& zip,
                                                            const std::string& part);

}  // namespace qlm
