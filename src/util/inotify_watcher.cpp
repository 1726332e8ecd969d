// The Linux watcher: inotify, woken through an eventfd. The one file that includes
// <sys/inotify.h>.
#include "util/watcher.h"

#ifdef __linux__
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <set>

#include "util/error.h"

namespace qlm {
namespace {

// IN_CLOSE_WRITE reports a file when its writer closes it, not during the writes. IN_ONLYDIR makes
// an add fail for anything but a folder, and with IN_DONT_FOLLOW a link to a folder fails too.
constexpr uint32_t MASK = IN_CLOSE_WRITE | IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                          IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR |
                          IN_DONT_FOLLOW | IN_EXCL_UNLINK;

// Reads errno, so it has to be called straight after the failing call.
[[noreturn]] void _fail(const char* what) {
  throw Error("OSError", std::string(what) + ": " + std::strerror(errno));
}

// A descriptor closed with its owner.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

class InotifyWatcher final : public Watcher {
 public:
  InotifyWatcher(int ino, int wake, size_t max_watches)
      : ino_(ino), wake_(wake), max_(max_watches) {}

  int add(const fs::path& folder) override {
    // Held across the kernel call and the insert: if the folder vanishes at once, a thread in
    // wait() can't handle IN_IGNORED before the id is in the set, which would leave a dead id
    // counted.
    std::lock_guard<std::mutex> g(m_);
    // A maximum of 0 means no limit.
    if (max_ && ids_.size() >= max_) {
      // An existing watch of the same folder is still answered: ask the kernel without growing.
      int wd = inotify_add_watch(ino_.fd, folder.c_str(), MASK | IN_MASK_ADD);
      if (wd >= 0 && ids_.count(wd)) return wd;
      // An id not in the set means this call has just created the watch, so it is taken back to
      // keep to the maximum.
      if (wd >= 0) inotify_rm_watch(ino_.fd, wd);
      return LIMIT;
    }
    int wd = inotify_add_watch(ino_.fd, folder.c_str(), MASK);
    if (wd < 0) return errno == ENOSPC ? LIMIT : FAILED;
    // The kernel answers a folder already watched with the same id, so adding it twice counts
    // once.
    ids_.insert(wd);
    return wd;
  }

  void remove(int watch) override {
    std::lock_guard<std::mutex> g(m_);
    // An id already dropped on IN_IGNORED is not passed to the kernel again. A removal here makes
    // the kernel queue IN_IGNORED, so wait() still reports the id as forgotten later.
    if (ids_.erase(watch)) inotify_rm_watch(ino_.fd, watch);
  }

  std::vector<WatchEvent> wait(std::optional<std::chrono::milliseconds> timeout) override {
    pollfd fds[2] = {{ino_.fd, POLLIN, 0}, {wake_.fd, POLLIN, 0}};
    const int ms = timeout ? static_cast<int>(std::max<long long>(0, timeout->count())) : -1;
    int n = ::poll(fds, 2, ms);
    if (n < 0 && errno != EINTR) _fail("poll");
    // A signal ends the wait with an empty list just as the timeout does, so an empty list doesn't
    // prove that the full time has passed.
    if (n <= 0) return {};
    if (fds[1].revents & POLLIN) {
      uint64_t v;
      // The read sets the counter back to 0, so several wake() calls before it end one wait; left
      // unread, it would make every later poll return at once.
      if (::read(wake_.fd, &v, sizeof v) < 0 && errno != EAGAIN) _fail("read");
    }
    std::vector<WatchEvent> out;
    if (fds[0].revents & POLLIN) _read_events(out);
    return out;
  }

  void wake() override {
    uint64_t one = 1;
    // EAGAIN means the counter is full: a wake is already pending, so this one is not lost.
    if (::write(wake_.fd, &one, sizeof one) < 0 && errno != EAGAIN) _fail("write");
  }

  size_t watches() const override {
    std::lock_guard<std::mutex> g(m_);
    return ids_.size();
  }

