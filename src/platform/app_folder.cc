#include "platform/app_folder.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>

namespace platform {
namespace {

struct StartFolder {
  std::filesystem::path program;
  bool installed = false;
};

const StartFolder& start_folder() {
  static const StartFolder f = [] {
    StartFolder s;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return s;
    s.program = std::filesystem::weakly_canonical(exe, ec);
    if (ec) s.program = exe;
    s.installed = std::filesystem::is_regular_file(s.program.parent_path() / kAppFolderMarker, ec);
    return s;
  }();
  return f;
}

// Taken during static initialisation, before main starts any thread or an
// update can move the folder.
[[maybe_unused]] const bool taken_at_start = (start_folder(), true);

}  // namespace

const std::filesystem::path& program_at_start() { return start_folder().program; }

bool started_installed() { return start_folder().installed; }

std::filesystem::path resource_dir() {
  if (const char* r = std::getenv("TARNOW_RESOURCE_DIR"); r && *r) return std::filesystem::path(r);
  const StartFolder& f = start_folder();
  if (f.program.empty()) return std::filesystem::path(TARNOW_SOURCE_RESOURCE_DIR);
  const auto beside = f.program.parent_path() / "resources";
  if (f.installed) return beside;
  std::error_code ec;
  if (std::filesystem::is_directory(beside, ec)) return beside;
  return std::filesystem::path(TARNOW_SOURCE_RESOURCE_DIR);
}

std::vector<std::string> stamped_versions(std::string_view bytes, std::string_view stamp) {
  std::vector<std::string> versions;
  for (size_t at = bytes.find(stamp); at != std::string_view::npos; at = bytes.find(stamp, at + 1)) {
    // The stamp's text alone (the copy a reader of stamps holds) ends in a
    // NUL, not in a version and a line end.
    const std::string_view rest = bytes.substr(at + stamp.size(), 80);
    const size_t end = rest.find_first_of(std::string_view("\n\0", 2));
    if (end == 0 || end == std::string_view::npos || rest[end] != '\n') continue;
    std::string v(rest.substr(0, end));
    if (std::find(versions.begin(), versions.end(), v) == versions.end()) versions.push_back(std::move(v));
  }
  return versions;
}

}  // namespace platform
