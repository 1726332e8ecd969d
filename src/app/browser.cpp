#include "app/browser.h"

#include <cstring>
#include <iostream>

#include "util/files.h"
#include "util/html_entities.h"
#include "util/json.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/wide.h"

namespace qlm {

std::vector<std::string> browser_command(const std::string& url) {
  if (this_system() == System::macos) return {"open", url};
  // Explorer hands a web address or a page's path to the default browser.
  if (this_system() == System::windows) return {"explorer", url};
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

std::string launch_page(const std::string& url) {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Tobrin-Quillmere</title>\n"
         "<script>location.replace(" +
         to_json(url) +
         ");</script>\n"
         "<p><a href=\"" +
         esc(url) + "\">Open Tobrin-Quillmere</a></p>\n";
}

bool open_browser_privately(const std::string& url, const std::filesystem::path& file) {
  try {
    // Owner-only, also when an earlier start left the file with wider permissions.
    write_private_file(file, launch_page(url));
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return false;
  }
  return open_browser(text_of(file));
}

}  // namespace qlm
