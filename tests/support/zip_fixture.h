// Test helper: writes small ZIP archives with libzip, members given as text, or as a text repeated
// many times between a head and a tail, produced on the fly (members that inflate to huge sizes).
#pragma once
#include <zip.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qlm::test {

struct ZipEntry {
  ZipEntry(std::string name_in, std::string data_in, unsigned long long filler_in = 0,
           bool store_in = false, std::string head_in = "", std::string tail_in = "")
      : name(std::move(name_in)),
        data(std::move(data_in)),
        filler(filler_in),
        store(store_in),
        head(std::move(head_in)),
        tail(std::move(tail_in)) {}
  std::string name;
  std::string data;
  unsigned long long filler = 0;  // when non-zero: head, then `data` this many times, then tail
  bool store = false;             // stored uncompressed (so tests can damage the bytes)
  std::string head, tail;
};

namespace detail {

struct Filler {
  std::string head, unit, tail;
  unsigned long long count;
  unsigned long long size() const { return head.size() + unit.size() * count + tail.size(); }
  unsigned long long pos = 0;
  char at(unsigned long long i) const {
    if (i < head.size()) return head[i];
    i -= head.size();
    if (i < unit.size() * count) return unit[i % unit.size()];
    return tail[i - unit.size() * count];
  }
};

inline zip_int64_t filler_cb(void* ud, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
  auto* f = static_cast<Filler*>(ud);
  switch (cmd) {
    case ZIP_SOURCE_OPEN:
      f->pos = 0;
      return 0;
    case ZIP_SOURCE_READ: {
      zip_uint64_t n = std::min<zip_uint64_t>(len, f->size() - f->pos);
      char* out = static_cast<char*>(data);
      if (f->unit.size() == 1 && f->pos >= f->head.size() &&
          f->pos + n <= f->head.size() + f->count) {
        std::memset(out, f->unit[0], n);  // the common bomb case, kept fast
      } else {
        for (zip_uint64_t i = 0; i < n; ++i) out[i] = f->at(f->pos + i);
      }
      f->pos += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE:
      return 0;
    case ZIP_SOURCE_STAT: {
      auto* st = static_cast<zip_stat_t*>(data);
      zip_stat_init(st);
      st->size = f->size();
      st->valid |= ZIP_STAT_SIZE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_FREE:
      delete f;
      return 0;
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                            ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
    default:
      return -1;
  }
}

}  // namespace detail

inline void make_zip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_source_t* src;
    if (e.filler) {
      src = zip_source_function(z, detail::filler_cb,
                                new detail::Filler{e.head, e.data, e.tail, e.filler});
    } else {
      // libzip reads the buffer when the archive is closed; keep a copy alive until then. It
      // takes ownership of a non-empty buffer only, so an empty member gets none.
      char* copy = nullptr;
      if (!e.data.empty()) {
        copy = static_cast<char*>(std::malloc(e.data.size()));
        std::memcpy(copy, e.data.data(), e.data.size());
      }
      src = zip_source_buffer(z, copy, e.data.size(), 1);
    }
    zip_int64_t idx =
        src ? zip_file_add(z, e.name.c_str(), src, ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      zip_discard(z);
      throw std::runtime_error("zip_file_add failed: " + e.name);
    }
    if (e.store) zip_set_file_compression(z, idx, ZIP_CM_STORE, 0);
  }
  if (zip_close(z) < 0) throw std::runtime_error("zip_close failed");
}

}  // namespace qlm::test
