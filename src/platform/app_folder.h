// Where the running program lives, taken once when the process starts: an
// update exchanges the folder under the running program, after which the
// system's own link to it (/proc/self/exe) names the removed old copy, so
// every later question about "our folder" is answered from what was true at
// start. Read before main; any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

// The marker file that tells an installed application folder from a build tree.
inline constexpr const char* kAppFolderMarker = "tarnow-belfry.app-folder";

// The program carries its version in its bytes as this text, the version and
// a line end, so that the updater can tell a package's program's version
// without running it (the program has no way to say it but its window).
#define TARNOW_PROGRAM_VERSION_STAMP "\ntarnow-belfry program version: "
inline constexpr std::string_view kProgramVersionStamp = TARNOW_PROGRAM_VERSION_STAMP;

// The versions that `bytes` carries after `stamp` (each followed by a line
// end), each once, in the order found.
std::vector<std::string> stamped_versions(std::string_view bytes, std::string_view stamp);

// The running program's path as it was at start, links resolved; empty when
// the system could not tell.
const std::filesystem::path& program_at_start();

// True when the program started from an installed application folder (the
// marker file beside it).
bool started_installed();

// The folder that holds the image template: $TARNOW_RESOURCE_DIR; else
// resources/ of the program's folder, always for an installed application and
// for a build tree when it exists there; else the source tree's (a build tree
// or test program only: an installed application never looks there).
std::filesystem::path resource_dir();

}  // namespace platform
