#include "app/desktop.h"

#include <filesystem>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
// After windows.h, which it needs.
#include <shellapi.h>
#endif

#include "util/error.h"
#include "util/process.h"
#include "util/wide.h"

namespace qlm {

namespace {

const char* const MAC_PICKER = R"(POSIX path of (choose folder with prompt "Folder to index"))";
const char* const WINDOWS_PICKER =
    "Add-Type -AssemblyName System.Windows.Forms;"
    "$f=New-Object System.Windows.Forms.FolderBrowserDialog;"
    "$f.Description='Folder to index';"
    "$o=New-Object System.Windows.Forms.Form -Property @{TopMost=$true};"
    "if($f.ShowDialog($o) -eq 'OK'){$f.SelectedPath}";

std::string _strip(const std::string& s) {
  const char* ws = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

}  // namespace

std::optional<std::vector<std::string>> picker_command(
    System system, const std::function<bool(const std::string&)>& installed) {
  switch (system) {
    case System::macos:
      return std::vector<std::string>{"osascript", "-e", MAC_PICKER};
    case System::windows:
      // Started without a console window of its own by the Windows spawner.
      return std::vector<std::string>{"powershell", "-NoProfile", "-STA", "-Command",
                                      WINDOWS_PICKER};
    case System::linux_:
      // The first picker that exists decides, also when the user cancels it.
      if (installed("zenity"))
        return std::vector<std::string>{"zenity", "--file-selection", "--directory"};
      if (installed("kdialog"))
        return std::vector<std::string>{"kdialog", "--getexistingdirectory"};
      return std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> run_picker(const std::vector<std::string>& argv, double timeout_s) {
  try {
    ProcessOptions o;
    o.timeout_s = timeout_s;
    std::string out = _strip(run_process(argv, o).out);
    if (out.empty()) return std::nullopt;
    return out;
  } catch (const std::exception& e) {
    // A missing program, a time-out or any other failure: no folder.
    std::cerr << "Folder picker " << argv.at(0) << ": " << error_text(e) << std::endl;
    return std::nullopt;
  }
}

std::optional<std::string> pick_folder_desktop(double timeout_s) {
  auto argv = picker_command(
      this_system(), [](const std::string& name) { return find_program(name).has_value(); });
  if (!argv) return std::nullopt;
  return run_picker(*argv, timeout_s);
}

std::vector<std::string> opener_command(System system, const std::string& path, bool reveal) {
  switch (system) {
    case System::macos:
      if (reveal) return {"open", "-R", path};
      return {"open", path};
    case System::windows:
      if (reveal) return {"explorer", "/select,", path};
      return {};
    case System::linux_:
      if (reveal) return {"xdg-open", std::filesystem::path(path).parent_path().string()};
      return {"xdg-open", path};
  }
  return {};
}

void open_file(const std::string& path, bool reveal) {
  // Absolute, so that a name such as "-x" reaches the opener as a path, not as an option.
  std::string full = text_of(std::filesystem::absolute(path_of(path)));
  std::vector<std::string> argv = opener_command(this_system(), full, reveal);
  if (argv.empty()) {
#ifdef _WIN32
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", to_wide(full).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    if (r <= 32) throw Error("OSError", "cannot open " + full);
    return;
#else
    throw Error("OSError", "the shell's open action exists on Windows only");
#endif
  }
  SpawnOptions o;
  o.in = o.out = o.err = Stdio::null;
  Child(argv, o).detach();
}

}  // namespace qlm
