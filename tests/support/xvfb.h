// A virtual X display for tests that show real windows: Xvfb started on a free display number and
// stopped with the object. Header-only.
#pragma once
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app_process.h"
#include "util/process.h"

namespace qlm::test {

class Xvfb {
 public:
  // Nothing when Xvfb is not installed or did not start. Xvfb picks a free display number
  // itself and writes it to its standard output, so tests running at once never share one.
  static std::optional<Xvfb> start() {
    auto program = find_program("Xvfb");
    if (!program) return std::nullopt;
    SpawnOptions o;
    o.search_path = false;
    o.in = o.err = Stdio::null;
    o.out = Stdio::pipe;
    Child c(
        {program->string(), "-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
        o);
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{c.out_fd(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[64];
      ssize_t n = ::read(c.out_fd(), buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.find('\n') == std::string::npos || c.try_wait()) return std::nullopt;
    return Xvfb(std::stoi(got), std::move(c));
  }

  std::string display() const { return ":" + std::to_string(number_); }

 private:
  Xvfb(int number, Child c)
      : number_(number), child_(new Child(std::move(c)), [](Child* p) {
          // Asked to end, so it removes its socket and lock file; killed only if it hangs.
          p->kill(SIGTERM);
          p->wait_for(10);
          delete p;
        }) {}
  int number_;
  std::shared_ptr<Child> child_;  // stopped when the last copy goes
};

}  // namespace qlm::test
