#include "extract/cfb.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>

#include "test_support.h"
#include "util/error.h"

namespace qlm {
namespace {

using test::TempDir;
using test::write_file;

constexpr uint32_t END = 0xFFFFFFFE, FREE = 0xFFFFFFFF, FATSECT = 0xFFFFFFFD, DIFSECT = 0xFFFFFFFC,
                   NONE = 0xFFFFFFFF;

void put16(std::string& b, size_t at, uint32_t v) {
  b[at] = static_cast<char>(v & 0xFF);
  b[at + 1] = static_cast<char>(v >> 8 & 0xFF);
}
void put32(std::string& b, size_t at, uint32_t v) {
  put16(b, at, v & 0xFFFF);
  put16(b, at + 2, v >> 16);
}
void put64(std::string& b, size_t at, uint64_t v) {
  put32(b, at, static_cast<uint32_t>(v));
  put32(b, at + 4, static_cast<uint32_t>(v >> 32));
}

struct Item {
  std::string name;  // ASCII or Latin letters written as UTF-16 code units below
  std::u16string wide;
  bool storage = false;
  std::string bytes;
};

// A compound file written the way the format lays it out, for sectors of 512 or 4096 bytes:
// allocation table sectors first (at least `min_fat` of them), then DIFAT, mini allocation table,
// mini stream, directory, `gap` unused sectors (to push streams past what the header's 109 table
// sectors cover) and the large streams. `sector_of` tells where each large stream begins
// and `fat_entry` where a sector's table entry lies, so that tests can damage them.
struct Built {
  std::string bytes;
  size_t sector_size;
  std::map<std::string, uint32_t> sector_of;       // first sector of each large stream
  std::map<std::string, uint32_t> mini_sector_of;  // first mini sector of each small stream
  std::map<std::string, size_t> entry_at;          // file offset of each directory entry
  uint32_t minifat_sector = END;
  uint32_t dir_sector = END;
  size_t offset(uint32_t sector) const { return (size_t{sector} + 1) * sector_size; }
  size_t fat_entry(uint32_t sector) const {
    return offset(sector / (sector_size / 4)) + sector % (sector_size / 4) * 4;
  }
};

Built build(size_t ssz, std::vector<Item> items, uint32_t min_fat = 0, uint32_t gap = 0) {
  Built out;
  out.sector_size = ssz;
  const size_t per = ssz / 4;
  std::vector<std::string> data;  // sector contents after the table and DIFAT sectors
  std::vector<uint32_t> next;     // chain link per data sector (relative)
  auto add_chain = [&](const std::string& bytes) -> uint32_t {
    if (bytes.empty()) return END;
    const uint32_t first = static_cast<uint32_t>(data.size());
    for (size_t at = 0; at < bytes.size(); at += ssz) {
      std::string s = bytes.substr(at, ssz);
      s.resize(ssz, '\0');
      data.push_back(s);
      next.push_back(static_cast<uint32_t>(data.size()));
    }
    next.back() = END;
    return first;
  };
  // Mini stream and its table.
  std::string mini;
  std::vector<uint32_t> minifat;
  std::vector<uint32_t> start(items.size(), END);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& b = items[i].bytes;
    if (items[i].storage || b.empty() || b.size() >= 4096) continue;
    start[i] = static_cast<uint32_t>(minifat.size());
    out.mini_sector_of[items[i].name] = start[i];
    for (size_t at = 0; at < b.size(); at += 64) {
      std::string s = b.substr(at, 64);
      s.resize(64, '\0');
      mini += s;
      minifat.push_back(static_cast<uint32_t>(minifat.size() + 1));
    }
    minifat.back() = END;
  }
  // Directory: the root, then the items as a balanced tree of siblings in name order.
  std::vector<size_t> order(items.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return items[a].wide.size() != items[b].wide.size()
               ? items[a].wide.size() < items[b].wide.size()
               : items[a].wide < items[b].wide;
  });
  std::string dir((items.size() + 1 + 3) / 4 * 4 * 128, '\0');
  std::vector<std::array<uint32_t, 2>> kids(items.size() + 1, {NONE, NONE});
  std::function<uint32_t(size_t, size_t)> tree = [&](size_t lo, size_t hi) -> uint32_t {
    if (lo >= hi) return NONE;
    const size_t mid = (lo + hi) / 2;
    const uint32_t id = static_cast<uint32_t>(order[mid] + 1);
    kids[id] = {tree(lo, mid), tree(mid + 1, hi)};
    return id;
  };
  const uint32_t top = tree(0, order.size());
  // Sectors: mini table, mini stream, gap, large streams, directory.
  std::string minifat_bytes;
  for (uint32_t v : minifat)
    minifat_bytes += std::string(4, '\0'), put32(minifat_bytes, minifat_bytes.size() - 4, v);
  const uint32_t minifat_first = add_chain(minifat_bytes);
  const uint32_t mini_first = add_chain(mini);
  const size_t dir_at = data.size();
  const uint32_t dir_first = add_chain(dir);
  for (uint32_t g = 0; g < gap; ++g) data.emplace_back(ssz, '\0'), next.push_back(FREE);
  std::vector<uint32_t> big(items.size(), END);
  for (size_t i = 0; i < items.size(); ++i)
    if (!items[i].storage && items[i].bytes.size() >= 4096) big[i] = add_chain(items[i].bytes);
  // Table and DIFAT sector counts, which count themselves.
  uint32_t nfat = 1, ndif = 0;
  for (;;) {
    const size_t total = data.size() + nfat + ndif;
    uint32_t f = std::max<uint32_t>(min_fat, static_cast<uint32_t>((total + per - 1) / per));
    uint32_t d = f > 109 ? static_cast<uint32_t>((f - 109 + per - 2) / (per - 1)) : 0;
    if (f == nfat && d == ndif) break;
    nfat = f, ndif = d;
  }
  const uint32_t base = nfat + ndif;  // data sector k is sector base + k
  auto abs = [&](uint32_t rel) { return rel >= 0xFFFFFFFA ? rel : rel + base; };
  std::vector<uint32_t> fat(size_t{nfat} * per, FREE);
  for (uint32_t i = 0; i < nfat; ++i) fat[i] = FATSECT;
  for (uint32_t i = 0; i < ndif; ++i) fat[nfat + i] = DIFSECT;
  for (size_t k = 0; k < data.size(); ++k) fat[base + k] = abs(next[k]);
  // Directory entries.
  auto entry = [&](size_t id, const std::u16string& name, uint8_t type, uint32_t first,
                   uint64_t size, uint32_t left, uint32_t right, uint32_t child) {
    std::string& s = data[dir_at + id * 128 / ssz];
    const size_t at = id * 128 % ssz;
    for (size_t c = 0; c < name.size(); ++c) put16(s, at + 2 * c, name[c]);
    put16(s, at + 64, static_cast<uint32_t>(2 * name.size() + 2));
    s[at + 66] = static_cast<char>(type);
    s[at + 67] = 1;
    put32(s, at + 68, left), put32(s, at + 72, right), put32(s, at + 76, child);
    put32(s, at + 116, first);
    put64(s, at + 120, size);
  };
  entry(0, u"Root Entry", 5, abs(mini_first), mini.size(), NONE, NONE, top);
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& it = items[i];
    const uint32_t first = it.storage ? END : it.bytes.size() >= 4096 ? abs(big[i]) : start[i];
    entry(i + 1, it.wide, it.storage ? 1 : 2, first, it.bytes.size(), kids[i + 1][0],
          kids[i + 1][1], NONE);
    if (!it.storage && it.bytes.size() >= 4096) out.sector_of[it.name] = abs(big[i]);
    out.entry_at[it.name] =
        (size_t{abs(static_cast<uint32_t>(dir_at + (i + 1) * 128 / ssz))} + 1) * ssz +
        (i + 1) * 128 % ssz;
  }
  // Header.
  std::string h(ssz, '\0');
  const unsigned char sig[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  std::copy(sig, sig + 8, h.begin());
  put16(h, 24, 0x3E), put16(h, 26, ssz == 512 ? 3 : 4), put16(h, 28, 0xFFFE);
  put16(h, 30, ssz == 512 ? 9 : 12), put16(h, 32, 6);
  put32(h, 40, ssz == 512 ? 0 : static_cast<uint32_t>(dir.size() / ssz));
  put32(h, 44, nfat), put32(h, 48, abs(dir_first)), put32(h, 56, 4096);
  put32(h, 60, abs(minifat_first)),
      put32(h, 64,
            static_cast<uint32_t>(minifat_bytes.size() + ssz - 1) / static_cast<uint32_t>(ssz));
  put32(h, 68, ndif ? nfat : END), put32(h, 72, ndif);
  for (uint32_t i = 0; i < 109; ++i) put32(h, 76 + 4 * i, i < nfat ? i : FREE);
  out.minifat_sector = abs(minifat_first);
  out.dir_sector = abs(dir_first);
  // Table sectors, DIFAT sectors (each ends with the next one's number), data.
  out.bytes = h;
  for (uint32_t i = 0; i < nfat; ++i) {
    std::string s(ssz, '\0');
    for (size_t k = 0; k < per; ++k) put32(s, 4 * k, fat[i * per + k]);
    out.bytes += s;
  }
  for (uint32_t d = 0; d < ndif; ++d) {
    std::string s(ssz, '\0');
    for (size_t k = 0; k < per - 1; ++k) {
      const size_t f = 109 + d * (per - 1) + k;
      put32(s, 4 * k, f < nfat ? static_cast<uint32_t>(f) : FREE);
    }
    put32(s, 4 * (per - 1), d + 1 < ndif ? nfat + d + 1 : END);
    out.bytes += s;
  }
  for (const auto& s : data) out.bytes += s;
  return out;
}

