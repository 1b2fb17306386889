// The application handle that commands and background work receive: what the
// window shell lends the back end. Copied freely; every member may be called
// from any thread (the shell hops to the GTK main thread itself).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace base {

struct AppHandle {
  // The shell's application-data directory, or nothing when it cannot tell.
  std::function<std::optional<std::filesystem::path>()> app_data_dir;
  // The folder that holds the image template (Dockerfile, entrypoint.sh).
  std::function<std::filesystem::path()> resource_dir;
  // Sends a named event with a JSON payload to the page; a no-op without a window.
  std::function<void(const std::string& event, const nlohmann::ordered_json& payload)> emit;
  // Blocks until the window's first page load has ended (or `bound` has passed;
  // at once without a window), so that start-up work which would compete with
  // that load for the processor can wait for it. Never on the GTK main thread.
  std::function<void(std::chrono::milliseconds bound)> wait_for_first_page;
};

// A handle for code that runs without a window (tests, tools): data directory
// from $XDG_DATA_HOME or ~/.local/share, resources from $TARNOW_RESOURCE_DIR or
// the source tree, events dropped unless `emit` is replaced.
AppHandle headless_app_handle();

// The user's data directory ($XDG_DATA_HOME, else ~/.local/share), if any.
std::optional<std::filesystem::path> user_data_dir();
// The user's home directory ($HOME, else the password database), if any.
std::optional<std::filesystem::path> home_dir();

inline constexpr const char* kAppIdentifier = "us.halvorix.tarnow";

}  // namespace base
