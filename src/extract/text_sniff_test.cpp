// Text or binary by a sample of a file's start.
#include "extract/text_sniff.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace qlm {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Reads at most the first 4096 bytes; gcount then trims the zero padding, which would otherwise
// make a short file look binary. A file that cannot be opened gives an empty string, and since an
// empty sample counts as text, the executable case then fails instead of passing unnoticed.
std::string program_start(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes(4096, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

TEST(TextSniff, Samples) {
  struct Case {
    const char* name;
    std::string sample;
    bool text;
  };
  const std::string para = "All files are read again when the settings change.\n";
  // "é" cut after its first byte, as a sample cut at its limit may end.
  const std::string cut = repeat(para, 10) + "caf\xC3";
  // Samples with zero bytes are built with an explicit length, as a plain literal would end at the
  // first one. The control limit is tried on both sides: 19 letters and one control, ten times, is
  // 10 in 200 and still text; 18 letters and two controls is 20 in 200 and is not.
  const Case cases[] = {
      {"empty", "", true},
      {"ASCII with tabs and CRLF", "a\tb\r\nc\fd\n", true},
      {"UTF-8 with BOM",
       "\xEF\xBB\xBF"
       "caf\xC3\xA9\n",
       true},
      {"UTF-8 cut inside a character", cut, true},
      {"Windows-1252 (caf\\xE9)", repeat("caf\xE9 cr\xE8me\n", 20), true},
      {"UTF-16LE with BOM", std::string("\xFF\xFEh\0i\0\n\0", 8), true},
      {"UTF-16BE with BOM", std::string("\xFE\xFF\0h\0i\0\n", 8), true},
      {"UTF-16LE without BOM: zero bytes", std::string("h\0i\0\n\0", 6), false},
      {"one zero byte in text", para + std::string(1, '\0') + para, false},
      {"terminal colours in a log", repeat("\x1B[32mok\x1B[0m build\n", 20), true},
      {"one control in twenty", repeat("abcdefghijklmnopqrs\x01", 10), true},
      {"more controls than that", repeat("abcdefghijklmnopqr\x01\x02", 10), false},
      {"C1 controls in UTF-8", repeat("ab\xC2\x80\xC2\x81", 20), false},
      {"bytes Windows-1252 leaves undefined", repeat("\x81\x8D\x8F\x90\x9D", 20), false},
      {"a gzip header", std::string("\x1F\x8B\x08\x00\x00\x00\x00\x00", 8), false},
      {"an executable", program_start("/bin/true"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_text_sample(c.sample), c.text) << c.name;
}

TEST(TextSniff, BinaryExtensions) {
  for (const char* ext : {"gz", "zip", "so", "mp3", "ttf"}) EXPECT_TRUE(is_binary_ext(ext)) << ext;
  // False leaves the decision to the file's sample, so these names must not be ruled out by
  // extension alone.
  for (const char* ext : {"", "bak", "pas", "roff", "output", "1", "ps"})
    EXPECT_FALSE(is_binary_ext(ext)) << ext;
}

}  // namespace
}  // namespace qlm
