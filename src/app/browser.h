// Opening a URL in the desktop's default browser.
#pragma once
#include <string>
#include <vector>

namespace qlm {

// The command that opens `url` in the default browser on this system: {"open", url} on macOS,
// {"xdg-open", url} elsewhere. Always an argument vector, never a shell line.
std::vector<std::string> browser_command(const std::string& url);

// Starts the browser command with standard input and output on the null device and without our
// open files, and does not wait for it. False (with a line on standard error) when it cannot be
// started.
bool open_browser(const std::string& url);

}  // namespace qlm
