#include "app/browser.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "util/html_entities.h"
#include "util/json.h"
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

std::string launch_page(const std::string& url) {
  return "<!doctype html>\n<meta charset=\"utf-8\">\n<title>Tobrin-Quillmere</title>\n"
         "<script>location.replace(" + to_json(url) + ");</script>\n"
         "<p><a href=\"" + esc(url) + "\">Open Tobrin-Quillmere</a></p>\n";
}

bool open_browser_privately(const std::string& url, const std::filesystem::path& file) {
  int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::cerr << "Cannot write " << file.string() << ": " << std::strerror(errno) << std::endl;
    return false;
  }
  ::fchmod(fd, 0600);  // a file left by an earlier start may have wider permissions
  const std::string page = launch_page(url);
  bool ok = ::write(fd, page.data(), page.size()) == static_cast<ssize_t>(page.size());
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    std::cerr << "Cannot write " << file.string() << std::endl;
    return false;
  }
  return open_browser(file.string());
}

}  // namespace qlm