// Bytes that show where they were cut from: no two 64-byte pieces alike.
std::string pattern(size_t n, char salt) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251 + salt) & 0xFF);
  return s;
}

Item stream(const std::string& name, std::string bytes) {
  return {name, std::u16string(name.begin(), name.end()), false, std::move(bytes)};
}

std::vector<Item> sample() {
  Item accented = stream("Données", pattern(300, 9));
  accented.wide = u"Donn\u00e9es";
  return {stream("WordDocument", pattern(50000, 1)),
          stream("1Table", pattern(4095, 2)),
          stream("Data", pattern(4096, 3)),
          stream("\x05SummaryInformation", pattern(100, 4)),
          stream("Empty", ""),
          {"ObjectPool", u"ObjectPool", true, ""},
          accented};
}

TEST(CompoundFile, ReadsEveryStreamAtBothSectorSizes) {
  for (size_t ssz : {512, 4096}) {
    SCOPED_TRACE(ssz);
    TempDir dir;
    write_file(dir / "f.doc", build(ssz, sample()).bytes);
    CompoundFile file(dir / "f.doc");
    for (const Item& it : sample()) {
      SCOPED_TRACE(it.name);
      EXPECT_TRUE(file.has(it.name));
      if (it.storage) {
        EXPECT_FALSE(file.read(it.name, 1000));
        continue;
      }
      EXPECT_EQ(file.read(it.name, 1 << 20), it.bytes);
      // A limit cuts the stream, in the mini stream as in the large ones.
      EXPECT_EQ(file.read(it.name, 70), it.bytes.substr(0, 70));
    }
    EXPECT_EQ(file.read("worddocument", 10), pattern(10, 1));  // names compare case folded
    EXPECT_FALSE(file.has("Workbook"));
    EXPECT_FALSE(file.read("Workbook", 10));
  }
}

