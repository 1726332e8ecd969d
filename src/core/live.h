// The live index: keeps the index up to date between runs. Roots are watched through the system's
// change notices (util/watcher.h) where they can be trusted, and checked by a periodic walk
// (the run's size-and-time rule) where they cannot: a network or user-space file system, a root
// whose watches would pass the watch limit, or a system without notices. A missing root is looked
// for every MISSING_PROBE and, once back, walked as one scope, which watches it again.
//
// What changes goes the road of any run: each changed place, once it has settled
// (core/change_queue.h), is handed to IndexRun::submit as a scope, and the run (or the next one)
// looks at it with the scan's rules, its workers, writer and status.
//
// Folders are watched by the walks themselves (this is their WalkObserver): the watch is added
// just before a folder is listed, so nothing changed between listing and watching is missed, and
// a new folder is watched when the run walks it. Watch states of a root, in status_json():
//   (none)    --walk begins, notices trusted-->     "watched"
//   (none)    --walk begins, not trusted-->         "checked" (why: the file system)
//   "watched" --a watch would pass the limit-->     "checked" (why: the limit; its watches end;
//                                                              a whole run tries again)
//   any       --root folder gone or unmounted-->    "missing" (its rows stay)
//   "missing" --folder back (probe)-->              a walk of the root as one scope
//
// Nothing runs at rest: the thread waits in the watcher for a notice, the next debounce deadline
// or the next check, and with every root watched and nothing pending it waits without end.
//
// Threads: one thread of its own while on; the observer calls come from the run's thread; every
// public member may be called from any thread.
#pragma once
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "core/change_queue.h"
#include "core/indexing.h"
#include "core/scan.h"
#include "util/json.h"
#include "util/watcher.h"

namespace qlm {

class LiveIndex final : public WalkObserver {
 public:
  // Hands changes to `run`; both must outlive this. At most `max_watches` folders are watched
  // (0: as many as the system allows). Starts off.
  LiveIndex(IndexRun& run, size_t max_watches = 0);
  // Stops at once.
  ~LiveIndex() override;
  LiveIndex(const LiveIndex&) = delete;
  LiveIndex& operator=(const LiveIndex&) = delete;

  // Starts watching (the next walk of each root adds its watches). Nothing when on already.
  void resume();
  // Ends every watch and the thread at once, and drops changes not yet handed on.
  void pause();
  bool active() const;
  // The rules for hidden and excluded names (the `skip_hidden` and `exclude` settings).
  void configure(const Json& settings);
  // A root was removed: its watches end.
  void forget_root(long long root_id);
  // {"active": bool, "watches": n, "handed": n, "roots": [{"id", "mode", "why"}]}: `handed`
  // counts the places handed to runs since the process began; mode "watched",
  // "checked" or "missing", why the reason a root is checked ("" otherwise); roots not yet
  // walked since watching began are not listed.
  Json status_json() const;

  // WalkObserver, called on the run's thread.
  void root_begins(long long root_id, const fs::path& top, bool full_run) override;
  void root_missing(long long root_id, const fs::path& top) override;
  void folder(long long root_id, const fs::path& dir) override;
  void root_ends(long long root_id, size_t files) override;

 private:
  struct Root {
    fs::path top;
    std::string mode;  // "watched", "checked", "missing"
    std::string why;
    bool limit = false;     // checked because of the watch limit
    dev_t dev = 0;          // the device of its folder when the walk began
    dev_t missing_dev = 0;  // the device at its path once missing (an empty mount point)
    size_t files = 0;
    LiveTime walk_began{};
    LiveTime next{};  // next check (checked) or probe (missing)
  };
  void _loop();
  std::optional<milliseconds> _timeout(LiveTime now) const;
  void _on_event(const WatchEvent& ev, LiveTime now);
  void _wake();  // with m_ held: the thread looks at its deadlines again
  void _end_watches(long long root_id, const std::string& under);
  void _set_missing(Root& root, long long root_id, LiveTime now);
  bool _ignored(const std::string& name, bool folder) const;

  IndexRun& run_;
  const size_t max_watches_;
  mutable std::mutex m_;
  std::unique_ptr<Watcher> watcher_;
  std::thread thread_;
  bool stopping_ = false;
  // Without a watcher the thread waits on this instead.
  std::condition_variable cv_;
  bool woken_ = false;
  std::map<long long, Root> roots_;
  std::map<int, std::pair<long long, std::string>> folders_;  // watch id: root id, rel
  ChangeQueue queue_;
  long long handed_ = 0;
  std::set<std::string> excluded_;
  bool skip_hidden_ = true;
};

}  // namespace qlm
