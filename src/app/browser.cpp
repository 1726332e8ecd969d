#include "app/browser.h"

#include <cstring>
#include <iostream>

#include "util/platform.h"
#include "util/process.h"

namespace qlm {

std::vector<std::string> browser_command(const std::string& url) {
  if (this_system() == System::macos) return {"open", url};
  return {"xdg-open", url};
}

bool open_browser(const std::string& url) {
  std::vector<std::string> args = browser_command(url);
  SpawnOptions o;
  o.in = o.out = o.err = Stdio::null;
  try {
    // Reaped whenever it ends, so it leaves no zombie behind.
    Child(args, o).detach();
  } catch (const std::exception& e) {
    auto* spawn = dynamic_cast<const SpawnError*>(&e);
    std::cerr << "Cannot open the browser with " << args[0] << ": "
              << (spawn ? std::strerror(spawn->errno_value()) : e.what()) << std::endl;
    return false;
  }
  return true;
}

}  // namespace qlm
