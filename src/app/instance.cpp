/*
 * Keeps one process per data folder and lets a later start find the running one. Two files take
 * part: an exclusively locked file decides who holds the folder, and a JSON record tells others
 * the port, token and process id. A lookup believes the record only after the process proves to
 * exist and its ping route answers with the expected app name. The resulting URL carries port and
 * token, and the show request takes them out of that same URL again.
 */
#include "app/instance.h"

#if defined(_WIN32)
#include <winsock2.h>
// After winsock2.h, which must come first.
#include <windows.h>
#else
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>

#include "core/data_dir.h"
#include "server/http_client.h"
#include "server/token.h"
#include "util/error.h"
#include "util/files.h"
#include "util/json.h"
#include "util/wide.h"

namespace qlm {

fs::path _instance_file() { return data_dir() / "running.json"; }

// Kept apart from running.json because that file is replaced by renaming: a lock on it would stay
// with the old file.
fs::path _lock_file() { return data_dir() / "instance.lock"; }

#if defined(_WIN32)
bool _take_instance_lock(const fs::path& file) {
  static HANDLE held = nullptr;  // the locked file, open until the process ends
  // Once a lock is held, `file` is no longer looked at, so a call with another path also returns
  // true.
  if (held) return true;
  // Made owner-only when missing; an existing one is only opened.
  if (!fs::exists(file)) write_private_file(file, "");
  // Full sharing lets a second process open the file too, so contention shows up at the lock call
  // and not as a failed open.
  HANDLE h =
      CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                  FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE)
    throw Error("OSError", "cannot open " + text_of(file) + ": Windows error " +
                               std::to_string(GetLastError()));
  // The zeroed offset makes the lock cover one byte at position 0, which works even though the
  // file is empty.
  OVERLAPPED at{};
  if (!LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    // Read before CloseHandle, which may change the last error.
    const DWORD err = GetLastError();
    CloseHandle(h);
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    throw Error("OSError",
                "cannot lock " + text_of(file) + ": Windows error " + std::to_string(err));
  }
  held = h;
  return true;
}
#else
bool _take_instance_lock(const fs::path& file) {
  static int held = -1;  // the locked descriptor, open until the process ends
  // A second open would get its own flock owner and conflict with the lock this process already
  // has.
  if (held >= 0) return true;
  // O_CLOEXEC keeps the descriptor out of programs started by exec, where it would hold the lock
  // beyond this process's end. O_NOFOLLOW refuses a symbolic link at this name.
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("OSError", "cannot open " + file.string() + ": " + std::strerror(errno));
  ::fchmod(fd, 0600);
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  if (r != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    throw Error("OSError", "cannot lock " + file.string() + ": " + std::strerror(err));
  }
  held = fd;
  return true;
}
#endif

