#include "core/live.h"

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

#include "util/error.h"
#include "util/wide.h"

namespace qlm {
namespace {

std::optional<dev_t> _folder_dev(const fs::path& p) {
#ifdef _WIN32
  struct _stat64 st;
  if (_wstat64(p.c_str(), &st) != 0 || !(st.st_mode & _S_IFDIR)) return std::nullopt;
#else
  struct stat st;
  if (stat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
#endif
  return st.st_dev;
}

std::string _lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

LiveIndex::LiveIndex(IndexRun& run, size_t max_watches) : run_(run), max_watches_(max_watches) {}

LiveIndex::~LiveIndex() { pause(); }

void LiveIndex::resume() {
  std::lock_guard<std::mutex> g(m_);
  if (thread_.joinable()) return;
  watcher_ = make_watcher(max_watches_);
  stopping_ = false;
  thread_ = std::thread([this] { _loop(); });
}

void LiveIndex::pause() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_);
    if (!thread_.joinable()) return;
    stopping_ = true;
    if (watcher_) watcher_->wake();
    woken_ = true;
    cv_.notify_all();
    t = std::move(thread_);
  }
  t.join();
  std::lock_guard<std::mutex> g(m_);
  watcher_.reset();  // every watch ends with its descriptor
  folders_.clear();
  roots_.clear();
  queue_.clear();
}

bool LiveIndex::active() const {
  std::lock_guard<std::mutex> g(m_);
  return thread_.joinable();
}

void LiveIndex::configure(const Json& settings) {
  std::lock_guard<std::mutex> g(m_);
  excluded_ = excluded_names(settings);
  skip_hidden_ = truthy(settings["skip_hidden"]);
}

void LiveIndex::forget_root(long long root_id) {
  std::lock_guard<std::mutex> g(m_);
  _end_watches(root_id, "");
  roots_.erase(root_id);
}

Json LiveIndex::status_json() const {
  std::lock_guard<std::mutex> g(m_);
  Json out;
  out["active"] = thread_.joinable();
  out["watches"] = folders_.size();
  out["handed"] = handed_;
  Json roots = Json::array();
  for (const auto& [id, r] : roots_) {
    Json j;
    j["id"] = id;
    j["mode"] = r.mode;
    j["why"] = r.why;
    roots.push_back(std::move(j));
  }
  out["roots"] = std::move(roots);
  return out;
}

void LiveIndex::_wake() {
  if (watcher_) watcher_->wake();
  woken_ = true;
  cv_.notify_all();
}

// --- the walk's observer (run thread) ---

void LiveIndex::root_begins(long long root_id, const fs::path& top, bool full_run) {
  std::lock_guard<std::mutex> g(m_);
  if (!thread_.joinable()) return;
  Root& r = roots_[root_id];
  r.top = top;
  r.walk_began = LiveClock::now();
  r.dev = _folder_dev(top).value_or(0);
  if (full_run) r.limit = false;  // a whole run tries watching again
  std::string why;
  if (!watcher_) {
    r.mode = "checked";
    r.why = "no change notices on this system";
  } else if (r.limit) {
    r.mode = "checked";
  } else if (!notices_reliable(top, &why)) {
    r.mode = "checked";
    r.why = why;
  } else {
    r.mode = "watched";
    r.why.clear();
    r.next = {};
  }
}

void LiveIndex::root_missing(long long root_id, const fs::path& top) {
  std::lock_guard<std::mutex> g(m_);
  if (!thread_.joinable()) return;
  Root& r = roots_[root_id];
  r.top = top;
  _set_missing(r, root_id, LiveClock::now());
  _wake();
}

void LiveIndex::folder(long long root_id, const fs::path& dir) {
  std::lock_guard<std::mutex> g(m_);
  if (!watcher_) return;
  auto it = roots_.find(root_id);
  if (it == roots_.end() || it->second.mode != "watched") return;
  Root& r = it->second;
  const int wd = watcher_->add(dir);
  if (wd >= 0) {
    folders_[wd] = {root_id, dir == r.top ? std::string() : text_of(dir.lexically_relative(r.top))};
  } else if (wd == Watcher::LIMIT) {
    // Half a root watched would miss changes in the other half: the whole root is checked.
    _end_watches(root_id, "");
    r.mode = "checked";
    r.why = "the limit of watched folders is reached";
    r.limit = true;
  }
  // A folder that cannot be watched (gone meanwhile, not readable) is not listed either.
}

void LiveIndex::root_ends(long long root_id, size_t files) {
  std::lock_guard<std::mutex> g(m_);
  auto it = roots_.find(root_id);
  if (it == roots_.end()) return;
  Root& r = it->second;
  r.files = files;
  if (r.mode == "checked") {
    const LiveTime now = LiveClock::now();
    r.next =
        now + check_interval(files, std::chrono::duration_cast<milliseconds>(now - r.walk_began));
    _wake();  // a new deadline for the thread
  }
}

// --- the thread ---

