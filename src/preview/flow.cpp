#include "preview/flow.h"

#include "extract/doc.h"
#include "extract/extract.h"
#include "extract/html.h"
#include "extract/options.h"
#include "preview/opened_file.h"
#include "preview/work_slots.h"
#include "util/wide.h"

namespace qlm {

const char* const WEB_POLICY =
    "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; img-src 'self' "
    "data:; media-src 'self' data:; style-src 'self' 'unsafe-inline' data:; font-src 'self' "
    "data:; form-action 'none'; base-uri 'none'\"><meta name=\"referrer\" "
    "content=\"no-referrer\">";

// A marked image (its description holds a hit) is a block of its own on the line, so that the
// mark's outline goes round the picture rather than along the line's baseline.
const char* const WEB_STYLE =
    "<style>mark.hit{background:#ffe066;color:#000;border-radius:2px;box-shadow:0 0 0 1px "
    "#e0b800}mark.hit.cur{background:#ff9632;box-shadow:0 0 0 2px #ff6a00}"
    "mark.hit.alt{display:inline-block}</style>";

namespace {

bool _unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '.' || c == '-' || c == '~' || c == '/';
}

// Where the policy goes: after a document type declaration that opens the page (blanks before it
// allowed), else at the very start, before anything that could load.
size_t _policy_at(const std::string& html) {
  size_t i = html.find_first_not_of(" \t\r\n\f");
  if (i == std::string::npos || html.size() - i < 9) return 0;
  static const std::string DOCTYPE = "<!doctype";
  for (size_t k = 0; k < DOCTYPE.size(); ++k)
    if (std::tolower(static_cast<unsigned char>(html[i + k])) != DOCTYPE[k]) return 0;
  const size_t end = html.find('>', i);
  return end == std::string::npos ? 0 : end + 1;
}

// The position of the first "</head>" in any letter case, or npos.
size_t _head_end(const std::string& html) {
  static const std::string TAG = "</head>";
  for (size_t i = html.find("</"); i != std::string::npos; i = html.find("</", i + 1)) {
    if (html.size() - i < TAG.size()) break;
    bool same = true;
    for (size_t k = 2; k < TAG.size() && same; ++k)
      same = std::tolower(static_cast<unsigned char>(html[i + k])) == TAG[k];
    if (same) return i;
  }
  return std::string::npos;
}

}  // namespace

std::shared_ptr<const Doc> FlowCache::find(const std::string& path, double mtime,
                                           long long id) const {
  std::lock_guard<std::mutex> g(m_);
  for (const auto& e : entries_)
    if (e.path == path && e.mtime == mtime) return e.id == id ? e.doc : nullptr;
  return nullptr;
}

void FlowCache::insert(const std::string& path, double mtime, long long id,
                       std::shared_ptr<const Doc> doc) {
  std::lock_guard<std::mutex> g(m_);
  // Two misses for one document may both insert it: the later one replaces the earlier in place.
  for (auto& e : entries_) {
    if (e.path == path && e.mtime == mtime) {
      e.id = id;
      e.doc = std::move(doc);
      return;
    }
  }
  entries_.push_back({path, mtime, id, std::move(doc)});
  while (entries_.size() > capacity_) entries_.pop_front();
}

std::vector<std::pair<std::string, double>> FlowCache::keys() const {
  std::lock_guard<std::mutex> g(m_);
  std::vector<std::pair<std::string, double>> out;
  for (const auto& e : entries_) out.emplace_back(e.path, e.mtime);
  return out;
}

FlowCache& _flow() {
  // Never destroyed: connection threads may still use it while the process ends.
  static FlowCache* const FLOW = new FlowCache();
  return *FLOW;
}

std::string part_url(long long id, const std::string& name) {
  static const char HEX[] = "0123456789ABCDEF";
  std::string out = "/api/part?id=" + std::to_string(id) + "&part=";
  for (unsigned char c : name) {
    if (_unreserved(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += HEX[c >> 4];
      out += HEX[c & 15];
    }
  }
  return out;
}

Json _flowdoc(Index& index, const FileRecord& f, const Query& q, FlowCache& cache) {
  // Checked after opening: the readers read the very file that was found regular.
  const OpenedFile file(path_of(f.path));
  std::shared_ptr<const Doc> doc = cache.find(f.path, file.mtime(), f.id);
  if (!doc) {
    const Options options = options_from(index.settings());
    const long long id = f.id;
    PartUrl url = [id](const std::string& name) { return part_url(id, name); };
    const WorkSlots::Slot slot(_slots());
    doc = std::make_shared<const Doc>(extract_from(path_of(f.path), file.reach(), options, url));
    cache.insert(f.path, file.mtime(), f.id, doc);
  }
  std::string html;
  for (size_t i = 0; i < doc->blocks.size(); ++i) {
    const Block& b = doc->blocks[i];
    html += "<div class=\"b\" data-b=\"" + std::to_string(i) + "\">";
    if (b.html && !b.html->empty())
      html += q.mark_html(*b.html);
    else
      html += "<p>" + q.mark_text(b.text) + "</p>";
    html += "</div>";
  }
  if (doc->blocks.empty()) html = "<p class=\"empty\">No text content.</p>";
  Json out;
  out["type"] = "flow";
  out["html"] = std::move(html);
  if (doc->notice && !doc->notice->empty()) out["notice"] = *doc->notice;
  return out;
}

Json _web(const fs::path& path, const Query& q) {
  std::string page;
  {
    const OpenedFile file(path);
    const WorkSlots::Slot slot(_slots());
    page = q.mark_html(sanitize_html(read_html(file.reach())));
  }
  // The page loads nothing from any other server and names no address to any; its document type
  // declaration stays first.
  const size_t first = _policy_at(page);
  const size_t at = _head_end(page);
  page.insert(at == std::string::npos || at < first ? first : at, WEB_STYLE);
  page.insert(first, WEB_POLICY);
  Json out;
  out["type"] = "web";
  out["html"] = std::move(page);
  return out;
}

}  // namespace qlm
