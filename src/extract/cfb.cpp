#include "extract/cfb.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>
#include <vector>

#include "util/error.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {
namespace {

// Sector numbers with a meaning of their own; every number from MAX_REG_SECT up is one of them.
constexpr uint32_t MAX_REG_SECT = 0xFFFFFFFA;
constexpr uint32_t END_OF_CHAIN = 0xFFFFFFFE;
constexpr uint32_t FREE_SECT = 0xFFFFFFFF;
constexpr uint32_t NO_STREAM = 0xFFFFFFFF;  // no sibling or child in the directory

constexpr size_t HEADER_SIZE = 512;
constexpr size_t HEADER_DIFAT = 109;  // allocation table sectors named in the header itself
constexpr size_t ENTRY_SIZE = 128;
constexpr unsigned char SIGNATURE[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

constexpr uint8_t TYPE_STORAGE = 1;
constexpr uint8_t TYPE_STREAM = 2;
constexpr uint8_t TYPE_ROOT = 5;

uint16_t _u16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) |
                               static_cast<unsigned char>(b[at + 1]) << 8);
}

uint32_t _u32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(_u16(b, at)) | static_cast<uint32_t>(_u16(b, at + 2)) << 16;
}

uint64_t _u64(std::string_view b, size_t at) {
  return static_cast<uint64_t>(_u32(b, at)) | static_cast<uint64_t>(_u32(b, at + 4)) << 32;
}

[[noreturn]] void _fail(const std::string& message) { throw Error("CompoundFileError", message); }

// Entry names compare as the format orders them: case folded (here for ASCII letters, all that
// the names asked for use).
bool _same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto up = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
           return up(x) == up(y);
         });
}

struct Entry {
  std::string name;  // UTF-8
  uint8_t type = 0;
  uint32_t start = 0;
  uint64_t size = 0;
};

}  // namespace

// The file is read sector by sector as asked: the header, the allocation tables and the
// directory when it is opened, a stream's sectors when it is read. Every sector number is checked
// against the file's length and every chain against cycles before it is followed, so a damaged
// or hostile file ends in CompoundFileError after at most one pass over its sectors.
struct CompoundFile::Impl {
  std::ifstream in;
  uint64_t file_size = 0;
  size_t sector_size = 512;
  size_t mini_size = 64;
  uint64_t mini_cutoff = 4096;
  uint32_t sectors = 0;           // whole or partial sectors after the header
  std::vector<uint32_t> fat;      // next sector of each sector
  std::vector<uint32_t> minifat;  // next mini sector of each mini sector
  std::vector<Entry> children;    // the root storage's entries
  Entry root;
  std::vector<uint32_t> mini_chain;  // the mini stream's sectors, made on first use
  bool mini_ready = false;

  // `n` bytes at `offset`; what lies beyond the end of the file reads as zeros.
  void read_at(uint64_t offset, char* out, size_t n) {
    std::memset(out, 0, n);
    if (offset >= file_size) return;
    const size_t have = static_cast<size_t>(std::min<uint64_t>(n, file_size - offset));
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(out, static_cast<std::streamsize>(have));
    if (static_cast<size_t>(in.gcount()) != have)
      _fail("read error at offset " + std::to_string(offset));
  }

  uint64_t sector_offset(uint32_t sector) const {
    return (static_cast<uint64_t>(sector) + 1) * sector_size;
  }

  void check_sector(uint32_t sector, const char* what) const {
    if (sector >= sectors)
      _fail(std::string(what) + " sector " + std::to_string(sector) + " lies beyond the file");
  }

  std::string sector(uint32_t n, const char* what) {
    check_sector(n, what);
    std::string out(sector_size, '\0');
    read_at(sector_offset(n), out.data(), sector_size);
    return out;
  }

  // The sectors of the chain that begins at `start` in `table`, at most `want` of them (all when
  // the chain is shorter and ends properly). A number outside the table, a free or reserved
  // sector inside the chain, or a sector met twice ends in CompoundFileError.
  static std::vector<uint32_t> chain(const std::vector<uint32_t>& table, uint32_t start,
                                     size_t want, const char* what) {
    std::vector<uint32_t> out;
    std::vector<bool> seen(table.size(), false);
    for (uint32_t at = start; at != END_OF_CHAIN && out.size() < want;) {
      if (at >= table.size() || at >= MAX_REG_SECT)
        _fail(std::string(what) + " chain names sector " + std::to_string(at) +
              ", outside its table");
      if (seen[at]) _fail(std::string(what) + " chain runs in a cycle");
      seen[at] = true;
      out.push_back(at);
      at = table[at];
    }
    return out;
  }

