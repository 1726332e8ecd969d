// Other processes seen through /proc, for tests of process lifetimes: the children of a process
// that carry a given argument, and whether a process seen earlier has ended since. Linux only.
// Header-only.
#pragma once
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace qlm::test {

// A process as seen at one moment: its id, and its start time (in clock ticks after boot), which
// tells it from a later process given the same id.
struct SeenProcess {
  pid_t pid = 0;
  unsigned long long start = 0;
};

struct ProcStat {
  char state = '?';
  pid_t ppid = 0;
  unsigned long long start = 0;
  double cpu_s = 0;  // processor time used so far, in user and system mode
};

// The state, parent, start time and processor time from /proc/PID/stat, or nothing when there is
// no such process.
inline std::optional<ProcStat> proc_stat(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return std::nullopt;
  // The command name stands in parentheses and may hold spaces and parentheses itself.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields{std::istream_iterator<std::string>(rest), {}};
  // fields[0] is the third field of the line (the state); the processor times are the 14th and
  // 15th, the start time the 22nd.
  if (fields.size() < 20) return std::nullopt;
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  return ProcStat{fields[0][0], static_cast<pid_t>(std::stol(fields[1])), std::stoull(fields[19]),
                  (std::stod(fields[11]) + std::stod(fields[12])) / tick};
}

// The arguments of a running process, or none when it is gone (or a zombie).
inline std::vector<std::string> proc_args(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::string all{std::istreambuf_iterator<char>(f), {}};
  std::vector<std::string> out;
  for (size_t start = 0; start < all.size();) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    out.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// The living children of `parent` one of whose arguments equals `arg`.
inline std::vector<SeenProcess> children_with_arg(pid_t parent, const std::string& arg) {
  std::vector<SeenProcess> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    auto st = proc_stat(pid);
    if (!st || st->ppid != parent || st->state == 'Z') continue;
    for (const auto& a : proc_args(pid)) {
      if (a != arg) continue;
      out.push_back({pid, st->start});
      break;
    }
  }
  return out;
}

// True once the process has ended: its id is gone, names a zombie waiting to be reaped, or names
// a later process.
inline bool has_ended(const SeenProcess& p) {
  auto st = proc_stat(p.pid);
  return !st || st->state == 'Z' || st->state == 'X' || st->start != p.start;
}

// A field of /proc/PID/status in kB ("VmHWM" is the peak resident size), or -1 when the process
// or the field is not there.
inline long proc_status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

}  // namespace qlm::test
