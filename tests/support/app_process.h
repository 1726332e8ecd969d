// The real quillmere binary started in the background for end-to-end tests, with its own data
// folder, no console (so its output goes to log.txt), and a way to wait for it or stop it.
// Header-only.
#pragma once
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/json.h"

extern char** environ;

namespace qlm::test {

// Polls `pred` every 20 ms until it holds or `seconds` pass.
template <class F>
bool eventually(F&& pred, double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (true) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class AppProcess {
 public:
  // Starts the binary with `args` and QLM_DATA=`data` plus `env`; does not wait.
  AppProcess(const fs::path& data, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {})
      : data_(data) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e) {
      std::string kv = *e;
      std::string key = kv.substr(0, kv.find('='));
      if (!env.count(key) && key != "QLM_DATA") envs.push_back(kv);
    }
    envs.push_back("QLM_DATA=" + data.string());
    for (auto& [k, v] : env) envs.push_back(k + "=" + v);
    std::vector<std::string> argv{binary_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> cargv, cenv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    for (auto& e : envs) cenv.push_back(e.data());
    cenv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      int null = ::open("/dev/null", O_RDWR);
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execve(cargv[0], cargv.data(), cenv.data());
      ::_exit(127);
    }
  }
  ~AppProcess() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return pid_; }
  fs::path instance_file() const { return data_ / "running.json"; }
  std::string log() const { return read_file(data_ / "log.txt"); }

  // The exit status once the process has ended within `seconds` (negative: killed by a signal).
  std::optional<int> wait_exit(double seconds) {
    eventually([&] { return _reap(); }, seconds);
    return status_;
  }
  bool running() { return !_reap(); }

  // Waits until this process has written running.json and answers; false when it ended first.
  bool wait_serving(double seconds = 20) {
    bool ok = eventually(
        [&] {
          if (_reap()) return true;
          try {
            Json j = parse_json(read_file(instance_file()));
            if (j.value("pid", -1) != pid_) return false;
            port_ = j["port"].get<int>();
            token_ = j["token"].get<std::string>();
            return true;
          } catch (...) {
            return false;
          }
        },
        seconds);
    return ok && !status_;
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#t=" + token_; }
  // The URL as the log shows it: the token never reaches log.txt.
  std::string logged_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#t=***"; }

 private:
  bool _reap() {
    if (status_) return true;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) != pid_) return false;
    status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -WTERMSIG(st);
    return true;
  }
  fs::path data_;
  pid_t pid_ = -1;
  std::optional<int> status_;
  int port_ = 0;
  std::string token_;
};

// A port the system considers free right now.
inline int some_free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
  socklen_t len = sizeof at;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len);
  ::close(fd);
  return ntohs(at.sin_port);
}

}  // namespace qlm::test
