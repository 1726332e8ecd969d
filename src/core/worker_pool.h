// Extraction worker processes: the same executable started with WORKER_FLAG, taking jobs and
// returning results over pipes as length-prefixed messages.
#pragma once

namespace qlm {

// The hidden first argument that starts worker mode (checked before the command line).
inline constexpr const char* WORKER_FLAG = "--qlm-extract-worker";

// The worker loop: reads jobs from stdin until end-of-file, writes one result per job to stdout.
int worker_main();

}  // namespace qlm
