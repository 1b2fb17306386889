// The updater: checks the release manifest at the configured address, downloads
// the offered package into memory, verifies its minisign signature and replaces
// the installed application folder with the package's folder, in one atomic
// exchange where the file system has it and in two moves where it does not;
// the update commands then restart into it. Only a whole application folder
// of the offered version, newer than the running one, is put in place: the
// version comes from the package's marker file, which the signature covers,
// never from the unsigned manifest alone. An install either puts a complete,
// flushed copy of the new version in place or leaves the installed one as it
// was, and its answer says which. Checks share nothing and may overlap; one
// install runs at a time (the install ticket). Any thread but the GTK main
// thread: every call blocks on the network or the disk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "platform/app_folder.h"

namespace updater {

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;           // base64 of the minisign public-key file
  std::string current_version;  // the running version
  std::string target = "linux", arch = "x86_64", bundle_type = "app-folder";
  std::optional<std::filesystem::path> ca_file;  // tests only; production trusts the system store
  std::chrono::milliseconds connect_timeout{30'000};
  std::chrono::milliseconds low_speed_time{30'000};  // abort below 1 byte/s for this long
  // Each request as a whole. The package's allows a 50 MB package over a line
  // of about 250 kbit/s.
  std::chrono::milliseconds manifest_time_limit = std::chrono::minutes(2);
  std::chrono::milliseconds package_time_limit = std::chrono::minutes(30);
  uint64_t max_manifest_bytes = 1 << 20;
  uint64_t max_package_bytes = uint64_t(256) << 20;
  // The running program; empty: the program as it was when this process
  // started (platform::program_at_start).
  std::filesystem::path executable;
  // The folder moves, each answering 0 or the system's error number (tests
  // replace them to make them fail). `exchange` swaps two folders in one
  // atomic step (default: renameat2 with RENAME_EXCHANGE); `move` is rename(2).
  using Move = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;
  Move exchange, move;
  // Called when the new folder is checked and on the disk, before the lock on
  // the installed folder is taken (tests hold an install there).
  std::function<void()> on_flushed;
};

// Obtains the updater's settings from the "updater" plug-in configuration
// ({"endpoints": [...], "pubkey": ...}). Fails with "Updater does not have any
// endpoints set." when there is no address.
base::Result<Settings> settings_from_config(const nlohmann::json& config, std::string current_version);

struct Update {
  std::string version;  // printed back from the parsed version: no leading "v"
  std::string url, signature;
};

// The manifest address with its placeholders (also percent-encoded) replaced.
std::string expand_endpoint(const std::string& endpoint, const Settings& s);
// The platform key: "linux-x86_64".
std::string platform_key(const Settings& s);

// Nothing when no newer version is offered.
base::Result<std::optional<Update>> check(const Settings& s);

using Progress = std::function<void(size_t chunk, std::optional<uint64_t> total)>;
// The whole package in memory, after a 2xx answer; `progress` per chunk, then
// `finished`.
base::Result<std::string> download(const Settings& s, const Update& u, const Progress& progress,
                                   const std::function<void()>& finished);

// The installed application folder that holds the running program (where it
// was at start); refused (with the reason) for a build tree, a folder without
// the marker file (the build tree's app-folder/ has none: only `cmake
// --install` and the package put it there), and one this user cannot change,
// or whose parent folder it cannot.
base::Result<std::filesystem::path> installed_app_folder(const Settings& s);
inline constexpr const char* kMarkerFile = platform::kAppFolderMarker;
inline constexpr const char* kProgramName = "tarnow-belfry";
// The marker file's line that names the folder's version: "version: 0.2.0".
inline constexpr const char* kMarkerVersionKey = "version: ";

// The version an application folder's marker file names.
base::Result<std::string> folder_version(const std::filesystem::path& folder);

// Removes the staging folders (".<folder>.update-XXXXXX") that earlier
// installs left beside `folder` and that no running install owns; says on
// standard error what it removed and what it left.
void remove_leftover_staging(const std::filesystem::path& folder);

// A package put in place.
struct Installed {
  std::filesystem::path program;  // to restart into (the same path as before)
  std::string version;            // as the package's marker file names it
  // Set when the old folder could not be removed afterwards: why, and where
  // it stays (the next install removes it).
  std::optional<std::string> old_folder_left;
};

// Unpacks `package` into a staging folder beside the installed one, checks
// that it is a whole application folder of `offered_version`, newer than
// the running version and no older than the installed folder's, flushes it to disk and exchanges the two; on any
// failure the staging folder goes and the installed folder stays as it was.
base::Result<Installed> install(const Settings& s, std::string_view package, const std::string& offered_version);

// Download, verify, install.
base::Result<Installed> download_and_install(const Settings& s, const Update& u, const Progress& progress,
                                             const std::function<void()>& finished);

// Held for the whole of one install; a second one is refused meanwhile.
class InstallTicket {
 public:
  static std::optional<InstallTicket> take();
  InstallTicket(InstallTicket&& o) noexcept : held_(o.held_) { o.held_ = false; }
  InstallTicket(const InstallTicket&) = delete;
  InstallTicket& operator=(const InstallTicket&) = delete;
  InstallTicket& operator=(InstallTicket&&) = delete;
  ~InstallTicket();

 private:
  InstallTicket() : held_(true) {}
  bool held_;
};

// What install_update answers when it neither fails nor restarts: the page
// tells these from a failure by `status`, never by the message's text.
struct InstallAnswer {
  enum class Status {
    Installed,  // the new version is in place; the application must be started again
    Running,    // another install is running: this one did nothing
  };
  Status status;
  std::string version;  // Installed: the version now in place
  std::string message;  // for the user, with the reason
};
// {"status": "installed", "version", "message"} or {"status": "running", "message"}.
nlohmann::ordered_json to_json(const InstallAnswer& a);

// The two commands' work. `restart` replaces the process and returns only on
// failure; it is not called when the old folder could not be removed, so
// that the answer can say where it stays.
using Restart = std::function<base::Status(const std::filesystem::path& program)>;
base::Result<std::optional<std::string>> check_for_updates(const base::Result<Settings>& settings);
base::Result<InstallAnswer> install_update(const base::Result<Settings>& settings, const Restart& restart,
                                           std::chrono::milliseconds rebuild_wait = std::chrono::minutes(10));

inline constexpr const char* kNoUpdate = "Không có bản cập nhật nào.";
inline constexpr const char* kInstallRunning = "Một bản cập nhật đang được cài đặt.";
inline constexpr const char* kRebuildRunning =
    "Một sandbox đang được dựng lại; hãy cập nhật khi việc đó xong.";

}  // namespace updater
