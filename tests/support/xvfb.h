// A virtual X display for tests that show real windows: Xvfb started on a free display number and
// stopped with the object. Header-only.
#pragma once
#include <unistd.h>

#include <memory>
#include <optional>
#include <string>

#include "app_process.h"
#include "util/process.h"

namespace qlm::test {

class Xvfb {
 public:
  // Nothing when Xvfb is not installed or no display could be started.
  static std::optional<Xvfb> start() {
    auto program = find_program("Xvfb");
    if (!program) return std::nullopt;
    for (int n = 90; n < 140; ++n) {
      if (fs::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          fs::exists("/tmp/.X" + std::to_string(n) + "-lock"))
        continue;
      SpawnOptions o;
      o.search_path = false;
      o.in = o.out = o.err = Stdio::null;
      Child c({program->string(), ":" + std::to_string(n), "-screen", "0", "1600x1000x24",
               "-nolisten", "tcp"},
              o);
      const fs::path socket = "/tmp/.X11-unix/X" + std::to_string(n);
      // Xvfb ends at once when another server took the number first.
      if (eventually([&] { return fs::exists(socket) || !!c.try_wait(); }, 20) && !c.try_wait())
        return Xvfb(n, std::move(c));
    }
    return std::nullopt;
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
