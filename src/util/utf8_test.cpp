#include "util/utf8.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace qlm {
namespace {

TEST(Utf8, LengthCountsEveryByteButContinuationBytes) {
  auto naive = [](std::string_view s) {
    size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
  };
  EXPECT_EQ(utf8_length(""), 0u);
  EXPECT_EQ(utf8_length("\xc3\xa9t\xc3\xa9 \xe4\xb8\xad\xf0\x9f\x98\x80"), 6u);
  // Long runs of one kind fill the eight-byte counters to their limit and beyond.
  EXPECT_EQ(utf8_length(std::string(5000, '\x80')), 0u);
  EXPECT_EQ(utf8_length(std::string(5000, '\xbf')), 0u);
  EXPECT_EQ(utf8_length(std::string(5000, '\xc0')), 5000u);
  EXPECT_EQ(utf8_length(std::string(5001, 'a')), 5001u);
  // Arbitrary bytes at every length and alignment up to a few rounds of counters.
  std::mt19937 rng(7);
  std::string bytes(4200, '\0');
  for (char& c : bytes) c = static_cast<char>(rng());
  for (size_t from : {0, 1, 3, 7}) {
    for (size_t len = 0; from + len <= bytes.size(); len += len < 40 ? 1 : 97) {
      std::string_view s(bytes.data() + from, len);
      ASSERT_EQ(utf8_length(s), naive(s)) << "from " << from << " length " << len;
    }
  }
}

}  // namespace
}  // namespace qlm
