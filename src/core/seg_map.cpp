#include "core/seg_map.h"

#include <algorithm>
#include <numeric>
#include <unordered_map>

namespace qlm {
namespace {

// The engine's own records: 'segs_data' row 1 holds the table's averages (row count first, then
// token totals per column) and row 10 its structure (segments and a write counter), so together
// they change with every committed write. 'segs_docsize' holds per row the token count of each
// column, as varints.
constexpr long long AVERAGES_ID = 1;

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

// The engine's content table behind `segs`: columns c0 (body), c1 (file_id) and c2 (loc) by id.
namespace {

template <class Read>
void _by_id(Db& db, const char* column, const std::vector<long long>& rowids, Read read) {
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < rowids.size(); at += CHUNK) {
    size_t n = std::min(CHUNK, rowids.size() - at);
    std::string sql = std::string("SELECT id, ") + column + " FROM segs_content WHERE id IN (";
    for (size_t i = 0; i < n; ++i) sql += i ? ",?" : "?";
    Stmt st(db, sql + ")");
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) read(st);
  }
}

}  // namespace

std::vector<std::pair<long long, long long>> SegMap::locs(Db& db,
                                                          const std::vector<long long>& rowids) {
  std::vector<std::pair<long long, long long>> out;
  out.reserve(rowids.size());
  _by_id(db, "c2", rowids, [&](Stmt& st) { out.emplace_back(st.int64(0), st.int64(1)); });
  return out;
}

std::vector<std::pair<long long, std::string>> SegMap::bodies(
    Db& db, const std::vector<long long>& rowids) {
  std::vector<std::pair<long long, std::string>> out;
  out.reserve(rowids.size());
  _by_id(db, "c0", rowids, [&](Stmt& st) { out.emplace_back(st.int64(0), st.text(1)); });
  return out;
}

std::shared_ptr<const SegMap::Snap> SegMap::ready(const std::string& version) {
  std::lock_guard<std::mutex> g(lock_);
  return snap_ && snap_->version == version ? snap_ : nullptr;
}

std::shared_ptr<const SegMap::Snap> SegMap::held() {
  std::lock_guard<std::mutex> g(lock_);
  return snap_;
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
  struct File {
    long long lo, hi, id, root, bytes;
    std::string type;
    double mtime;
  };
  std::vector<File> files;
  bool sound = true;
  {
    Stmt st(db, "SELECT f.id, f.seg_lo, f.seg_hi, f.root_id, f.type, f.size, f.mtime FROM files f "
                "JOIN roots r ON r.id=f.root_id WHERE f.seg_lo IS NOT NULL");
    while (st.step()) {
      if (st.is_null(2) || st.int64(2) < st.int64(1) || st.int64(1) < 1 ||
          st.int64(2) > (1LL << 32)) {
        sound = false;
        continue;
      }
      files.push_back({st.int64(1), st.int64(2), st.int64(0), st.int64(3), st.int64(5),
                       st.text(4), st.dbl(6)});
    }
  }
  std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.lo < b.lo; });
  // Overlapping ranges cannot both be right: the later one is left out.
  long long covered = 0, top = 0;
  std::vector<File> kept;
  for (auto& f : files) {
    if (!kept.empty() && f.lo <= kept.back().hi) {
      sound = false;
      continue;
    }
    covered += f.hi - f.lo + 1;
    top = f.hi;
    kept.push_back(std::move(f));
  }
  for (auto& f : kept) s->types.push_back(f.type);
  std::sort(s->types.begin(), s->types.end());
  s->types.erase(std::unique(s->types.begin(), s->types.end()), s->types.end());
  if (s->types.size() > 255) s->types.clear(), kept.clear(), sound = false;  // not a real index
  std::unordered_map<long long, uint32_t> slot;
  for (auto& f : kept) {
    slot.emplace(f.id, static_cast<uint32_t>(s->lo.size()));
    s->lo.push_back(f.lo);
    s->hi.push_back(f.hi);
    s->file.push_back(f.id);
    s->root.push_back(f.root);
    s->bytes.push_back(f.bytes);
    s->mtime.push_back(f.mtime);
    s->type.push_back(static_cast<uint8_t>(
        std::lower_bound(s->types.begin(), s->types.end(), f.type) - s->types.begin()));
  }
  s->name_order.assign(kept.size(), 0);
  {
    Stmt st(db, "SELECT id FROM files WHERE seg_lo IS NOT NULL ORDER BY name COLLATE NOCASE, "
                "name, id");
    uint32_t place = 0;
    while (st.step()) {
      auto it = slot.find(st.int64(0));
      if (it != slot.end()) s->name_order[it->second] = place++;
    }
  }
  s->size.assign(static_cast<size_t>(top) + 1, 0);

  // Every size is read again: a file's id and rowids are both given out again once the files
  // holding the highest ones are deleted (a rebuild starts both from 1), so an unchanged-looking
  // range may hold new text, and only the sizes themselves would tell.
  std::vector<std::pair<long long, long long>> todo;
  for (auto& f : kept) {
    if (!todo.empty() && todo.back().second + 1 == f.lo)
      todo.back().second = f.hi;
    else
      todo.emplace_back(f.lo, f.hi);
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
  s->whole = sound && !kept.empty() && covered == s->rows && read == wanted;
  return s;
}

}  // namespace qlm
