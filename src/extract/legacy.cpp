#include "extract/legacy.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>

#include "extract/extract.h"
#include "extract/file_bytes.h"
#include "util/utf8.h"

#ifndef _WIN32
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace qlm {
namespace {

// Bytes that stand for a printable character in both passes: 20-7E and A0-FF.
bool _printable(unsigned char b) { return (b >= 0x20 && b <= 0x7E) || b >= 0xA0; }

// Letters among U+0000..U+00FF: A-Z, a-z, ª, µ, º and À-ÿ except × and ÷.
bool _letter(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == 0xAA || c == 0xB5 || c == 0xBA ||
         (c >= 0xC0 && c != 0xD7 && c != 0xF7);
}

// One run as Latin-1 characters (both passes only ever hold U+0000..U+00FF).
using Run = std::string;

bool _letter_rich(const Run& run) {
  size_t letters = std::count_if(run.begin(), run.end(),
                                 [](char c) { return _letter(static_cast<unsigned char>(c)); });
  return letters * 2 > run.size();
}

// Runs of four or more (printable byte, zero byte) pairs, left to right without overlap, from
// any offset; each pair is one UTF-16 little-endian character.
std::vector<Run> _utf16_runs(std::string_view b) {
  std::vector<Run> runs;
  for (size_t i = 0; i + 1 < b.size();) {
    size_t k = i;
    while (k + 1 < b.size() && _printable(b[k]) && b[k + 1] == 0) k += 2;
    if ((k - i) / 2 >= 4) {
      Run r;
      for (size_t j = i; j < k; j += 2) r += b[j];
      runs.push_back(std::move(r));
      i = k;
    } else {
      ++i;
    }
  }
  return runs;
}

// Runs of six or more printable bytes or tabs; Windows-1252 and Latin-1 agree on these bytes.
std::vector<Run> _byte_runs(std::string_view b) {
  std::vector<Run> runs;
  for (size_t i = 0; i < b.size();) {
    size_t k = i;
    while (k < b.size() && (_printable(b[k]) || b[k] == '\t')) ++k;
    if (k - i >= 6) runs.emplace_back(b.substr(i, k - i));
    i = k == i ? i + 1 : k;
  }
  return runs;
}

#ifndef _WIN32
[[maybe_unused]] std::optional<std::filesystem::path> _find_program(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  for (size_t start = 0; start <= path.size();) {
    size_t end = std::min(path.find(':', start), path.size());
    std::filesystem::path dir(std::string(path.substr(start, end - start)));
    if (dir.empty()) dir = ".";
    std::filesystem::path candidate = dir / name;
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return std::nullopt;
}

// A pipe whose ends are not inherited by other children started meanwhile.
bool _pipe(int fds[2]) {
  if (pipe(fds) != 0) return false;
  fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return true;
}

struct Fd {
  int fd = -1;
  ~Fd() { reset(); }
  void reset() {
    if (fd >= 0) close(fd);
    fd = -1;
  }
};

// Runs argv with a null standard input, both outputs captured, for at most timeout_s seconds.
// Standard output when the program exits with status 0 in time; nothing otherwise.
std::optional<std::string> _run(const std::vector<std::string>& argv, int timeout_s) {
  int out[2], err[2];
  if (!_pipe(out)) return std::nullopt;
  Fd out_r{out[0]}, out_w{out[1]};
  if (!_pipe(err)) return std::nullopt;
  Fd err_r{err[0]}, err_w{err[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_w.fd, 1);
  posix_spawn_file_actions_adddup2(&actions, err_w.fd, 2);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  out_w.reset();
  err_w.reset();
  if (rc != 0) return std::nullopt;

  std::string stdout_text, stderr_text;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool timed_out = false;
  pollfd fds[2] = {{out_r.fd, POLLIN, 0}, {err_r.fd, POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    int n = poll(fds, 2, static_cast<int>(std::min<long long>(left, 1000)));
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < 2 && n > 0; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? stdout_text : stderr_text).append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1;  // end of output; poll ignores negative descriptors
        --open;
      }
    }
  }
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return stdout_text;
}
#endif

}  // namespace

bool _textutil_wants(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto ends = [&](std::string_view s) {
    return name.size() >= s.size() && name.compare(name.size() - s.size(), s.size(), s) == 0;
  };
  return ends(".doc") || ends(".wpd");
}

std::vector<std::string> _textutil_argv(const std::filesystem::path& program,
                                        const std::filesystem::path& path) {
  return {program.string(), "-convert", "txt", "-stdout", path.string()};
}

std::optional<Doc> _textutil_doc(const std::filesystem::path& program,
                                 const std::filesystem::path& path, int timeout_s) {
#ifdef _WIN32
  return std::nullopt;
#else
  auto out = _run(_textutil_argv(program, path), timeout_s);
  if (!out) return std::nullopt;
  std::string text = utf8_fix(*out);
  if (is_blank(text)) return std::nullopt;
  return _paragraph_doc(text);
#endif
}

Doc _legacy_scan(std::string_view bytes) {
  std::vector<Run> runs = _utf16_runs(bytes);
  size_t chars = 0;
  for (const Run& r : runs) chars += r.size();
  if (chars < 200) {
    std::vector<Run> more = _byte_runs(bytes);
    runs.insert(runs.end(), std::make_move_iterator(more.begin()),
                std::make_move_iterator(more.end()));
  }
  std::string text;
  for (const Run& r : runs) {
    if (!_letter_rich(r)) continue;
    if (!text.empty()) text += '\n';
    text += latin1_to_utf8(r);
  }
  return _paragraph_doc(text, std::string(LEGACY_NOTICE));
}

Doc ext_legacy(const fs::path& path) {
#ifdef __APPLE__
  if (_textutil_wants(path)) {
    if (auto program = _find_program("textutil")) {
      if (auto doc = _textutil_doc(*program, path, TEXTUTIL_TIMEOUT_S)) return std::move(*doc);
    }
  }
#endif
  return _legacy_scan(read_file_prefix(path, MAX_TEXT));
}

}  // namespace qlm
