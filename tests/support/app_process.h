// The real quillmere binary started in the background for end-to-end tests, with its own data
// folder, no console (so its output goes to log.txt), and a way to wait for it or stop it.
// Header-only.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"
#include "util/json.h"
#include "util/process.h"

namespace qlm::test {

class AppProcess {
 public:
  // Starts the binary with `args` and QLM_DATA=`data` plus `env`; does not wait. Killed and
  // reaped on destruction unless it has ended.
  AppProcess(const fs::path& data, const std::vector<std::string>& args,
             const std::map<std::string, std::string>& env = {})
      : data_(data), child_(_argv(args), _options(data, env)) {}
  AppProcess(const AppProcess&) = delete;
  AppProcess& operator=(const AppProcess&) = delete;

  pid_t pid() const { return child_.pid(); }
  fs::path instance_file() const { return data_ / "running.json"; }
  std::string log() const { return read_file(data_ / "log.txt"); }

  // The exit status once the process has ended within `seconds` (negative: killed by a signal).
  std::optional<int> wait_exit(double seconds) { return child_.wait_for(seconds); }
  bool running() { return !child_.try_wait(); }
  // Sends `sig` to the process alone (not to the programs it started).
  void signal(int sig) { ::kill(child_.pid(), sig); }

  // Waits until this process has written running.json and answers; false when it ended first.
  bool wait_serving(double seconds = 20) {
    bool ok = eventually(
        [&] {
          if (child_.try_wait()) return true;
          try {
            Json j = parse_json(read_file(instance_file()));
            if (j.value("pid", -1) != pid()) return false;
            port_ = j["port"].get<int>();
            token_ = j["token"].get<std::string>();
            return true;
          } catch (...) {
            return false;
          }
        },
        seconds);
    return ok && !child_.try_wait();
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#t=" + token_; }
  // The URL as the log shows it: the token never reaches log.txt.
  std::string logged_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/#t=***"; }

 private:
  static std::vector<std::string> _argv(const std::vector<std::string>& args) {
    std::vector<std::string> argv{binary_path().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  static SpawnOptions _options(const fs::path& data, std::map<std::string, std::string> env) {
    SpawnOptions o;
    o.search_path = false;
    env["QLM_DATA"] = data.string();
    o.env = std::move(env);
    o.in = o.out = o.err = Stdio::null;
    return o;
  }
  fs::path data_;
  Child child_;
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
