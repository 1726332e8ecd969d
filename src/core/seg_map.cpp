#include "core/seg_map.h"

#include <algorithm>
#include <numeric>

namespace qlm {
namespace {

// The engine's own records: 'segs_data' row 1 holds the table's averages (row count first, then
// token totals per column) and row 10 its structure (segments and a write counter), so together
// they change with every committed write. 'segs_docsize' holds per row the token count of each
// column, as varints.
constexpr long long AVERAGES_ID = 1, STRUCTURE_ID = 10;

// SQLite's varint: big-endian groups of seven bits, the high bit set on all but the last; a ninth
// byte carries eight bits. Advances `p`; 0 past the end.
unsigned long long _varint(const unsigned char*& p, const unsigned char* end) {
  unsigned long long v = 0;
  for (int i = 0; i < 9 && p < end; ++i) {
    unsigned char b = *p++;
    if (i == 8) return (v << 8) | b;
    v = (v << 7) | (b & 0x7f);
    if (!(b & 0x80)) return v;
  }
  return v;
}

struct Range {
  long long lo, hi, file;
};

}  // namespace

long long SegMap::Snap::file_of(long long rowid) const {
  auto it = std::upper_bound(lo.begin(), lo.end(), rowid);
  if (it == lo.begin()) return -1;
  size_t i = static_cast<size_t>(it - lo.begin()) - 1;
  return rowid <= hi[i] ? file[i] : -1;
}

std::string SegMap::version(Db& db) {
  std::string v;
  Stmt st(db, "SELECT id, block FROM segs_data WHERE id IN (1, 10) ORDER BY id");
  while (st.step()) {
    v += std::to_string(st.int64(0)) + ":" + std::to_string(st.text(1).size()) + ":";
    v += st.text(1);
  }
  return v;
}

long long SegMap::rows(Db& db) {
  Stmt st(db, "SELECT block FROM segs_data WHERE id=?");
  st.bind(1, AVERAGES_ID);
  if (!st.step()) return 0;
  std::string b = st.text(0);
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  return static_cast<long long>(_varint(p, p + b.size()));
}

std::shared_ptr<const SegMap::Snap> SegMap::ready(const std::string& version) {
  std::lock_guard<std::mutex> g(lock_);
  return snap_ && snap_->version == version ? snap_ : nullptr;
}

std::shared_ptr<const SegMap::Snap> SegMap::current(Db& db, const std::string& version) {
  if (auto s = ready(version)) return s;
  std::lock_guard<std::mutex> b(build_);
  if (auto s = ready(version)) return s;
  std::shared_ptr<const Snap> s = _build(db, version);
  std::lock_guard<std::mutex> g(lock_);
  snap_ = s;
  return s;
}

std::shared_ptr<const SegMap::Snap> SegMap::_build(Db& db, const std::string& version) const {
  auto s = std::make_shared<Snap>();
  s->version = version;
  s->rows = rows(db);
  std::vector<Range> ranges;
  bool sound = true;
  {
    Stmt st(db, "SELECT id, seg_lo, seg_hi FROM files WHERE seg_lo IS NOT NULL");
    while (st.step()) {
      if (st.is_null(2) || st.int64(2) < st.int64(1)) {
        sound = false;
        continue;
      }
      ranges.push_back({st.int64(1), st.int64(2), st.int64(0)});
    }
  }
  std::sort(ranges.begin(), ranges.end(), [](auto& a, auto& b) { return a.lo < b.lo; });
  long long covered = 0;
  for (size_t i = 0; i < ranges.size(); ++i) {
    if (i && ranges[i].lo <= ranges[i - 1].hi) sound = false;
    covered += ranges[i].hi - ranges[i].lo + 1;
  }
  // Rows the map cannot name, overlapping ranges or absurd rowids: rank through the engine.
  long long top = ranges.empty() ? 0 : ranges.back().hi;
  if (!sound || covered != s->rows || ranges.empty() || ranges.front().lo < 1 ||
      top > (1LL << 32)) {
    return s;
  }
  s->lo.reserve(ranges.size());
  s->hi.reserve(ranges.size());
  s->file.reserve(ranges.size());
  for (auto& r : ranges) {
    s->lo.push_back(r.lo);
    s->hi.push_back(r.hi);
    s->file.push_back(r.file);
  }
  s->size.assign(static_cast<size_t>(top) + 1, 0);

  // Every size is read again: a file's id and rowids are both given out again once the files
  // holding the highest ones are deleted (a rebuild starts both from 1), so an unchanged-looking
  // range may hold new text, and only the sizes themselves would tell.
  std::vector<std::pair<long long, long long>> todo;
  for (auto& r : ranges) {
    if (!todo.empty() && todo.back().second + 1 == r.lo)
      todo.back().second = r.hi;
    else
      todo.emplace_back(r.lo, r.hi);
  }
  long long read = 0, wanted = 0;
  Stmt st(db, "SELECT id, sz FROM segs_docsize WHERE id BETWEEN ? AND ?");
  for (auto& [lo, hi] : todo) {
    wanted += hi - lo + 1;
    st.reset();
    st.bind(1, lo).bind(2, hi);
    while (st.step()) {
      std::string sz = st.text(1);
      auto* p = reinterpret_cast<const unsigned char*>(sz.data());
      // The body is the one indexed column, so its size is the row's size.
      s->size[static_cast<size_t>(st.int64(0))] = static_cast<uint32_t>(_varint(p, p + sz.size()));
      ++read;
    }
  }
  s->whole = read == wanted;
  return s;
}

}  // namespace qlm
