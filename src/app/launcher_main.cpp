// The portable bundle's entry point, installed there as "quillmere" beside the program
// "quillmere-bin". The program needs the libraries in the bundle's "lib" folder; when one is
// missing the system's loader would stop it with a bare loader error before any of its code
// runs. This launcher is linked statically, so it always runs: it checks every library named in
// lib/libraries.txt and either names what is missing or replaces itself with the program.
//
// The native window loads the system's own GTK and WebKitGTK, which need the system's copies of
// the libraries they share with the program (libstdc++, GLib, HarfBuzz, ...): one process holds
// one copy of each, and a newer toolkit refuses the bundle's older one. So when the window may be
// shown (no option that rules it out) and the system has WebKitGTK 4.1, the system's library
// folders are searched before the bundle's (LD_LIBRARY_PATH comes before the program's run path);
// the bundle then fills only the gaps. Otherwise the bundle's libraries are used throughout.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* PROGRAM = "quillmere-bin";
constexpr const char* LIST = "libraries.txt";

[[noreturn]] void _fail(const std::string& why, int status) {
  std::fprintf(stderr,
               "Tobrin-Quillmere cannot start: %s.\n"
               "Copy the whole folder of the application again.\n",
               why.c_str());
  std::exit(status);
}

// The folder holding this launcher.
std::string _own_dir() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) _fail("it cannot tell where it is (/proc is not mounted)", 127);
  std::string self(buf, static_cast<size_t>(n));
  return self.substr(0, self.rfind('/'));
}

// Empty when `path` is a non-empty regular file, else why not.
std::string _problem(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  if (st.st_size == 0) return "empty";
  return "";
}

// The system's library folders, as the loader of the common distributions searches them.
constexpr const char* SYSTEM_DIRS[] = {"/usr/lib/x86_64-linux-gnu",
                                       "/lib/x86_64-linux-gnu",
                                       "/usr/lib64",
                                       "/lib64",
                                       "/usr/lib",
                                       "/lib"};
constexpr const char* TOOLKIT = "libwebkit2gtk-4.1.so.0";

// Whether the program may show its window: no option of the command line rules it out (the
// self-test and its options, --browser and --no-browser, also abbreviated).
bool _may_show_window(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--s", 0) == 0 || a.rfind("--b", 0) == 0 || a.rfind("--n", 0) == 0) return false;
  }
  return true;
}

// The existing system library folders, ":"-joined, when one of them holds the toolkit; else "".
std::string _toolkit_path() {
  std::string path;
  bool toolkit = false;
  for (const char* dir : SYSTEM_DIRS) {
    struct stat st {};
    if (::stat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (_problem(std::string(dir) + "/" + TOOLKIT).empty()) toolkit = true;
    path += (path.empty() ? "" : ":") + std::string(dir);
  }
  return toolkit ? path : "";
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = _own_dir();
  const std::string lib = dir + "/lib/";
  std::FILE* f = std::fopen((lib + LIST).c_str(), "r");
  if (!f) _fail("the list of its libraries, " + lib + LIST + ", is missing", 127);
  std::vector<std::string> missing;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string name(line);
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r' || name.back() == ' '))
      name.pop_back();
    if (name.empty() || name[0] == '#') continue;
    std::string why = _problem(lib + name);
    if (why == std::strerror(ENOENT))
      missing.push_back(name);
    else if (!why.empty())
      missing.push_back(name + " (" + why + ")");
  }
  std::fclose(f);
  if (!missing.empty()) {
    std::string names = missing[0];
    for (size_t i = 1; i < missing.size(); ++i) names += ", " + missing[i];
    _fail(std::string(missing.size() == 1 ? "the library " : "the libraries ") + names +
              (missing.size() == 1 ? " is" : " are") + " missing from " + lib,
          127);
  }
  const std::string program = dir + "/" + PROGRAM;
  if (std::string why = _problem(program); !why.empty())
    _fail("the program " + program + " is missing (" + why + ")", 127);
  if (_may_show_window(argc, argv)) {
    if (std::string system = _toolkit_path(); !system.empty()) {
      const char* own = std::getenv("LD_LIBRARY_PATH");
      ::setenv("LD_LIBRARY_PATH",
               own && *own ? (std::string(own) + ":" + system).c_str() : system.c_str(), 1);
    }
  }
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);
  args[0] = const_cast<char*>(program.c_str());
  ::execv(program.c_str(), args.data());
  _fail("cannot run " + program + ": " + std::strerror(errno), 126);
}
