#include "core/seg_map.h"

#include <algorithm>
#include <numeric>
#include <tuple>
#include <unordered_map>

#include "core/schema.h"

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

// The table's row count and its body column's token total, from the averages record.
std::pair<long long, long long> _averages(Db& db) {
  Stmt st(db, sql::SEGS_DATA_BLOCK);
  st.bind(1, AVERAGES_ID);
  if (!st.step()) return {0, 0};
  std::string b = st.text(0);
  auto* p = reinterpret_cast<const unsigned char*>(b.data());
  auto* end = p + b.size();
  auto rows = static_cast<long long>(_varint(p, end));
  return {rows, static_cast<long long>(_varint(p, end))};
}

// Names compared as SQLite's NOCASE collation does (ASCII letters folded, bytes compared up to
// the shorter length or a NUL, then the lengths), then as BINARY, then by file id: the order of
// "ORDER BY name COLLATE NOCASE, name, id".
int _nocase(const std::string& a, const std::string& b) {
  auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x == 0 || lower(x) != lower(y)) {
      if (int r = lower(x) - lower(y)) return r;
      break;
    }
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

bool _name_before(const std::string& a, long long ida, const std::string& b, long long idb) {
  if (int c = _nocase(a, b)) return c < 0;
  if (int c = a.compare(b)) return c < 0;
  return ida < idb;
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
  Stmt st(db, sql::SEGS_DATA_VERSION);
  while (st.step()) {
    v += std::to_string(st.int64(0)) + ":" + std::to_string(st.text(1).size()) + ":";
    v += st.text(1);
  }
  return v;
}

long long SegMap::rows(Db& db) { return _averages(db).first; }

// The engine's content table behind `segs`: columns c0 (body), c1 (file_id) and c2 (loc) by id.
namespace {

template <class Read>
void _by_id(Db& db, const char* column, const std::vector<long long>& rowids, Read read) {
  constexpr size_t CHUNK = 500;
  for (size_t at = 0; at < rowids.size(); at += CHUNK) {
    size_t n = std::min(CHUNK, rowids.size() - at);
    Stmt st(db, sql::in_list(std::string("SELECT id, ") + column + " FROM " +
                                 std::string(sql::SEGS_CONTENT_TABLE) + " WHERE id IN (",
                             n));
    for (size_t i = 0; i < n; ++i) st.bind(static_cast<int>(i + 1), rowids[at + i]);
    while (st.step()) read(st);
  }
}

}  // namespace

std::vector<std::pair<long long, std::string>> SegMap::bodies(
    Db& db, const std::vector<long long>& rowids) {
  std::vector<std::pair<long long, std::string>> out;
  out.reserve(rowids.size());
  _by_id(db, "c0", rowids, [&](Stmt& st) { out.emplace_back(st.int64(0), st.text(1)); });
  return out;
}

void SegMap::each_row(Db& db, const std::vector<long long>& rowids, bool with_body,
                      const std::function<void(long long, long long, std::string_view)>& read) {
  _by_id(db, with_body ? "c2, c0" : "c2", rowids, [&](Stmt& st) {
    read(st.int64(0), st.int64(1), with_body ? st.view(2) : std::string_view());
  });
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
  std::shared_ptr<const Snap> s = _build(db, version, held().get());
  std::lock_guard<std::mutex> g(lock_);
  snap_ = s;
  return s;
}

