// The state file "state.json": the records AppState, VmEntry and SharedFolder,
// their strict reader and pretty writer, and the single load-change-save cycle
// through which every change of the file runs. Nothing is cached; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"

namespace state {

struct SharedFolder {
  std::string host_path;
  std::string vm_path;
  bool operator==(const SharedFolder&) const = default;
};

struct VmEntry {
  std::string vm_name;
  std::string key_path;
  std::string host_alias;
  std::optional<std::string> last_ip;
  std::vector<SharedFolder> mounts;
  bool operator==(const VmEntry&) const = default;
};

struct AppState {
  std::vector<VmEntry> vms;
  std::optional<std::string> service_api_key;
  bool runtime_check_skipped = false;
  bool operator==(const AppState&) const = default;
};

// <app data dir>/state.json; the directory is created (errors ignored) on every call.
std::filesystem::path state_path(const base::AppHandle& app);
// $HOME/tarnow_belfry, or the relative "tarnow_belfry" without a home directory.
std::string default_key_path();

// Parses the text of a state file by the strict rules of its records.
base::Result<AppState> parse(std::string_view text);
// The pretty form of the file: two-space indent, no final line feed.
std::string to_pretty(const AppState& s);
// The compact page forms.
std::string to_compact(const std::vector<VmEntry>& vms);
std::string to_compact(const SharedFolder& folder);
nlohmann::ordered_json to_json(const std::vector<VmEntry>& vms);
nlohmann::ordered_json to_json(const SharedFolder& folder);

// The largest state file read: one entry per sandbox is far below it, and a
// file that is not one (a link to /dev/zero) cannot fill the memory.
inline constexpr std::size_t MAX_STATE_BYTES = std::size_t(16) << 20;

// A missing file (or unreadable metadata) is the default state. Only a
// regular file of at most MAX_STATE_BYTES is read; anything else is an error
// that names the file. A file in a folder that another user owns or can write
// is neither read nor written: base::check_own_folder's message.
base::Result<AppState> load_from(const std::filesystem::path& path);
// Replaces the file whole or not at all, mode 600.
base::Status save_to(const std::filesystem::path& path, const AppState& s);
base::Result<AppState> load(const base::AppHandle& app);
base::Status save(const base::AppHandle& app, const AppState& s);

// The one way to change the file: load, let `change` edit the record, save;
// cycles of the whole process run one at a time, and a load never sees a file
// being written. A failed load or a failing `change` writes nothing.
// `change` runs under the process-wide cycle mutex: it must not start another
// update, and it may edit the SSH configuration (lock order: state, then ssh_config).
base::Status update(const base::AppHandle& app, const std::function<base::Status(AppState&)>& change);
base::Status update_at(const std::filesystem::path& path, const std::function<base::Status(AppState&)>& change);
// update for a change that may find nothing to do: `change` answers whether
// it changed the record; false writes nothing and is no failure.
base::Status update_if_changed(const base::AppHandle& app,
                               const std::function<base::Result<bool>(AppState&)>& change);
base::Status update_if_changed_at(const std::filesystem::path& path,
                                  const std::function<base::Result<bool>(AppState&)>& change);

// Runs `use` on the file's current content under the cycle mutex, so that no
// cycle changes it meanwhile; writes nothing. A failed load is returned and
// `use` does not run. The same rules as for `change` apply to `use`.
base::Status with_current(const base::AppHandle& app, const std::function<base::Status(const AppState&)>& use);

base::Status add_vm(const base::AppHandle& app, const VmEntry& entry);
base::Status remove_vm(const base::AppHandle& app, const std::string& vm_name);
base::Status set_runtime_skip(const base::AppHandle& app, bool skipped);

}  // namespace state
