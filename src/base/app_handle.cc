/*
 * Resolves the user's home and data folders from the environment, falling back when a variable is
 * unset or unusable, and builds a handle for windowless code whose event and first-page wait
 * return at once.
 */
#include "base/app_handle.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace base {

std::optional<std::filesystem::path> home_dir() {
  // An unset or empty HOME falls through to the password-database entry of the real user id.
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h);
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::filesystem::path(pw->pw_dir);
  return std::nullopt;
}

std::optional<std::filesystem::path> user_data_dir() {
  // Only an absolute XDG_DATA_HOME is taken; an empty or relative one falls back to the home
  // folder.
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && x[0] == '/')
    return std::filesystem::path(x);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

AppHandle headless_app_handle() {
  AppHandle h;
  h.app_data_dir = []() -> std::optional<std::filesystem::path> {
    if (auto d = user_data_dir()) return *d / kAppIdentifier;
    return std::nullopt;
  };
  h.resource_dir = []() {
    if (const char* r = std::getenv("TARNOW_RESOURCE_DIR"); r && *r) return std::filesystem::path(r);
    return std::filesystem::path(TARNOW_SOURCE_RESOURCE_DIR);
  };
  h.emit = [](const std::string&, const nlohmann::ordered_json&) {};
  h.wait_for_first_page = [](std::chrono::milliseconds) {};
  return h;
}

}  // namespace base