std::shared_ptr<const SegMap::Snap> SegMap::_build(Db& db, const std::string& version,
                                                   const Snap* from) {
  auto s = std::make_shared<Snap>();
  s->version = version;
  std::tie(s->rows, s->tokens) = _averages(db);
  struct File {
    long long lo, hi, id, root, bytes;
    std::string type, name;
    double mtime;
  };
  std::vector<File> files;
  bool sound = true, named = true;
  {
    Stmt st(db, sql::FILE_SPANS);
    while (st.step()) {
      if (st.is_null(2) || st.int64(2) < st.int64(1) || st.int64(1) < 1 ||
          st.int64(2) > (1LL << 32)) {
        sound = false;
        continue;
      }
      named = named && !st.is_null(7);
      files.push_back({st.int64(1), st.int64(2), st.int64(0), st.int64(3), st.int64(5), st.text(4),
                       st.text(7), st.dbl(6)});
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
  // Slots whose file `from` holds unchanged (the same id, range and attributes): their sizes and
  // name order are taken over. Both lists are in rowid order, so one walk pairs them.
  const bool reuse = from && from->whole && named && from->name.size() == from->lo.size();
  std::vector<long long> old_slot(kept.size(), -1);
  if (reuse) {
    size_t j = 0;
    const size_t n = from->lo.size();
    for (size_t i = 0; i < kept.size(); ++i) {
      const File& f = kept[i];
      while (j < n && from->lo[j] < f.lo) ++j;
      if (j < n && from->lo[j] == f.lo && from->hi[j] == f.hi && from->file[j] == f.id &&
          from->root[j] == f.root && from->bytes[j] == f.bytes && from->mtime[j] == f.mtime &&
          from->types[from->type[j]] == f.type && from->name[j] == f.name)
        old_slot[i] = static_cast<long long>(j);
    }
  }
  for (auto& f : kept) {
    s->lo.push_back(f.lo);
    s->hi.push_back(f.hi);
    s->file.push_back(f.id);
    s->root.push_back(f.root);
    s->bytes.push_back(f.bytes);
    s->mtime.push_back(f.mtime);
    s->type.push_back(static_cast<uint8_t>(
        std::lower_bound(s->types.begin(), s->types.end(), f.type) - s->types.begin()));
    s->name.push_back(std::move(f.name));
  }
  s->size.assign(static_cast<size_t>(top) + 1, 0);

  // Sizes: those of unchanged files from `from`, the others read.
  std::vector<std::pair<long long, long long>> todo;
  for (size_t i = 0; i < kept.size(); ++i) {
    const long long lo = s->lo[i], hi = s->hi[i];
    if (old_slot[i] >= 0) {
      std::copy(from->size.begin() + lo, from->size.begin() + hi + 1, s->size.begin() + lo);
    } else if (!todo.empty() && todo.back().second + 1 == lo) {
      todo.back().second = hi;
    } else {
      todo.emplace_back(lo, hi);
    }
  }
  long long read = 0, wanted = 0;
  {
    Stmt st(db, sql::SEGS_DOCSIZE_BETWEEN);
    for (auto& [lo, hi] : todo) {
      wanted += hi - lo + 1;
      st.reset();
      st.bind(1, lo).bind(2, hi);
      while (st.step()) {
        std::string sz = st.text(1);
        auto* p = reinterpret_cast<const unsigned char*>(sz.data());
        // The body is the one indexed column, so its size is the row's size.
        s->size[static_cast<size_t>(st.int64(0))] =
            static_cast<uint32_t>(_varint(p, p + sz.size()));
        ++read;
      }
    }
  }
  s->whole = sound && !kept.empty() && covered == s->rows && read == wanted;
  s->sizes_read = read;
  if (reuse) {
    // Sizes taken over describe the table only when the rows they were read from are still
    // there with the same text: the table must be whole, and its sizes must add up to the
    // engine's total. Otherwise every size is read again.
    long long sum = 0;
    for (uint32_t n : s->size) sum += n;
    if (!s->whole || sum != s->tokens) return _build(db, version, nullptr);
  }

  // Places in the order of names: unchanged files keep theirs among themselves, the others are
  // sorted and merged in.
  const size_t n = kept.size();
  s->name_order.assign(n, 0);
  auto before = [&](uint32_t a, uint32_t b) {
    return _name_before(s->name[a], s->file[a], s->name[b], s->file[b]);
  };
  if (reuse) {
    std::vector<long long> new_slot(from->lo.size(), -1);
    for (size_t i = 0; i < n; ++i) {
      if (old_slot[i] >= 0) new_slot[static_cast<size_t>(old_slot[i])] = static_cast<long long>(i);
    }
    std::vector<uint32_t> by_place(from->lo.size());
    for (size_t j = 0; j < from->lo.size(); ++j)
      by_place[from->name_order[j]] = static_cast<uint32_t>(j);
    std::vector<uint32_t> kept_order, added;
    for (uint32_t j : by_place) {
      if (new_slot[j] >= 0) kept_order.push_back(static_cast<uint32_t>(new_slot[j]));
    }
    for (size_t i = 0; i < n; ++i) {
      if (old_slot[i] < 0) added.push_back(static_cast<uint32_t>(i));
    }
    std::sort(added.begin(), added.end(), before);
    std::vector<uint32_t> order(n);
    std::merge(kept_order.begin(), kept_order.end(), added.begin(), added.end(), order.begin(),
               before);
    for (size_t place = 0; place < n; ++place)
      s->name_order[order[place]] = static_cast<uint32_t>(place);
  } else {
    std::unordered_map<long long, uint32_t> slot;
    for (size_t i = 0; i < n; ++i) slot.emplace(s->file[i], static_cast<uint32_t>(i));
    Stmt st(db, sql::FILES_BY_NAME);
    uint32_t place = 0;
    while (st.step()) {
      auto it = slot.find(st.int64(0));
      if (it != slot.end()) s->name_order[it->second] = place++;
    }
  }
  return s;
}

}  // namespace qlm
