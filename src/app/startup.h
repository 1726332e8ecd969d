// Start-up of the application: single instance, server, indexing, window or browser, lifetime.
#pragma once
#include <optional>

namespace qlm {

// Starts the application and returns its exit status when it ends.
int start_app(bool open_browser, std::optional<int> port, bool browser);

}  // namespace qlm