  void read_header() {
    std::string h(HEADER_SIZE, '\0');
    if (file_size < HEADER_SIZE) _fail("not a compound file (too short)");
    read_at(0, h.data(), HEADER_SIZE);
    if (std::memcmp(h.data(), SIGNATURE, sizeof SIGNATURE) != 0)
      _fail("not a compound file (no signature)");
    if (_u16(h, 28) != 0xFFFE) _fail("byte order mark missing");
    const unsigned shift = _u16(h, 30), mini_shift = _u16(h, 32);
    if (shift != 9 && shift != 12) _fail("sector size 2^" + std::to_string(shift) + " unsupported");
    if (mini_shift < 2 || mini_shift >= shift)
      _fail("mini sector size 2^" + std::to_string(mini_shift) + " unsupported");
    sector_size = size_t{1} << shift;
    mini_size = size_t{1} << mini_shift;
    mini_cutoff = _u32(h, 56);
    // The header fills the first sector; a partial last sector still counts.
    sectors = file_size <= sector_size
                  ? 0
                  : static_cast<uint32_t>(std::min<uint64_t>(
                        (file_size - sector_size + sector_size - 1) / sector_size, MAX_REG_SECT));

    // The allocation table's own sectors: up to 109 in the header, then the DIFAT chain, whose
    // sectors each hold one number fewer than fit (the last names the next DIFAT sector).
    const uint32_t fat_count = _u32(h, 44);
    if (fat_count > sectors) _fail("allocation table larger than the file");
    std::vector<uint32_t> fat_sectors;
    for (size_t i = 0; i < HEADER_DIFAT && fat_sectors.size() < fat_count; ++i)
      fat_sectors.push_back(_u32(h, 76 + 4 * i));
    const size_t per_difat = sector_size / 4 - 1;
    std::vector<bool> seen_difat(sectors, false);
    for (uint32_t d = _u32(h, 68); fat_sectors.size() < fat_count;) {
      if (d == END_OF_CHAIN || d == FREE_SECT) _fail("DIFAT ends before the allocation table");
      check_sector(d, "DIFAT");
      if (seen_difat[d]) _fail("DIFAT chain runs in a cycle");
      seen_difat[d] = true;
      const std::string s = sector(d, "DIFAT");
      for (size_t i = 0; i < per_difat && fat_sectors.size() < fat_count; ++i)
        fat_sectors.push_back(_u32(s, 4 * i));
      d = _u32(s, 4 * per_difat);
    }
    fat.reserve(fat_sectors.size() * (sector_size / 4));
    for (uint32_t f : fat_sectors) {
      const std::string s = sector(f, "allocation table");
      for (size_t i = 0; i < sector_size / 4; ++i) fat.push_back(_u32(s, 4 * i));
    }

    // The directory; its first entry is the root storage.
    const auto dir = chain(fat, _u32(h, 48), sectors, "directory");
    std::vector<Entry> entries;
    std::vector<std::array<uint32_t, 3>> links;  // left, right, child
    for (uint32_t d : dir) {
      const std::string s = sector(d, "directory");
      for (size_t at = 0; at + ENTRY_SIZE <= sector_size; at += ENTRY_SIZE) {
        const std::string_view e(s.data() + at, ENTRY_SIZE);
        Entry entry;
        const size_t name_bytes = std::min<size_t>(_u16(e, 64), 64);
        // The length counts the terminating null character.
        entry.name = utf16_to_utf8(e.substr(0, name_bytes >= 2 ? name_bytes - 2 : 0), false);
        entry.type = static_cast<uint8_t>(e[66]);
        entry.start = _u32(e, 116);
        entry.size = _u64(e, 120);
        // Version 3 files may leave the high half of the size uninitialised.
        if (sector_size == 512) entry.size &= 0xFFFFFFFFu;
        entries.push_back(std::move(entry));
        links.push_back({_u32(e, 68), _u32(e, 72), _u32(e, 76)});
      }
    }
    if (entries.empty() || entries[0].type != TYPE_ROOT) _fail("directory has no root entry");
    root = entries[0];

    // The root's children form one tree of siblings below its child link. It is walked whole
    // rather than searched by name order: writers do not all keep that order, and a damaged
    // link then costs only the entries behind it. Each entry is taken once, so a cycle ends.
    std::vector<bool> taken(entries.size(), false);
    taken[0] = true;
    std::vector<uint32_t> todo{links[0][2]};
    while (!todo.empty()) {
      const uint32_t id = todo.back();
      todo.pop_back();
      if (id == NO_STREAM || id >= entries.size() || taken[id]) continue;
      taken[id] = true;
      if (entries[id].type == TYPE_STORAGE || entries[id].type == TYPE_STREAM)
        children.push_back(entries[id]);
      todo.push_back(links[id][0]);
      todo.push_back(links[id][1]);
    }

    // The mini allocation table; the mini stream itself is found on first use.
    const uint32_t minifat_count = _u32(h, 64);
    if (minifat_count > 0) {
      for (uint32_t m : chain(fat, _u32(h, 60), minifat_count, "mini allocation table")) {
        const std::string s = sector(m, "mini allocation table");
        for (size_t i = 0; i < sector_size / 4; ++i) minifat.push_back(_u32(s, 4 * i));
      }
    }
  }

