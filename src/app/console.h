// Where the process's output goes when it has no console.
#pragma once
#include <filesystem>

namespace qlm {

// True when standard output exists and is a terminal; any failure while asking counts as false.
bool has_console();

// Sends standard output and standard error to `log_file`, emptied first, line by line. The file is
// readable by its owner only: the front-end URL printed at start-up carries the access token.
// Throws Error("OSError") when the file cannot be opened.
void redirect_output(const std::filesystem::path& log_file);

}  // namespace qlm
