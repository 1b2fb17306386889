// Host tool lookup on the application's own PATH and the place of the Kiro
// IDE's bundle. Stateless and never failing (a failure is "nothing"); blocking
// (runs `which`), so called from worker threads.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace detect {

// The first line `which` prints for `name`, one character per byte, trimmed;
// `which` runs with the application's environment unchanged.
std::optional<std::string> which(const std::string& name);

// "/Applications/Kiro.app", else the home directory's "Applications/Kiro.app"
// (relative to the current directory when no home is known), if it exists.
std::optional<std::filesystem::path> detect_kiro();
// The same with the two places given.
std::optional<std::filesystem::path> detect_kiro_in(const std::filesystem::path& system_bundle,
                                                    const std::optional<std::filesystem::path>& home);

}  // namespace detect
