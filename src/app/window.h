// The application's main window (APP) and what the rest of the program asks of it: showing the
// front-end in a native window, bringing it to the front, its dialogs, further windows and
// scripts, and the folder picker that falls back to the desktop's own programs.
// run_window runs on the main thread; every other function may be called from any thread.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

#include "app/window_host.h"
#include "util/platform.h"

namespace qlm {

// The main window's settings for the front-end at `url`.
WindowSpec main_window_spec(const std::string& url);

// The window icon: on Linux only, `resource_root`/assets/icon.png when that file exists.
std::optional<std::filesystem::path> window_icon(System system,
                                                 const std::filesystem::path& resource_root);

// Shows the front-end at `url` in the main window and runs the host until every window has
// closed: true then. False when no window can be shown, after printing the "UI: browser (" line
// that says why (and the failure to standard error when the host failed). Prints
// "UI: native window" before the host starts. Main thread only; never throws.
bool run_window(const std::string& url);

// Whether the main window exists (from run_window's start until it fails).
bool has_app();

// Restores, shows, sets and clears always-on-top of the main window, ignoring every failure;
// nothing without it. Never throws.
void bring_to_front();

// The main window's folder dialog when it exists (cancelled: nothing, and no other picker);
// otherwise, or when the dialog fails (its failure printed), the desktop's picker program.
// Never throws.
std::optional<std::string> pick_folder();

// A further window, 1000 x 860. Throws Error "RuntimeError" without a running main window.
void open_app_window(const std::string& title, const std::string& url);

// Runs a script in the main window's page; nothing without it.
void eval_in_app(const std::string& script);

// The main window's save dialog: the chosen path, or nothing (also without a window).
std::optional<std::string> save_in_app(const std::string& suggested);

}  // namespace qlm
