// Restarting the application: the running process is replaced by `program`
// with the arguments it was started with (from /proc/self/cmdline), so the
// window, its web processes and every thread end and the program starts
// afresh. Any thread.
#pragma once

#include <filesystem>

#include "base/result.h"

namespace platform {

// Returns only on failure, with the operating system's text.
base::Status restart_as(const std::filesystem::path& program);

}  // namespace platform
