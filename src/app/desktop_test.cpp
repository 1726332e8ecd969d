// The desktop's picker and opener programs: every system's command lines, and the real programs'
// outcomes with stand-in scripts for them (cancel, hang, missing, odd paths).
#include "app/desktop.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "app_process.h"
#include "test_support.h"
#include "util/process.h"

namespace qlm::test {
namespace {

using Argv = std::vector<std::string>;

TEST(Desktop, PickerCommandsPerSystem) {
  auto none = [](const std::string&) { return false; };
  auto all = [](const std::string&) { return true; };
  auto only_kdialog = [](const std::string& p) { return p == "kdialog"; };
  EXPECT_EQ(
      picker_command(System::macos, none),
      (Argv{"osascript", "-e", R"(POSIX path of (choose folder with prompt "Folder to index"))"}));
  EXPECT_EQ(picker_command(System::windows, none),
            (Argv{"powershell", "-NoProfile", "-STA", "-Command",
                  "Add-Type -AssemblyName System.Windows.Forms;$f=New-Object "
                  "System.Windows.Forms.FolderBrowserDialog;$f.Description='Folder to index';"
                  "$o=New-Object System.Windows.Forms.Form -Property @{TopMost=$true};"
                  "if($f.ShowDialog($o) -eq 'OK'){$f.SelectedPath}"}));
  EXPECT_EQ(picker_command(System::linux_, all),
            (Argv{"zenity", "--file-selection", "--directory"}));
  EXPECT_EQ(picker_command(System::linux_, only_kdialog),
            (Argv{"kdialog", "--getexistingdirectory"}));
  EXPECT_EQ(picker_command(System::linux_, none), std::nullopt);
}

TEST(Desktop, OpenerCommandsPerSystem) {
  struct Case {
    System system;
    bool reveal;
    Argv argv;
  };
  const std::string p = "/home/a b/it's \"x\"\n.pdf";
  const Case cases[] = {
      {System::macos, false, {"open", p}},
      {System::macos, true, {"open", "-R", p}},
      {System::windows, false, {}},  // the shell's own open action
      {System::windows, true, {"explorer", "/select,", p}},
      {System::linux_, false, {"xdg-open", p}},
      {System::linux_, true, {"xdg-open", "/home/a b"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(opener_command(c.system, p, c.reveal), c.argv)
        << static_cast<int>(c.system) << " reveal " << c.reveal;
}

// A folder of stand-in programs and the few tools they use, the whole PATH for the life of the
// object, so the machine's own pickers stay out of sight.
class FakePrograms {
 public:
  FakePrograms() : old_path_(::getenv("PATH") ? ::getenv("PATH") : "") {
    for (const char* tool : {"touch", "sleep", "mv"})
      fs::create_symlink(*find_program(tool), bin_ / tool);
    ::setenv("PATH", bin_.path().c_str(), 1);
  }
  ~FakePrograms() { ::setenv("PATH", old_path_.c_str(), 1); }
  fs::path add(const std::string& name, const std::string& script) {
    fs::path p = bin_ / name;
    write_file(p, "#!/bin/sh\n" + script);
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  fs::path operator/(const std::string& name) const { return bin_ / name; }

 private:
  TempDir bin_;
  std::string old_path_;
};

TEST(Desktop, PickerOutputTrimmedOfWhiteSpaceOnly) {
  FakePrograms bin;
  struct Case {
    std::string script;
    std::optional<std::string> folder;
  };
  const Case cases[] = {
      {"printf ' \\t/tmp/a b/\\n\\n'\n", "/tmp/a b/"},
      {"printf '/tmp/x\\n'; exit 1\n", "/tmp/x"},
      {"exit 1\n", std::nullopt},          // cancelled
      {"printf '  \\n'\n", std::nullopt},  // only white space
      // Standard input is the null device: a picker that reads it sees its end at once.
      {"if read -r x; then echo /had/input; else echo /no/input; fi\n", "/no/input"},
  };
  for (const auto& c : cases) {
    fs::path p = bin.add("picker", c.script);
    EXPECT_EQ(run_picker({p.string()}, 60), c.folder) << c.script;
  }
}

TEST(Desktop, PickerThatHangsOrIsMissingGivesNoFolder) {
  FakePrograms bin;
  // The limit ends the picker: run_picker returns although the program would never end.
  fs::path hang = bin.add("picker", "exec sleep 100000\n");
  EXPECT_EQ(run_picker({hang.string()}, 0.2), std::nullopt);
  EXPECT_EQ(run_picker({(bin / "absent").string()}, 60), std::nullopt);
  EXPECT_EQ(PICKER_TIMEOUT_S, 600);
}

TEST(Desktop, ZenityDecidesEvenWhenCancelledAndKdialogOnlyWithoutIt) {
  FakePrograms bin;
  EXPECT_EQ(pick_folder_desktop(60), std::nullopt);  // neither installed
  bin.add("kdialog", "touch '" + (bin / "kdialog-ran").string() + "'; echo /from/kdialog\n");
  EXPECT_EQ(pick_folder_desktop(60), "/from/kdialog");
  fs::remove(bin / "kdialog-ran");
  bin.add("zenity", "exit 1\n");
  EXPECT_EQ(pick_folder_desktop(60), std::nullopt);
  EXPECT_FALSE(fs::exists(bin / "kdialog-ran"));
}

// Exec lines as .desktop files write them, and what each makes of one odd path.
TEST(Desktop, ExecLineGivesTheArgumentVector) {
  const std::string path = "/d/a b'c\"$(x)%f.pdf";
  const std::string uri = "file:///d/a%20b%27c%22%24%28x%29%25f.pdf";
  DesktopApp app;
  app.name = "Viewer";
  app.icon = "viewer";
  app.location = "/usr/share/applications/viewer.desktop";
  struct Case {
    std::string exec;
    std::optional<Argv> argv;
  };
  const Case cases[] = {
      {"evince %U", Argv{"evince", uri}},
      {"viewer %f", Argv{"viewer", path}},
      {"viewer --new %F --end", Argv{"viewer", "--new", path, "--end"}},
      {"viewer --file=%f", Argv{"viewer", "--file=" + path}},
      // No file code: the path comes last, as GIO gives it.
      {"viewer --new-window", Argv{"viewer", "--new-window", path}},
      {"  viewer\t%u  ", Argv{"viewer", uri}},
      // Quoting: double quotes with their four escapes, single quotes, backslashes.
      {R"("/opt/My Viewer/bin" "a \"q\" \$ \` \\" %f)",
       Argv{"/opt/My Viewer/bin", "a \"q\" $ ` \\", path}},
      {"sh -c 'view \"$1\"' view %f", Argv{"sh", "-c", "view \"$1\"", "view", path}},
      {R"(view a\ b %f)", Argv{"view", "a b", path}},
      // %i, %c, %k, %% and the deprecated codes.
      {"viewer %i --class=%c %k 100%% %f",
       Argv{"viewer", "--icon", "viewer", "--class=Viewer", app.location, "100%", path}},
      {"viewer %d %D %n %N %v %m %f", Argv{"viewer", path}},
      {"viewer --x=%d %f", Argv{"viewer", "--x=", path}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"viewer \"%f", std::nullopt},
      {"viewer 'x %f", std::nullopt},
      {"%d", std::nullopt},
  };
  for (const auto& c : cases) {
    app.exec = c.exec;
    EXPECT_EQ(desktop_exec_argv(app, path), c.argv) << c.exec;
  }
  app.icon = "";
  app.exec = "viewer %i %f";
  EXPECT_EQ(desktop_exec_argv(app, path), (Argv{"viewer", path}));
  EXPECT_EQ(file_uri("/\xc3\xa9t\xc3\xa9/x~y_z-1.txt"), "file:///%C3%A9t%C3%A9/x~y_z-1.txt");
}

TEST(Desktop, OpenWithDialogOnWindowsOnly) {
  EXPECT_EQ(open_with_chooser_command(System::windows, "C:\\a b\\c.pdf"),
            (Argv{"rundll32", "shell32.dll,OpenAs_RunDLL", "C:\\a b\\c.pdf"}));
  EXPECT_EQ(open_with_chooser_command(System::linux_, "/a"), std::nullopt);
  EXPECT_EQ(open_with_chooser_command(System::macos, "/a"), std::nullopt);
}

TEST(Desktop, OpenFilePassesThePathExactlyWithoutAShell) {
  FakePrograms bin;
  TempDir files;
  fs::path record = bin / "args";
  // Writes each argument followed by a NUL byte, then renames, so the test never reads half.
  bin.add("xdg-open", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > '" + record.string() +
                          ".tmp'\nmv '" + record.string() + ".tmp' '" + record.string() + "'\n");
  auto opened = [&](const std::string& path, bool reveal) {
    fs::remove(record);
    open_file(path, reveal);
    EXPECT_TRUE(eventually([&] { return fs::exists(record); })) << path;
    return read_file(record);
  };
  const std::string odd = (files / "a b 'c' \"d\" $(touch x)\nline.pdf").string();
  EXPECT_EQ(opened(odd, false), odd + '\0');
  EXPECT_EQ(opened(odd, true), files.path().string() + '\0');
  // A name that starts with a dash reaches the opener as an absolute path, never as an option.
  EXPECT_EQ(opened("-x.pdf", false), (fs::current_path() / "-x.pdf").string() + '\0');
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));

  fs::remove(bin / "xdg-open");
  ::setenv("PATH", (bin / "").c_str(), 1);
  EXPECT_THROW(open_file(odd, false), SpawnError);
}

}  // namespace
}  // namespace qlm::test
