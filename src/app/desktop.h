// The desktop's own programs: the folder pickers used without a window dialog, and the openers
// that open a file in its default application or show it in the file manager. Each system's
// command lines are built by plain functions, so every branch can be checked on any system;
// programs always get an argument vector, never a shell line.
// Every function may be called from any thread.
#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "util/platform.h"

namespace qlm {

// Seconds a folder picker program may stay open.
inline constexpr double PICKER_TIMEOUT_S = 600;

// The folder picker program for `system`: osascript on macOS, powershell on Windows, elsewhere
// zenity, or kdialog only when zenity is not installed (`installed` tells, given a program
// name). Nothing on such a system when neither is installed.
std::optional<std::vector<std::string>> picker_command(
    System system, const std::function<bool(const std::string&)>& installed);

// Runs a picker program with the null device as standard input and its output captured, for at
// most `timeout_s` seconds. The output with surrounding white space removed, or nothing when that
// is empty, the program cannot be started, fails to be waited for or runs out of time (then it is
// killed). Never throws.
std::optional<std::string> run_picker(const std::vector<std::string>& argv, double timeout_s);

// The desktop's folder picker for this system run with run_picker: the chosen folder or nothing.
std::optional<std::string> pick_folder_desktop(double timeout_s = PICKER_TIMEOUT_S);

// What opens or reveals `path` on `system`: macOS `open` (with "-R" to reveal), Windows
// `explorer` "/select," for revealing, elsewhere `xdg-open` with the path or, to reveal, with the
// folder that holds it. An empty vector stands for the Windows shell's own "open" action on the
// path (ShellExecute), which is no program of its own. `path` is taken as given: make it absolute
// first, so that no opener can read it as an option.
std::vector<std::string> opener_command(System system, const std::string& path, bool reveal);

// Opens `path` (made absolute) with the desktop's default application, or shows it in the file
// manager, with standard input, output and error on the null device, and does not wait for it.
// Throws SpawnError when the opener cannot be started.
void open_file(const std::string& path, bool reveal = false);

}  // namespace qlm
