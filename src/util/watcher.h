// Change notices for folders: one interface, with the system's own notice mechanism behind it.
// Linux has inotify (util/inotify_watcher.cpp); Windows' ReadDirectoryChangesW and macOS' FSEvents
// would sit behind the same interface (not built: make_watcher answers nothing there, and every
// root is checked instead).
//
// A watch covers one folder, not its subfolders: the owner adds one per folder it wants to hear
// about. Events name the watch and the entry inside its folder.
//
// Threads: add, remove, wake and watches may be called from any thread, also while another thread
// waits; wait itself from one thread at a time. Destruction ends every watch at once; no thread
// may be waiting then.
#pragma once
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qlm {

namespace fs = std::filesystem;

struct WatchEvent {
  enum class Kind {
    changed,    // an entry was written and closed, or its time or mode changed
    created,    // an entry appeared (a new file, folder or link)
    removed,    // an entry was deleted
    moved_in,   // an entry was renamed or moved into the folder
    moved_out,  // an entry was renamed or moved away from the folder
    gone,       // the watched folder itself was deleted or moved
    unmounted,  // the file system holding the watched folder went away
    forgotten,  // the watch ended (after gone, unmounted or remove); its id may be reused
    overflow,   // the system dropped events: anything may have changed
  };
  Kind kind;
  int watch = -1;       // the watch's id; -1 for overflow
  std::string name;     // the entry in the watched folder; "" for events about the folder itself
  bool folder = false;  // the entry is a folder
};

class Watcher {
 public:
  static constexpr int LIMIT = -1;   // add: the watch limit is reached
  static constexpr int FAILED = -2;  // add: the folder cannot be watched (gone, not readable)

  virtual ~Watcher() = default;
  // Starts watching one folder and answers its watch id (>= 0), or LIMIT or FAILED. Adding a folder
  // already watched answers its existing id. Links to folders are not followed.
  virtual int add(const fs::path& folder) = 0;
  // Ends one watch; a `forgotten` event follows. Unknown ids are ignored.
  virtual void remove(int watch) = 0;
  // Waits until events are there, `timeout` passes (none: without end) or wake() is called, and
  // answers the events in the order they happened (perhaps none). Uses no processor time while
  // it waits. Throws Error("OSError") when the system fails.
  virtual std::vector<WatchEvent> wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Makes a wait in progress, or the next one, return at once.
  virtual void wake() = 0;
  // The number of watches in force.
  virtual size_t watches() const = 0;
};

// The system's watcher, allowing at most `max_watches` watches (0: as many as the system allows),
// or nothing where the system has no notices or refuses one more watcher.
std::unique_ptr<Watcher> make_watcher(size_t max_watches = 0);

// True when change notices can be trusted for files under `folder`: not on a network or
// user-space file system, whose changes made elsewhere raise no notice here. `why` gets the
// reason when not.
bool notices_reliable(const fs::path& folder, std::string* why = nullptr);

}  // namespace qlm