 private:
  void _read_events(std::vector<WatchEvent>& out) {
    alignas(inotify_event) char buf[64 * 1024];
    // Reads until the non-blocking descriptor answers EAGAIN, so one wait hands over everything
    // queued.
    while (true) {
      ssize_t got = ::read(ino_.fd, buf, sizeof buf);
      if (got < 0) {
        if (errno == EAGAIN || errno == EINTR) return;
        _fail("read");
      }
      if (got == 0) return;
      for (char* p = buf; p < buf + got;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(p);
        // `len` includes the padding after the name: with a 16-byte header and `len` 16, the next
        // record starts 32 bytes on.
        p += sizeof(inotify_event) + ev->len;
        _translate(*ev, out);
      }
    }
  }

  void _translate(const inotify_event& ev, std::vector<WatchEvent>& out) {
    using K = WatchEvent::Kind;
    // The name is padded with zero bytes, so it is taken up to the first one. An event about the
    // watched folder itself has no name.
    const std::string name = ev.len ? std::string(ev.name) : std::string();
    const bool dir = (ev.mask & IN_ISDIR) != 0;
    auto put = [&](K kind) { out.push_back(WatchEvent{kind, ev.wd, name, dir}); };
    if (ev.mask & IN_Q_OVERFLOW) {
      // The kernel's queue was full and events were dropped; this belongs to no single watch,
      // hence -1.
      out.push_back(WatchEvent{K::overflow, -1, "", false});
      return;
    }
    if (ev.mask & IN_UNMOUNT) put(K::unmounted);
    if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF)) put(K::gone);
    if (ev.mask & IN_CREATE) put(K::created);
    if (ev.mask & IN_MOVED_TO) put(K::moved_in);
    if (ev.mask & IN_MOVED_FROM) put(K::moved_out);
    if (ev.mask & IN_DELETE) put(K::removed);
    if (ev.mask & (IN_CLOSE_WRITE | IN_ATTRIB)) put(K::changed);
    if (ev.mask & IN_IGNORED) {
      {
        // wait() holds no lock while it polls and reads, so add() and remove() aren't blocked by a
        // sleeping reader; only the erase needs it.
        std::lock_guard<std::mutex> g(m_);
        ids_.erase(ev.wd);
      }
      put(K::forgotten);
    }
  }

  Fd ino_, wake_;
  const size_t max_;
  mutable std::mutex m_;
  std::set<int> ids_;
};

}  // namespace

std::unique_ptr<Watcher> make_watcher(size_t max_watches) {
  int ino = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (ino < 0) return nullptr;
  int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  // No Fd owns the first descriptor yet, so it is closed by hand.
  if (wake < 0) {
    ::close(ino);
    return nullptr;
  }
  return std::make_unique<InotifyWatcher>(ino, wake, max_watches);
}

bool notices_reliable(const fs::path& folder, std::string* why) {
  struct statfs st;
  if (statfs(folder.c_str(), &st) != 0) return true;  // a missing folder is decided when it is back
  struct Remote {
    unsigned long magic;
    const char* name;
  };
  // Network and user-space file systems: a change made by another machine (or behind the user
  // space server's back) raises no notice here.
  static constexpr Remote REMOTE[] = {
      {0x6969, "NFS"},      {0x517B, "SMB"},    {0xFF534D42, "CIFS"}, {0xFE534D42, "SMB2"},
      {0x65735546, "FUSE"}, {0x01021997, "9P"}, {0x00C36400, "Ceph"}, {0x5346414F, "AFS"},
      {0x73757245, "Coda"}, {0x564C, "NCP"},    {0x47504653, "GPFS"}, {0x0BD00BD0, "Lustre"},
  };
  // `why` is written only when the answer is false: type 0x6969 gives "NFS file system".
  for (const Remote& r : REMOTE) {
    if (static_cast<unsigned long>(st.f_type) == r.magic) {
      if (why) *why = std::string(r.name) + " file system";
      return false;
    }
  }
  return true;
}

}  // namespace qlm

#else  // no notices on this system yet: every root is checked

namespace qlm {

std::unique_ptr<Watcher> make_watcher(size_t) { return nullptr; }

bool notices_reliable(const fs::path&, std::string* why) {
  if (why) *why = "no change notices on this system";
  return false;
}

}  // namespace qlm
#endif