  const Entry* find(const std::string& name) const {
    for (const Entry& e : children)
      if (e.name == name) return &e;
    for (const Entry& e : children)
      if (_same_name(e.name, name)) return &e;
    return nullptr;
  }

  // Copies the sectors in order into `out` (its size decides how much), reading runs of
  // consecutive sectors at once.
  void read_sectors(const std::vector<uint32_t>& list, std::string& out) {
    size_t at = 0;
    for (size_t i = 0; i < list.size() && at < out.size();) {
      size_t j = i + 1;
      while (j < list.size() && list[j] == list[j - 1] + 1) ++j;
      for (size_t k = i; k < j; ++k) check_sector(list[k], "stream");
      const size_t n = std::min(out.size() - at, (j - i) * sector_size);
      read_at(sector_offset(list[i]), out.data() + at, n);
      at += n;
      i = j;
    }
  }

  std::string read_stream(const Entry& e, uint64_t want, const std::string& name) {
    std::string out(static_cast<size_t>(want), '\0');
    if (want == 0) return out;
    if (e.size >= mini_cutoff) {
      const size_t count = static_cast<size_t>((want + sector_size - 1) / sector_size);
      const auto list = chain(fat, e.start, count, "stream");
      if (list.size() < count) _fail("stream " + name + " ends before its size");
      read_sectors(list, out);
      return out;
    }
    // A small stream lives in the mini stream, itself a regular stream held by the root entry.
    if (!mini_ready) {
      const uint64_t mini_bytes = std::min(root.size, file_size);
      const auto count = static_cast<size_t>((mini_bytes + sector_size - 1) / sector_size);
      mini_chain = chain(fat, root.start, count, "mini stream");
      mini_ready = true;
    }
    const size_t count = static_cast<size_t>((want + mini_size - 1) / mini_size);
    const auto list = chain(minifat, e.start, count, "mini stream");
    if (list.size() < count) _fail("stream " + name + " ends before its size");
    const size_t per_sector = sector_size / mini_size;
    size_t at = 0;
    for (uint32_t m : list) {
      const size_t host = m / per_sector;
      if (host >= mini_chain.size())
        _fail("mini sector " + std::to_string(m) + " lies beyond the mini stream");
      check_sector(mini_chain[host], "mini stream");
      const size_t n = std::min(mini_size, out.size() - at);
      read_at(sector_offset(mini_chain[host]) + (m % per_sector) * mini_size, out.data() + at, n);
      at += n;
    }
    return out;
  }
};

CompoundFile::CompoundFile(const std::filesystem::path& path) : impl_(std::make_unique<Impl>()) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  impl_->in.open(path, std::ios::binary);
  if (ec || !impl_->in) throw Error("OSError", "Cannot open file: " + text_of(path));
  impl_->file_size = size;
  impl_->read_header();
}

CompoundFile::~CompoundFile() = default;

bool CompoundFile::has(const std::string& name) const { return impl_->find(name) != nullptr; }

std::optional<std::string> CompoundFile::read(const std::string& name, long long limit) const {
  const Entry* e = impl_->find(name);
  if (!e || e->type != TYPE_STREAM) return std::nullopt;
  // A stream's claimed size is only a claim: it never exceeds what the file holds.
  const uint64_t want =
      std::min<uint64_t>({e->size, static_cast<uint64_t>(std::max(0LL, limit)), impl_->file_size});
  return impl_->read_stream(*e, want, name);
}

}  // namespace qlm
