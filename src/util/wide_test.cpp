#include "util/wide.h"

#include <gtest/gtest.h>

#include <vector>

namespace qlm {
namespace {

// Names on Linux are bytes: whatever they hold reaches the system unchanged and comes back so.
// Windows names are UTF-16: there only valid UTF-8 comes back unchanged.
TEST(WideTest, PathTextRoundTripKeepsEveryByte) {
  std::vector<std::string> names = {"plain.txt", "caf\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.pdf",
                                    "/abs/dir/"};
#if !defined(_WIN32)
  names.push_back("latin1-\xe9\xff");
#endif
  for (const std::string& name : names) {
    const std::filesystem::path p = path_of(name);
    EXPECT_EQ(text_of(p), name) << name;
#if !defined(_WIN32)
    EXPECT_EQ(p.native(), name) << name;
#endif
  }
}

TEST(WideTest, ComponentsOfUtf8PathsStayUtf8) {
  const std::filesystem::path p = path_of("d\xc3\xa9j\xc3\xa0/r\xc3\xa9sum\xc3\xa9.docx");
  EXPECT_EQ(text_of(p.filename()), "r\xc3\xa9sum\xc3\xa9.docx");
  EXPECT_EQ(text_of(p.extension()), ".docx");
  EXPECT_EQ(text_of(p.parent_path()), "d\xc3\xa9j\xc3\xa0");
}

}  // namespace
}  // namespace qlm
