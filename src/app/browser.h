// Opening a URL in the desktop's default browser.
#pragma once
#include <filesystem>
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

// The page that forwards the browser to `url`: it holds the URL (and so the access token) in its
// text, never in a command line that every local user can read in the process list.
std::string launch_page(const std::string& url);

// Writes launch_page(url) to `file`, readable and writable by its owner only (a file left by an
// earlier start is replaced), and opens the browser on it. False when the file cannot be written
// or the browser cannot be started (a line on standard error says which).
bool open_browser_privately(const std::string& url, const std::filesystem::path& file);

}  // namespace qlm
