// Test support shared by the unit, engine and benchmark programs: a temporary
// HOME and XDG_DATA_HOME for the life of one object (so no test touches the
// user's own ~/.ssh/config or state file), and whole-file helpers. Test-only.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/app_handle.h"

namespace base::testing {

// Writes `bytes` as the whole file, creating its folder.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of a file, or 0 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// HOME and XDG_DATA_HOME point into a fresh folder for the life of the object;
// the previous values come back and the folder is removed at its end.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "tbtest") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) root_ = pattern;
    for (const auto& dir : {home(), data(), resources()}) std::filesystem::create_directories(dir);
    for (const char* name : {"HOME", "XDG_DATA_HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("XDG_DATA_HOME", data().c_str(), 1);
  }
  ~TempHome() {
    for (const auto& [name, value] : saved_) {
      if (value) ::setenv(name.c_str(), value->c_str(), 1);
      else ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::filesystem::path data() const { return root_ / "data"; }
  std::filesystem::path resources() const { return root_ / "resources"; }
  std::filesystem::path state_file() const { return data() / kAppIdentifier / "state.json"; }
  std::filesystem::path ssh_config() const { return home() / ".ssh" / "config"; }

  // The headless handle, its image template taken from resources().
  AppHandle app() const {
    AppHandle h = headless_app_handle();
    std::filesystem::path dir = resources();
    h.resource_dir = [dir] { return dir; };
    return h;
  }

 private:
  std::filesystem::path root_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

}  // namespace base::testing
