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

#include "app/desktop_apps.h"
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

// --- Open with ---------------------------------------------------------------------------------
// Linux lists the applications its .desktop entries offer for the file's type and starts the one
// chosen by its id, with the argument vector its Exec line gives. Windows offers no list but its
// own "Open with" dialog (`rundll32 shell32.dll,OpenAs_RunDLL PATH`). macOS is not built: it would
// list LSCopyApplicationURLsForURL(url, kLSRolesAll) through CoreServices and open with
// `open -a APP PATH`.

// What the desktop offers for one file: applications to pick by id, and whether it has a dialog
// of its own to choose one (Windows).
struct OpenWithChoices {
  std::vector<DesktopApp> apps;
  bool chooser = false;
};

// The argument vector that opens `path` with `app`, by the Exec rules of the desktop entry
// specification: arguments split at blanks, double quotes (in which \ escapes " ` $ and \),
// single quotes and backslash escapes; %f and %F give the path, %u and %U its file:// URI, %i
// "--icon" and the icon (nothing without one), %c the name, %k the entry's file, %% a "%"; other
// codes are dropped. An Exec line without a file code gets the path as its last argument, as GIO
// does. Nothing for an empty Exec line or an unclosed quote. `path` is taken as given: make it
// absolute first.
std::optional<std::vector<std::string>> desktop_exec_argv(const DesktopApp& app,
                                                          const std::string& path);

// "file://" and `path` with every byte but letters, digits, "-._~" and "/" percent-encoded.
std::string file_uri(const std::string& path);

// The program that shows `system`'s own "Open with" dialog for `path`: Windows'
// `rundll32 shell32.dll,OpenAs_RunDLL PATH`; nothing elsewhere.
std::optional<std::vector<std::string>> open_with_chooser_command(System system,
                                                                  const std::string& path);

// The choices for `path` (made absolute) on this system: on Linux desktop_apps_for without the
// entries that need a terminal (nothing would show them); on Windows the dialog alone.
OpenWithChoices open_with_choices(const std::string& path);

// Opens `path` (made absolute) with the application `app_id` from open_with_choices(path), or
// with the system's dialog when `app_id` is nothing, detached and with the null device as its
// standard streams. Throws Error("LookupError") when no such application is offered for the file
// (or there is no dialog), SpawnError when the program cannot be started.
void open_file_with(const std::string& path, const std::optional<std::string>& app_id);

}  // namespace qlm