std::optional<milliseconds> LiveIndex::_timeout(LiveTime now) const {
  std::optional<LiveTime> next = queue_.next_due();
  for (const auto& [_, r] : roots_)
    if ((r.mode == "checked" || r.mode == "missing") && r.next != LiveTime{})
      next = next ? std::min(*next, r.next) : r.next;
  if (!next) return std::nullopt;
  if (*next <= now) return milliseconds(0);
  // Rounded up, so the deadline has passed when the wait ends.
  return std::chrono::ceil<milliseconds>(*next - now);
}

void LiveIndex::_loop() {
  std::unique_lock<std::mutex> lk(m_);
  while (!stopping_) {
    std::vector<WatchEvent> events;
    const std::optional<milliseconds> timeout = _timeout(LiveClock::now());
    if (watcher_) {
      Watcher* w = watcher_.get();  // stays until this thread has ended
      lk.unlock();
      try {
        events = w->wait(timeout);
      } catch (const std::exception& e) {
        std::cerr << "Watching for changes failed: " << error_text(e) << std::endl;
        lk.lock();
        // Without notices every root is checked from now on.
        for (auto& [id, r] : roots_) {
          if (r.mode != "watched") continue;
          r.mode = "checked";
          r.why = "change notices failed";
          r.next = LiveClock::now();
        }
        folders_.clear();
        watcher_.reset();
        continue;
      }
      lk.lock();
    } else {
      woken_ = false;
      auto woken = [&] { return stopping_ || woken_; };
      if (timeout)
        cv_.wait_for(lk, *timeout, woken);
      else
        cv_.wait(lk, woken);
    }
    if (stopping_) break;
    const LiveTime now = LiveClock::now();
    for (const WatchEvent& ev : events) _on_event(ev, now);
    std::vector<Scope> due = queue_.take_due(now);
    for (auto& [id, r] : roots_) {
      if (r.next == LiveTime{} || r.next > now) continue;
      if (r.mode == "checked") {
        due.push_back({id, ""});
        // Until the walk ends and sets the next check from its length.
        r.next = now + check_interval(r.files, milliseconds(0));
      } else if (r.mode == "missing") {
        r.next = now + MISSING_PROBE;
        auto dev = _folder_dev(r.top);
        if (dev && (r.missing_dev == 0 || *dev != r.missing_dev)) due.push_back({id, ""});
      }
    }
    if (due.empty()) continue;
    handed_ += due.size();
    lk.unlock();
    run_.submit(std::move(due));
    lk.lock();
  }
}

bool LiveIndex::_ignored(const std::string& name, bool folder) const {
  if (skip_hidden_ && hidden_name(name, folder)) return true;
  return folder && excluded_.count(_lower(name)) > 0;
}

void LiveIndex::_on_event(const WatchEvent& ev, LiveTime now) {
  using K = WatchEvent::Kind;
  if (ev.kind == K::overflow) {
    // Notices were lost: every watched root is looked at again.
    for (const auto& [id, r] : roots_)
      if (r.mode == "watched") queue_.note({id, ""}, now);
    return;
  }
  auto f = folders_.find(ev.watch);
  if (f == folders_.end()) return;
  const long long root_id = f->second.first;
  const std::string rel = f->second.second;
  if (ev.kind == K::forgotten) {
    folders_.erase(f);
    return;
  }
  auto rit = roots_.find(root_id);
  if (rit == roots_.end() || rit->second.mode != "watched") return;
  Root& r = rit->second;
  switch (ev.kind) {
    case K::unmounted: {
      // The root's own file system went away (its folder is gone, or an empty mount point is
      // left): missing. A file system mounted inside the root: its place is looked at again.
      auto dev = _folder_dev(r.top);
      if (!dev || *dev != r.dev)
        _set_missing(r, root_id, now);
      else
        queue_.note({root_id, rel}, now);
      return;
    }
    case K::gone:
      if (rel.empty()) _set_missing(r, root_id, now);
      return;  // a subfolder's end is told by its parent too
    default:
      break;
  }
  if (ev.name.empty() || _ignored(ev.name, ev.folder)) return;  // the folder's own mode or time
  const std::string child = rel.empty() ? ev.name : rel + "/" + ev.name;
  if (ev.kind == K::changed && ev.folder) return;
  if (ev.kind == K::created && !ev.folder) {
    // A new file is read once it is closed after writing (a `changed` follows); a link is
    // complete when it appears.
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(r.top / path_of(child), ec))) return;
  }
  if (ev.kind == K::moved_out && ev.folder) _end_watches(root_id, child);
  queue_.note({root_id, child}, now);
}

void LiveIndex::_end_watches(long long root_id, const std::string& under) {
  for (auto it = folders_.begin(); it != folders_.end();) {
    if (it->second.first == root_id && rel_under(under, it->second.second)) {
      if (watcher_) watcher_->remove(it->first);
      it = folders_.erase(it);
    } else {
      ++it;
    }
  }
}

void LiveIndex::_set_missing(Root& r, long long root_id, LiveTime now) {
  _end_watches(root_id, "");
  r.mode = "missing";
  r.why.clear();
  r.missing_dev = _folder_dev(r.top).value_or(0);
  r.next = now + MISSING_PROBE;
}

}  // namespace qlm
