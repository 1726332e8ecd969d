// A folder with a fake xdg-open that records its arguments, one per line, in `calls`, for tests
// of what the application hands to the desktop's opener. Header-only.
#pragma once
#include <filesystem>
#include <map>
#include <string>

#include "test_support.h"

namespace qlm::test {

struct FakeOpener {
  TempDir bin;
  fs::path calls = bin / "calls.txt";
  FakeOpener() {
    write_file(bin / "xdg-open",
               "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\" >> '" + calls.string() + "'; done\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  }
  // The environment that finds it first. No display either, so a default start falls back to the
  // browser even in a desktop session.
  std::map<std::string, std::string> env() const {
    return {
        {"PATH", bin.path().string() + ":/usr/bin:/bin"}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}};
  }
};

}  // namespace qlm::test