TEST(CompoundFile, AllocationTableBeyondTheHeadersDifat) {
  // 14000 unused sectors push the stream past what 109 table sectors cover: one DIFAT sector.
  TempDir dir;
  const Built b = build(512, {stream("Workbook", pattern(9000, 5))}, 0, 14000);
  ASSERT_GT(b.sector_of.at("Workbook"), 109u * 128);
  write_file(dir / "big.xls", b.bytes);
  EXPECT_EQ(CompoundFile(dir / "big.xls").read("Workbook", 1 << 20), pattern(9000, 5));
}

// Damage done to a good file, and whether opening (else reading "WordDocument" or the small
// "1Table") fails with CompoundFileError. None may hang or read outside the file.
TEST(CompoundFile, DamagedFilesEndInAClearError) {
  const Built good =
      build(512, {stream("WordDocument", pattern(150000, 1)), stream("1Table", pattern(700, 2))});
  const uint32_t first = good.sector_of.at("WordDocument");
  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
    bool open_fails;
    const char* stream;
  };
  const Case cases[] = {
      {"no signature", [](std::string& b) { b[0] = 'X'; }, true, ""},
      {"cut header", [](std::string& b) { b.resize(300); }, true, ""},
      {"odd sector size", [](std::string& b) { put16(b, 30, 10); }, true, ""},
      {"table claims more sectors than the file has", [](std::string& b) { put32(b, 44, 5000); },
       true, ""},
      {"table sector beyond the file", [](std::string& b) { put32(b, 76, 900000); }, true, ""},
      {"DIFAT in a cycle",
       [&](std::string& b) {
         // 290 table sectors need two DIFAT sectors; the first names itself as the next.
         put32(b, 44, 290), put32(b, 68, first), put32(b, 72, 2);
         put32(b, good.offset(first) + 508, first);
       },
       true, ""},
      {"directory in a cycle",
       [&](std::string& b) { put32(b, good.fat_entry(good.dir_sector), good.dir_sector); }, true,
       ""},
      {"chain in a cycle", [&](std::string& b) { put32(b, good.fat_entry(first + 5), first + 2); },
       false, "WordDocument"},
      {"chain into a free sector",
       [&](std::string& b) { put32(b, good.fat_entry(first + 5), FREE); }, false, "WordDocument"},
      {"chain ends early", [&](std::string& b) { put32(b, good.fat_entry(first + 5), END); }, false,
       "WordDocument"},
      {"start beyond the table",
       [&](std::string& b) { put32(b, good.entry_at.at("WordDocument") + 116, 70000000); }, false,
       "WordDocument"},
      {"size beyond the file",
       [&](std::string& b) { put64(b, good.entry_at.at("WordDocument") + 120, 0xFFFFFFF0); }, false,
       "WordDocument"},
      {"file cut inside a stream", [&](std::string& b) { b.resize(good.offset(first + 20)); },
       false, "WordDocument"},
      {"mini chain in a cycle",
       [&](std::string& b) { put32(b, good.offset(good.minifat_sector) + 4 * 3, 1); }, false,
       "1Table"},
      {"mini sector beyond the mini stream",
       [&](std::string& b) { put32(b, good.entry_at.at("1Table") + 116, 100); }, false, "1Table"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = good.bytes;
    c.damage(bytes);
    write_file(dir / "bad.doc", bytes);
    try {
      CompoundFile file(dir / "bad.doc");
      ASSERT_FALSE(c.open_fails);
      file.read(c.stream, 1 << 20);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), "CompoundFileError") << e.what();
    }
  }
}

TEST(CompoundFile, SiblingLinksInACycleStillFindEveryEntry) {
  Built b = build(512, {stream("A", "one"), stream("B", "two"), stream("C", "three")});
  // The tree's top is B; its children A and C both point back at it.
  for (const char* name : {"A", "C"}) put32(b.bytes, b.entry_at.at(name) + 72, 2);
  TempDir dir;
  write_file(dir / "loop.doc", b.bytes);
  CompoundFile file(dir / "loop.doc");
  EXPECT_EQ(file.read("A", 10), "one");
  EXPECT_EQ(file.read("C", 10), "three");
}

TEST(CompoundFile, MissingFileIsAnOsError) {
  TempDir dir;
  try {
    CompoundFile file(dir / "absent.doc");
    ADD_FAILURE();
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), "OSError");
  }
}

}  // namespace
}  // namespace qlm
