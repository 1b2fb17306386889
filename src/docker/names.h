// The names the application gives what it makes on the engine for a sandbox:
// its two volumes, the snapshot images and the backup container of a rebuild,
// and the sandbox-name rule they all start from. The rebuild, removal,
// listing and recovery read these from here alone, so that what looks for a
// backup matches exactly what a rebuild makes. Pure, except volumes_of
// (one engine query); any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace docker::container {

inline constexpr const char* HEAL_REPOSITORY = "tarnow-belfry-heal";
inline constexpr const char* HOME_MOUNT_POINT = "/home/ubuntu";
inline constexpr const char* HOST_KEYS_MOUNT_POINT = "/etc/ssh/host_keys";

// The sandbox-name rule, the one that every new name (install, rename, the
// key name, a suggestion) and the page follow: 2 to 63 bytes of A-Z, a-z,
// 0-9, ".", "_" and "-", the first a letter or digit. The engines refuse
// a name of one character (Docker) or with another first character, which
// also keeps a name from being read as an option. No trimming.
bool is_valid_sandbox_name(std::string_view name);

// The sandbox's named volumes, mounted at /home/ubuntu and /etc/ssh/host_keys.
std::string home_volume_name(const std::string& name);     // "tarnow-belfry-home-{}"
std::string sshkeys_volume_name(const std::string& name);  // "tarnow-belfry-sshkeys-{}"

// The two named volumes a sandbox container mounts (home, SSH host keys).
struct SandboxVolumes {
  std::string home;
  std::string host_keys;
  bool operator==(const SandboxVolumes&) const = default;
};
// The volumes a new sandbox of that name gets.
SandboxVolumes default_volumes(const std::string& name);
// The volumes that one `inspect` element mounts at /home/ubuntu and
// /etc/ssh/host_keys (Mounts of Type "volume", their Name); each one missing
// falls back to default_volumes(name).
SandboxVolumes volumes_from_inspect(const nlohmann::json& inspect_element, const std::string& name);
// The volumes the container `name` mounts: a renamed sandbox keeps the
// volumes it was created with. default_volumes(name) when the container does
// not exist; an error when the engine's answer cannot be had or read.
base::Result<SandboxVolumes> volumes_of(const std::string& name);

// Whole seconds since the Unix epoch; 0 for a time before it.
uint64_t epoch_seconds(std::chrono::system_clock::time_point t);

// A valid image tag from the name (other characters "-", leading "." and "-"
// dropped, "snap" when empty, at most 96 bytes), then "-" and the seconds.
std::string heal_snapshot_tag(std::string_view name, uint64_t seconds);
// "tarnow-belfry-heal:" + heal_snapshot_tag: the snapshot a rebuild of `name`
// begun at `seconds` commits and creates the new container from.
std::string snapshot_ref(std::string_view name, uint64_t seconds);
// An image reference as a container's Config.Image holds it names `ref`
// (Podman puts "localhost/" in front of a local image).
bool same_image_ref(std::string_view config_image, std::string_view ref);

// "{name}-preheal-{seconds}": the backup container of a rebuild.
std::string backup_name(std::string_view name, uint64_t seconds);
struct BackupName {
  std::string owner;  // the sandbox whose rebuild made it
  uint64_t seconds = 0;
  bool operator==(const BackupName&) const = default;
};
// The parts of a name of exactly the form backup_name makes: a sandbox name
// (of the characters the rule allows, 1 to 63 of them, as names made before
// the rule asked for more may be), "-preheal-", and the seconds as std::to_string writes them (no sign,
// no leading zero, within 64 bits). Nothing for any other name.
std::optional<BackupName> parse_backup_name(std::string_view name);
bool is_backup_name(std::string_view name);
// parse_backup_name's owner alone.
std::optional<std::string> backup_owner(std::string_view name);

// Install and rename refuse a name of the backup form: start-up recovery and
// the passes would take such a sandbox for another one's backup.
inline constexpr const char* BACKUP_NAME_MESSAGE =
    "Tên \"{}\" có dạng tên bản sao lưu tạm mà ứng dụng dùng khi dựng lại sandbox (<tên>-preheal-<số>). "
    "Vui lòng chọn tên khác.";
base::Status check_not_backup_name(const std::string& name);

}  // namespace docker::container
