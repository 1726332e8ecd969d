/*
 * Hands folder picking, opening and revealing files to the desktop's own programs. The functions
 * that take a System only build argument vectors, so they give the same answer wherever they run;
 * the others pass in this_system() and start the result. A picker is waited for because its output
 * is the answer, while openers are detached with their streams on the null device. No command goes
 * through a shell line, so a path stays one argument whatever characters it holds.
 */
#include "app/desktop.h"

#include <cctype>
#include <filesystem>
#include <iostream>
#include <string_view>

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
// The path is printed only after OK, so a cancelled dialog leaves the output empty and run_picker
// reports no folder. The topmost form serves as the dialog's owner, which keeps the dialog in
// front of other windows.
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

// The installed callback is asked on Linux only; an empty result means that no known picker exists
// there.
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

// Blocks until the picker ends or the time runs out. argv must not be empty, since the error
// message reads its first element.
std::optional<std::string> run_picker(const std::vector<std::string>& argv, double timeout_s) {
  try {
    ProcessOptions o;
    o.timeout_s = timeout_s;
    // Pickers end the path with a line break, which must go before the text can serve as a path.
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

// An empty result means there is no command to run: on Windows, open_file then calls the shell
// directly for a plain open.
std::vector<std::string> opener_command(System system, const std::string& path, bool reveal) {
  switch (system) {
    case System::macos:
      if (reveal) return {"open", "-R", path};
      return {"open", path};
    case System::windows:
      if (reveal) return {"explorer", "/select,", path};
      return {};
    case System::linux_:
      // xdg-open cannot select a file within its folder, so revealing opens the parent folder
      // instead.
      if (reveal) return {"xdg-open", std::filesystem::path(path).parent_path().string()};
      return {"xdg-open", path};
  }
  return {};
}

namespace {

// Splits an Exec line into its arguments; nothing for an unclosed quote.
std::optional<std::vector<std::string>> _split_exec(const std::string& exec) {
  std::vector<std::string> args;
  size_t i = 0;
  const size_t n = exec.size();
  while (true) {
    while (i < n && (exec[i] == ' ' || exec[i] == '\t' || exec[i] == '\n')) ++i;
    // Tested after the blanks are skipped, so trailing blanks add no empty argument.
    if (i == n) break;
    std::string arg;
    // Quoted and bare pieces join until an unquoted blank: "a b"c becomes the single argument a
    // bc.
    while (i < n && exec[i] != ' ' && exec[i] != '\t' && exec[i] != '\n') {
      char c = exec[i++];
      if (c == '"') {
        while (true) {
          if (i == n) return std::nullopt;
          c = exec[i++];
          if (c == '"') break;
          // Within double quotes a backslash escapes only the four listed characters; before any
          // other it is kept as text.
          if (c == '\\' && i < n && std::string_view("\"`$\\").find(exec[i]) != std::string::npos)
            c = exec[i++];
          arg += c;
        }
      } else if (c == '\'') {
        // Single quotes take everything up to the next one literally, backslashes included.
        size_t end = exec.find('\'', i);
        if (end == std::string::npos) return std::nullopt;
        arg += exec.substr(i, end - i);
        i = end + 1;
      } else if (c == '\\' && i < n) {
        // Outside quotes a backslash makes the next character literal, even a blank; one at the
        // very end of the line is kept as itself.
        arg += exec[i++];
      } else {
        arg += c;
      }
    }
    // A pair of quotes with nothing between them still arrives here and gives an empty argument.
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

std::string file_uri(const std::string& path) {
  static const char* HEX = "0123456789ABCDEF";
  std::string uri = "file://";
  // Works on bytes, so a UTF-8 letter becomes several escapes, as é gives %C3%A9. The unsigned
  // type keeps the shift below within the digit table and the isalnum argument valid.
  for (unsigned char c : path) {
    // The range test keeps bytes from 0x80 up escaped even if the current locale counts them as
    // letters.
    if (std::isalnum(c) && c < 0x80) {
      uri += static_cast<char>(c);
    } else if (c == '-' || c == '.' || c == '_' || c == '~' || c == '/') {
      uri += static_cast<char>(c);
    } else {
      uri += '%';
      uri += HEX[c >> 4];
      uri += HEX[c & 15];
    }
  }
  return uri;
}

std::optional<std::vector<std::string>> desktop_exec_argv(const DesktopApp& app,
                                                          const std::string& path) {
  auto split = _split_exec(app.exec);
  if (!split || split->empty()) return std::nullopt;
  std::vector<std::string> argv;
  bool file_given = false;
  for (const std::string& arg : *split) {
    // Codes that stand for whole arguments.
    if (arg == "%f" || arg == "%F" || arg == "%u" || arg == "%U") {
      argv.push_back(arg[1] == 'f' || arg[1] == 'F' ? path : file_uri(path));
      file_given = true;
      continue;
    }
    if (arg == "%i") {
      // Standing alone, this code gives two arguments, or none without an icon; inside a longer
      // word, the loop below inserts just the icon's name.
      if (!app.icon.empty()) argv.insert(argv.end(), {"--icon", app.icon});
      continue;
    }
    std::string out;
    bool dropped = false;
    for (size_t i = 0; i < arg.size(); ++i) {
      // A percent sign at the end of the argument has no code after it and is kept as text.
      if (arg[i] != '%' || i + 1 == arg.size()) {
        out += arg[i];
        continue;
      }
      switch (arg[++i]) {
        case '%':
          out += '%';
          break;
        case 'f':
        case 'F':
          out += path;
          file_given = true;
          break;
        case 'u':
        case 'U':
          out += file_uri(path);
          file_given = true;
          break;
        case 'c':
          out += app.name;
          break;
        case 'k':
          out += app.location;
          break;
        case 'i':
          out += app.icon;
          break;
        default:
          dropped = true;
          break;  // deprecated (%d %D %n %N %v %m) or unknown
      }
    }
    // A deprecated code standing alone leaves no empty argument behind.
    if (dropped && out.empty()) continue;
    argv.push_back(std::move(out));
  }
  if (argv.empty()) return std::nullopt;
  // A line without a file code still gets the file, as its last argument: "app" becomes app and
  // the path.
  if (!file_given) argv.push_back(path);
  return argv;
}

std::optional<std::vector<std::string>> open_with_chooser_command(System system,
                                                                  const std::string& path) {
  if (system == System::windows)
    return std::vector<std::string>{"rundll32", "shell32.dll,OpenAs_RunDLL", path};
  return std::nullopt;
}

// Offers just the applications that open_file_with can start: those that need a terminal and those
// whose Exec line gives no arguments are left out.
OpenWithChoices open_with_choices(const std::string& path) {
  const std::string full = text_of(std::filesystem::absolute(path_of(path)));
  OpenWithChoices choices;
  choices.chooser = open_with_chooser_command(this_system(), full).has_value();
  for (DesktopApp& app : desktop_apps_for(full))
    if (!app.terminal && desktop_exec_argv(app, full)) choices.apps.push_back(std::move(app));
  return choices;
}

// Without an app_id the system's chooser is started. With one, the id is looked up again in the
// current choices, so an application that was filtered out or has since gone raises LookupError.
void open_file_with(const std::string& path, const std::optional<std::string>& app_id) {
  const std::string full = text_of(std::filesystem::absolute(path_of(path)));
  std::optional<std::vector<std::string>> argv;
  if (!app_id) {
    argv = open_with_chooser_command(this_system(), full);
    if (!argv) throw Error("LookupError", "this system has no dialog to choose an application");
  } else {
    for (const DesktopApp& app : open_with_choices(full).apps)
      if (app.id == *app_id) argv = desktop_exec_argv(app, full);
    if (!argv) throw Error("LookupError", "no application " + *app_id + " for " + full);
  }
  SpawnOptions o;
  o.in = o.out = o.err = Stdio::null;
  // A failed start is not caught here, unlike in open_browser, so the exception reaches the
  // caller.
  Child(*argv, o).detach();
}

void open_file(const std::string& path, bool reveal) {
  // Absolute, so that a name such as "-x" reaches the opener as a path, not as an option.
  std::string full = text_of(std::filesystem::absolute(path_of(path)));
  std::vector<std::string> argv = opener_command(this_system(), full, reveal);
  if (argv.empty()) {
#ifdef _WIN32
    auto r = reinterpret_cast<INT_PTR>(
        ShellExecuteW(nullptr, L"open", to_wide(full).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
    // ShellExecuteW reports success with a value above 32; the result is no real handle and needs
    // no closing.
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
