#pragma once

// Starting the program again in place of this process.

#include <filesystem>
#include <span>
#include <string>

#include "tervalon/base/error.h"

namespace tervalon::desktop {

// The running program's file, read at start (an update may replace the file later; the path
// then names the new program).
std::filesystem::path own_executable();

// Replaces this process by `executable` with `args` (argument 0 included, as this process got
// them) and the same environment; returns only on failure. The descriptors this process opened
// do not reach the new program.
Status restart_process(const std::filesystem::path& executable, std::span<const std::string> args);

}  // namespace tervalon::desktop
