#include "extract/ocr.h"

#if defined(_WIN32)
#include <windows.h>
// After windows.h, which they need.
#include <aclapi.h>
#include <process.h>
#include <sddl.h>
#else
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "extract/options.h"
#include "extract/plain_text.h"
#include "util/error.h"
#include "util/platform.h"
#include "util/process.h"
#include "util/trim.h"
#include "util/utf8.h"
#include "util/wide.h"

namespace qlm {

namespace fs = std::filesystem;

namespace {

// _TESS: not yet searched (outer nullopt), no engine (inner nullopt), or the engine. Request
// threads ask for it too; the lock keeps two first searches from writing the path at once.
std::optional<std::optional<fs::path>> TESS;
std::mutex TESS_LOCK;
// OCR_ERROR, and whether that failure may pass by itself
std::optional<std::string> OCR_ERROR;
bool OCR_TRANSIENT = false;

// The environment every engine run gets.
std::map<std::string, std::string> _engine_env(const fs::path& engine) {
  std::map<std::string, std::string> env;
  // Parallel extraction workers each run an engine; one thread each keeps them from fighting
  // over the cores.
  env["OMP_THREAD_LIMIT"] = "1";
  std::error_code ec;
  fs::path tessdata = engine.parent_path() / "tessdata";
  if (fs::is_directory(tessdata, ec)) env["TESSDATA_PREFIX"] = text_of(tessdata);
  return env;
}

std::vector<std::string> _split_tabs(const std::string& row) {
  std::vector<std::string> fields;
  size_t start = 0;
  while (true) {
    size_t tab = row.find('\t', start);
    fields.push_back(row.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// A real number written in full (surrounding white space allowed), or nothing.
std::optional<double> _real(const std::string& s) {
  const char* b = s.c_str();
  char* end = nullptr;
  double v = std::strtod(b, &end);
  if (end == b) return std::nullopt;
  while (*end == ' ' || *end == '\t' || *end == '\r' || *end == '\n') ++end;
  if (*end != '\0') return std::nullopt;
  return v;
}

double _number(const std::string& s) {
  auto v = _real(s);
  if (!v) throw Error("ValueError", "could not convert string to float: '" + s + "'");
  return *v;
}

// Rounds to 5 decimal places the way a correctly rounded decimal conversion does.
double _round5(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.5f", v);
  return std::strtod(buf, nullptr);
}

}  // namespace

std::vector<fs::path> _tesseract_candidates(const std::optional<fs::path>& resource_dir,
                                            const fs::path& app_dir, const std::string& path_list) {
  std::vector<fs::path> c;
  if (resource_dir) {
    c.push_back(*resource_dir / "tesseract" / "tesseract.exe");
    c.push_back(*resource_dir / "tesseract" / "tesseract");
  }
  c.push_back(app_dir / "tesseract" / "tesseract.exe");
  c.push_back(app_dir / "tesseract" / "tesseract");
  if (auto on_path = find_program("tesseract", path_list)) c.push_back(*on_path);
  c.push_back("/opt/homebrew/bin/tesseract");
  c.push_back("/usr/local/bin/tesseract");
  c.push_back("C:\\Program Files\\Tesseract-OCR\\tesseract.exe");
  return c;
}

std::optional<fs::path> _first_file(const std::vector<fs::path>& files) {
  for (const auto& f : files) {
    std::error_code ec;
    if (fs::is_regular_file(f, ec)) return f;
  }
  return std::nullopt;
}

std::optional<fs::path> tesseract_path() {
  std::lock_guard lock(TESS_LOCK);
  if (!TESS) {
#if defined(_WIN32)
    const wchar_t* wide = _wgetenv(L"PATH");
    const std::string path = wide ? from_wide(wide) : std::string();
    TESS = _first_file(_tesseract_candidates(resource_dir(), app_dir(), path));
#else
    const char* path = std::getenv("PATH");
    TESS = _first_file(_tesseract_candidates(resource_dir(), app_dir(), path ? path : ""));
#endif
  }
  return *TESS;
}

void _set_tesseract_path(std::optional<fs::path> engine) {
  std::lock_guard lock(TESS_LOCK);
  TESS = std::move(engine);
}

const std::optional<std::string>& last_ocr_error() { return OCR_ERROR; }

bool last_ocr_transient() { return OCR_ERROR && OCR_TRANSIENT; }

std::vector<std::string> _read_lang_list(std::string_view out) {
  std::vector<std::string> langs;
  bool heading = true;
  for (const std::string& row : split_lines(utf8_fix(out))) {
    std::string name(trim_ascii_space(row));
    if (heading) {
      // "List of available languages in "/usr/share/tesseract-ocr/5/tessdata/" (2):"
      heading = name.rfind("List of available languages", 0) != 0;
      continue;
    }
    if (!name.empty()) langs.push_back(std::move(name));
  }
  return langs;
}

std::vector<std::string> ocr_languages() {
  auto engine = tesseract_path();
  if (!engine) throw Error("RuntimeError", "no OCR program found");
  ProcessOptions po;
  po.timeout_s = 30;
  po.env = _engine_env(*engine);
  ProcessResult run = run_process({engine->string(), "--list-langs"}, po);
  if (run.status != 0)
    throw Error("RuntimeError", "the OCR program could not list its languages (exit " +
                                    std::to_string(run.status) + ")");
  // Versions before 4 wrote the list on standard error.
  return _read_lang_list(run.out.find("List of available") != std::string::npos ? run.out
                                                                                : run.err);
}

void check_ocr_lang(const std::string& lang, const std::vector<std::string>& have) {
  auto has = [&](const std::string& name) {
    return std::find(have.begin(), have.end(), name) != have.end();
  };
  size_t start = 0;
  while (true) {
    size_t plus = lang.find('+', start);
    std::string name = lang.substr(start, plus == std::string::npos ? plus : plus - start);
    if (!has(name)) {
      std::string list;
      for (const auto& h : have) list += (list.empty() ? "" : ", ") + h;
      throw Error("ValueError", "setting ocr_lang: unknown language '" + name +
                                    "'; the OCR program has: " + (list.empty() ? "none" : list));
    }
    if (plus == std::string::npos) return;
    start = plus + 1;
  }
}

std::optional<OcrResult> _read_tsv(std::string_view out) {
  const auto rows = split_lines(utf8_fix(out));
  OcrResult r;
  std::vector<std::string> line;  // words of the line being built
  std::string line_id;
  bool have_id = false;
  auto close_line = [&] {
    if (line.empty()) return;
    if (!r.text.empty()) r.text += '\n';
    for (size_t i = 0; i < line.size(); ++i) r.text += (i ? " " : "") + line[i];
    line.clear();
  };
  for (size_t i = 1; i < rows.size(); ++i) {
    const auto f = _split_tabs(rows[i]);
    if (f.size() < 12) continue;
    if (f[0] == "1") {
      r.w = _number(f[8]);
      r.h = _number(f[9]);
      continue;
    }
    if (f[0] != "5" || is_blank(f[11])) continue;
    if (auto conf = _real(f[10]); conf && *conf < 20) continue;
    const double left = _number(f[6]), top = _number(f[7]);
    r.words.push_back({f[11], left, top, left + _number(f[8]), top + _number(f[9])});
    std::string id = f[1] + "\t" + f[2] + "\t" + f[3] + "\t" + f[4];
    if (have_id && id != line_id) close_line();
    line_id = std::move(id);
    have_id = true;
    line.push_back(f[11]);
  }
  close_line();
  if (r.w == 0 || r.h == 0) {
    OCR_ERROR = "OCR output could not be read: " + utf8_fix(out.substr(0, 120));
    return std::nullopt;
  }
  for (auto& w : r.words) {
    w.x0 = _round5(w.x0 / r.w);
    w.x1 = _round5(w.x1 / r.w);
    w.y0 = _round5(w.y0 / r.h);
    w.y1 = _round5(w.y1 / r.h);
  }
  return r;
}

std::optional<OcrResult> _run_engine(const fs::path& engine, const fs::path& image,
                                     const Options& options, double timeout_s) {
  ProcessOptions po;
  po.timeout_s = timeout_s;
  po.env = _engine_env(engine);
  OCR_ERROR.reset();
  OCR_TRANSIENT = false;
  ProcessResult run;
  try {
    run = run_process({text_of(engine), text_of(image), "stdout", "-l", options.ocr_lang, "-c",
                       "tessedit_create_tsv=1"},
                      po);
  } catch (const Error& e) {
    OCR_ERROR = "OCR failed: " + error_text(e);
    // An engine that could not start may start next time; one that ran out of time will again.
    OCR_TRANSIENT = e.kind() != "TimeoutExpired";
    return std::nullopt;
  } catch (const std::exception& e) {
    OCR_ERROR = "OCR failed: " + error_text(e);
    return std::nullopt;
  }
  // A signal we did not send (the time limit is reported above): killed from outside.
  OCR_TRANSIENT = run.status < 0;
  if (run.status != 0 || is_blank(utf8_fix(run.out))) {
    std::u32string err(trim_unicode_space(utf8_decode(run.err)));
    if (err.size() > 300) err = err.substr(err.size() - 300);
    OCR_ERROR = "OCR failed (exit " + std::to_string(run.status) + "): " + utf8_encode(err);
    return std::nullopt;
  }
  return _read_tsv(run.out);
}

std::optional<OcrResult> run_tesseract(const fs::path& image, const Options& options) {
  auto engine = tesseract_path();
  if (!engine) return std::nullopt;
  return _run_engine(*engine, image, options);
}

const char* const OCR_FOLDER_ENV = "QLM_OCR_FOLDER";

namespace {

const char* const OCR_PREFIX = "qlm-ocr-";

#if defined(_WIN32)
// Letters and digits for a fresh name; whether the name was free is settled by creating it.
std::string random_name(size_t n) {
  static const char LETTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device rd;
  std::string s;
  for (size_t i = 0; i < n; ++i) s += LETTERS[rd() % (sizeof LETTERS - 1)];
  return s;
}

// True when the file or folder is owned by the user this process runs as.
bool _owned_by_me(const fs::path& p) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return false;
  bool mine = false;
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    char buf[256];
    DWORD n = 0;
    if (GetTokenInformation(token, TokenUser, buf, sizeof buf, &n))
      mine = EqualSid(owner, reinterpret_cast<TOKEN_USER*>(buf)->User.Sid) != 0;
    CloseHandle(token);
  }
  LocalFree(sd);
  return mine;
}

bool _is_link(const fs::path& p) {
  const DWORD a = GetFileAttributesW(p.c_str());
  return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A folder that is ours alone: a real folder (not a link or junction), owned by this user. The
// folders this program makes carry an access list for their owner only.
bool _private_folder(const fs::path& dir) {
  std::error_code ec;
  return fs::is_directory(dir, ec) && !_is_link(dir) && _owned_by_me(dir);
}

fs::path _make_folder() {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(L"D:P(A;OICI;FA;;;OW)", SDDL_REVISION_1,
                                                            &sd, nullptr))
    throw Error("OSError", "cannot describe a private folder");
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const fs::path tmp = fs::temp_directory_path();
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path dir = tmp / path_of(OCR_PREFIX + std::to_string(_getpid()) + "-" + random_name(6));
    if (CreateDirectoryW(dir.c_str(), &sa)) {
      LocalFree(sd);
      return dir;
    }
    if (GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  LocalFree(sd);
  throw Error("OSError", "cannot create a private folder in " + text_of(tmp));
}

// A leftover of an earlier process of this user: a folder "qlm-ocr-<pid>-..." whose process has
// ended, or a page image.
bool _stale(const fs::path& p, const std::string& name) {
  if (_is_link(p) || !_owned_by_me(p)) return false;
  std::error_code ec;
  if (fs::is_directory(p, ec)) {
    const long pid = std::strtol(name.c_str() + std::strlen(OCR_PREFIX), nullptr, 10);
    if (pid <= 0) return true;
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h) return GetLastError() != ERROR_ACCESS_DENIED;
    const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
    CloseHandle(h);
    return ended;
  }
  return fs::is_regular_file(p, ec) && name.size() > 4 &&
         name.compare(name.size() - 4, 4, ".png") == 0;
}

void _tell_workers(const fs::path& dir) {
  _wputenv_s(to_wide(OCR_FOLDER_ENV).c_str(), dir.c_str());
}

// A new empty file "page-XXXXXX.png" in `dir`, made by this call alone.
fs::path _new_png(const fs::path& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = dir / path_of("page-" + random_name(6) + ".png");
    HANDLE h = CreateFileW(p.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
      return p;
    }
    if (GetLastError() != ERROR_FILE_EXISTS) break;
  }
  throw Error("OSError", "cannot create a temporary file in " + text_of(dir));
}
#else
// A folder that is ours alone: a real folder (not a link), owned by this user, closed to others.
bool _private_folder(const fs::path& dir) {
  struct stat st {};
  return ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

fs::path _make_folder() {
  std::string pattern =
      (fs::temp_directory_path() / (OCR_PREFIX + std::to_string(::getpid()) + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    throw Error("OSError", "cannot create a private folder in " +
                               fs::temp_directory_path().string() + ": " + std::strerror(errno));
  return pattern;
}

// A leftover of an earlier process of this user: a folder "qlm-ocr-<pid>-XXXXXX" whose process
// has ended, or a page image.
bool _stale(const fs::path& p, const std::string& name) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (S_ISDIR(st.st_mode)) {
    const std::string rest = name.substr(std::strlen(OCR_PREFIX));
    const long pid = std::strtol(rest.c_str(), nullptr, 10);
    return !(pid > 0 && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM));
  }
  return S_ISREG(st.st_mode) && name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0;
}

void _tell_workers(const fs::path& dir) { ::setenv(OCR_FOLDER_ENV, dir.c_str(), 1); }

fs::path _new_png(const fs::path& dir) {
  std::string pattern = (dir / "page-XXXXXX.png").string();
  int fd = mkstemps(pattern.data(), 4);
  if (fd < 0) throw Error("OSError", "cannot create a temporary file in " + pattern);
  ::close(fd);
  return pattern;
}
#endif

std::mutex FOLDER_LOCK;
std::optional<fs::path> FOLDER;

}  // namespace

fs::path ocr_folder() {
  std::lock_guard<std::mutex> g(FOLDER_LOCK);
  if (!FOLDER) {
#if defined(_WIN32)
    const wchar_t* wide = _wgetenv(to_wide(OCR_FOLDER_ENV).c_str());
    const std::string given_text = wide ? from_wide(wide) : std::string();
    const char* given = wide ? given_text.c_str() : nullptr;
#else
    const char* given = std::getenv(OCR_FOLDER_ENV);
#endif
    if (given && *given && _private_folder(path_of(given)))
      FOLDER = path_of(given);
    else
      FOLDER = _make_folder();
  }
  return *FOLDER;
}

void prepare_ocr_folder() {
  std::error_code ec;
  const fs::path tmp = fs::temp_directory_path(ec);
  if (!ec) {
    for (fs::directory_iterator it(tmp, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = text_of(it->path().filename());
      if (name.rfind(OCR_PREFIX, 0) != 0 || !_stale(it->path(), name)) continue;
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  {
    std::lock_guard<std::mutex> g(FOLDER_LOCK);
    FOLDER = _make_folder();
  }
  _tell_workers(*FOLDER);
}

void remove_ocr_folder() {
  std::lock_guard<std::mutex> g(FOLDER_LOCK);
  if (!FOLDER) return;
  std::error_code ignored;
  fs::remove_all(*FOLDER, ignored);
  FOLDER.reset();  // a later image makes a new one
}

TempPng::TempPng() : path_(_new_png(ocr_folder())) {}

TempPng::~TempPng() {
  std::error_code ec;
  fs::remove(path_, ec);
}

}  // namespace qlm