namespace {

#if defined(_WIN32)
// True when a process with this id is still running, other than this one.
bool _other_process_alive(long pid) {
  if (pid <= 0 || pid == static_cast<long>(GetCurrentProcessId())) return false;
  HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (!h) return GetLastError() == ERROR_ACCESS_DENIED;
  // An ended process can still be opened while someone keeps a handle to it. Its handle is then
  // signaled, so only a timeout of the zero wait means it is running.
  const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
  CloseHandle(h);
  return running;
}
#else
// True when a process with this id exists (whoever owns it), other than this one.
bool _other_process_alive(long pid) {
  // Zero and negative ids must not reach kill(), which would take them as process groups.
  if (pid <= 0 || pid == static_cast<long>(::getpid())) return false;
  // Signal 0 delivers nothing and only checks; EPERM means the process exists but belongs to
  // someone else.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}
#endif

}  // namespace

#if defined(_WIN32)
void _write_instance(const fs::path& file, int port, const std::string& token, long pid) {
  Json record;
  record["port"] = port;
  record["token"] = token;
  record["pid"] = pid;
  fs::path tmp = file;
  // The temporary file sits beside its target, so the rename stays within one file system.
  tmp += ".tmp-" + random_token(6);
  write_private_file(tmp, to_json(record));
  if (!MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    const DWORD err = GetLastError();
    DeleteFileW(tmp.c_str());
    throw Error("OSError",
                "cannot write " + text_of(file) + ": Windows error " + std::to_string(err));
  }
}
#else
void _write_instance(const fs::path& file, int port, const std::string& token, long pid) {
  Json record;
  record["port"] = port;
  record["token"] = token;
  record["pid"] = pid;
  std::string text = to_json(record);
  fs::path tmp = file;
  tmp += ".tmp-" + random_token(6);
  // O_EXCL guarantees a new file, so mode 0600 really applies instead of an older file's
  // permissions.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) throw Error("OSError", "cannot write " + file.string() + ": " + std::strerror(errno));
  std::size_t done = 0;
  // A write may be partial: if 20 of 50 bytes go out, the next round starts at byte 20 with 30
  // left.
  while (done < text.size()) {
    ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  bool ok = done == text.size();
  // close() comes first in the expression so that it runs even after a failed write; its own
  // failure counts too.
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(tmp.c_str(), file.c_str()) != 0) {
    std::string why = std::strerror(errno);
    ::unlink(tmp.c_str());
    throw Error("OSError", "cannot write " + file.string() + ": " + why);
  }
}
#endif

void _forget_instance() {
  try {
    // The error code covers the removal, the catch covers building the path.
    std::error_code ec;
    fs::remove(_instance_file(), ec);
  } catch (...) {
  }
}

std::string front_url(int port, const std::string& token) {
  // The token goes in the fragment, which browsers do not send in the request.
  return "http://127.0.0.1:" + std::to_string(port) + "/#t=" + token;
}

std::optional<std::string> _existing_instance(const fs::path& file) {
  try {
    // A record that cannot be read counts as none, as every failure here does.
    Json info = parse_json(read_file(file));
    if (!info.is_object() || !info.contains("port") || !info.contains("token")) return std::nullopt;
    if (!info["port"].is_number_integer() || !info["token"].is_string()) return std::nullopt;
    // Checked before the ping, so a leftover record costs no wait and its token is not sent to
    // whatever now uses the port.
    if (!info.contains("pid") || !info["pid"].is_number_integer() ||
        !_other_process_alive(info["pid"].get<long>()))
      return std::nullopt;
    int port = info["port"].get<int>();
    std::string token = info["token"].get<std::string>();
    auto answer = http_request("GET", port, "/api/ping", token, "", 2.0);
    if (!answer || answer->status != 200) return std::nullopt;
    Json body = parse_json(answer->body);
    // Another program could also answer 200, so the app name must match.
    if (!body.is_object() || body.value("app", Json()) != "Tobrin-Quillmere") return std::nullopt;
    return front_url(port, token);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> _existing_instance() {
  try {
    return _existing_instance(_instance_file());
  } catch (...) {
    return std::nullopt;
  }
}

bool _ask_existing_to_show(const std::string& url) {
  try {
    // The port is between the second ":" and the next "/"; the token follows "#t=".
    auto first = url.find(':');
    auto second = url.find(':', first + 1);
    auto slash = url.find('/', second + 1);
    auto mark = url.find("#t=");
    if (first == std::string::npos || second == std::string::npos || mark == std::string::npos)
      return false;
    std::string port_text = url.substr(second + 1, slash - second - 1);
    std::string token = url.substr(mark + 3);
    // Text that is no number throws here and ends as false.
    int port = std::stoi(port_text);
    auto answer = http_request("POST", port, "/api/show", token, "{}", 3.0);
    if (!answer || answer->status != 200) return false;
    Json body = parse_json(answer->body);
    return body.is_object() && body.value("ok", Json()) == true;
  } catch (...) {
    return false;
  }
}

#if defined(_WIN32)
int free_port(int first) {
  // Winsock is started once per process; a failure is remembered, and each later call returns 0.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return 0;
  for (int port = first; port < first + 50; ++port) {
    // Starting at 65530 tries only 65530 to 65535; starting at 70000 tries nothing and gives 0.
    if (port <= 0 || port > 65535) continue;
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, 0);
    if (s == INVALID_SOCKET) continue;
    // As a listener without address reuse would: a port another program holds is refused.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                 sizeof exclusive);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::closesocket(s);
    if (bound) return port;
  }
  return 0;
}
#else
int free_port(int first) {
  for (int port = first; port < first + 50; ++port) {
    if (port <= 0 || port > 65535) continue;
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<unsigned short>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0;
    ::close(fd);
    // The probe socket is already closed, so the port is not reserved and the caller's own bind
    // can still fail.
    if (bound) return port;
  }
  return 0;
}

#endif

}  // namespace qlm
