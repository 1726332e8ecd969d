// The instance file running.json, finding a live instance that serves this data folder, and
// choosing a free port.
#pragma once
#include <filesystem>
#include <optional>
#include <string>

namespace qlm {

namespace fs = std::filesystem;

// running.json in the data folder.
fs::path _instance_file();

// instance.lock in the data folder: the one instance serving the folder holds an exclusive lock
// on it for as long as it runs.
fs::path _lock_file();

// Takes the exclusive lock on `file` (created owner-only when missing) without waiting, and keeps
// it until this process ends. True when this process holds it (also when it already did), false
// while another process holds it. Throws Error("OSError") when the file cannot be opened.
bool _take_instance_lock(const fs::path& file);

// Writes {"port": ..., "token": ..., "pid": ...} as one line without a final line break. The file
// is created with owner-only permissions under a fresh name and renamed over `file`, so it is never
// readable by others, not even for a moment, and never seen half written. Throws Error("OSError").
void _write_instance(const fs::path& file, int port, const std::string& token, long pid);

// Removes running.json; every failure is ignored.
void _forget_instance();

// The front-end URL "http://127.0.0.1:{port}/#t={token}".
std::string front_url(int port, const std::string& token);

// The front-end URL of a live instance recorded in `file`, found by asking its ping route (2 s
// time limit); nothing on any failure. The record's process must still exist and not be this
// one: a record left by a process that has ended names nobody, whatever answers on its port now.
std::optional<std::string> _existing_instance(const fs::path& file);
std::optional<std::string> _existing_instance();

// Asks the instance at `url` to show itself (POST /api/show, 3 s time limit); true only when it
// answers {"ok": true}.
bool _ask_existing_to_show(const std::string& url);

// The first port from `first` to `first` + 49 that a fresh socket can bind on 127.0.0.1 (without
// address reuse), or 0 when none can.
int free_port(int first = 8765);

}  // namespace qlm
