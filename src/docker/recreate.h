// Creating a sandbox container, and rebuilding one (commit to a snapshot image,
// keep the old container as a stopped backup, create and start the new one,
// roll back on failure, prune unused snapshots). Owned by the rebuild module;
// blocking engine calls, any thread but the GTK one.
#pragma once

#include <chrono>
#include <memory>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "state/state.h"

namespace docker::container {

inline constexpr const char* HEAL_REPOSITORY = "tarnow-belfry-heal";
inline constexpr const char* RESTART_POLICY = "unless-stopped";
inline constexpr const char* HOME_MOUNT_POINT = "/home/ubuntu";
inline constexpr const char* HOST_KEYS_MOUNT_POINT = "/etc/ssh/host_keys";
// How often, and how far apart, a rebuild starts its new container while the
// engine still reports the port its backup held as taken.
inline constexpr int START_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds START_RETRY_PAUSE{300};
inline constexpr const char* NO_SSH_PORT_MESSAGE = "Container chưa từng chạy, không có cổng SSH để giữ lại.";

// The two named volumes a sandbox container mounts (home, SSH host keys).
struct SandboxVolumes {
  std::string home;
  std::string host_keys;
  bool operator==(const SandboxVolumes&) const = default;
};
// The volumes a new sandbox of that name gets: "tarnow-belfry-home-{}", "tarnow-belfry-sshkeys-{}".
SandboxVolumes default_volumes(const std::string& name);
// The volumes that one `inspect` element mounts at /home/ubuntu and
// /etc/ssh/host_keys (Mounts of Type "volume", their Name); each one missing
// falls back to default_volumes(name).
SandboxVolumes volumes_from_inspect(const nlohmann::json& inspect_element, const std::string& name);
// The volumes the container `name` mounts: a renamed sandbox keeps the
// volumes it was created with. default_volumes(name) when the container does
// not exist; an error when the engine's answer cannot be had or read.
base::Result<SandboxVolumes> volumes_of(const std::string& name);

// The engine arguments that create (not start) a sandbox container: "create",
// name, host name, label, restart policy, port, both volumes, one "-v" per
// shared folder (backslashes of the host path made "/"), the desktop user's
// ids when the sandbox user works as them (sandbox_user.h), then the image.
std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                     const SandboxVolumes& volumes);
std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port);
// Runs create_args; the error is docker_run's.
base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port);
base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                const SandboxVolumes& volumes);

// A valid image tag from the name (other characters "-", leading "." and "-"
// dropped, "snap" when empty, at most 96 bytes), then "-" and the seconds.
std::string heal_snapshot_tag(std::string_view name, uint64_t seconds);
// Whole seconds since the Unix epoch; 0 for a time before it.
uint64_t epoch_seconds(std::chrono::system_clock::time_point t);

// The rebuild lock of one sandbox name: held while its container is read and
// rebuilt, removed, or recovered after a crash, so that none of these meet
// halfway. One per name in the process (a thread may take it again while it
// holds it) and, through a lock file in a folder of the user's own in the
// temporary folder, one per name across the processes that drive the engines.
class RebuildLock {
 public:
  explicit RebuildLock(const std::string& name);  // waits for it
  ~RebuildLock();
  RebuildLock(const RebuildLock&) = delete;
  RebuildLock& operator=(const RebuildLock&) = delete;
  // Nothing when another thread or process holds it.
  static std::unique_ptr<RebuildLock> try_acquire(const std::string& name);

 private:
  RebuildLock(const std::string& name, bool wait);
  std::string key_;
  bool held_ = false;
  int fd_ = -1;
};

// "<owner>-preheal-<digits>" -> owner: the name of the sandbox whose rebuild
// made that backup container; nothing for any other name.
std::optional<std::string> backup_owner(std::string_view name);

// Rebuilds the container `name` from a snapshot of itself so that it publishes
// `port` and has exactly `mounts`, keeping its volumes; it is running after
// success. On failure the old container is back under its name (running again
// if it ran) and the error is the step's. One rebuild per name at a time.
base::Status recreate_preserving(const std::string& name, uint16_t port,
                                 const std::vector<state::SharedFolder>& mounts);
// recreate_preserving with the sandbox's present (or configured) SSH port;
// NO_SSH_PORT_MESSAGE when it has none.
base::Status recreate_with_mounts(const std::string& name, const std::vector<state::SharedFolder>& mounts);

// Finishes or undoes the rebuilds that an ended run of the application left
// halfway, from what the engine shows: for each labelled backup container
// ("<name>-preheal-<digits>") whose rebuild no one runs (this process's
// in-flight set, the name's rebuild lock): when the sandbox's container
// exists, the rebuild goes on from its start step (rolled back if that
// fails); otherwise the backup is renamed back and started. The backup then
// goes, its volumes never. Failures of one sandbox go to standard error as
// "[rebuild-recovery] {}: {}"; the listing's failure is returned.
base::Status recover_interrupted_rebuilds();

// Start-up runs the recovery before any pass: arm() (on the setup step's
// thread) closes the gate, run() recovers and opens it, wait() blocks while
// it is closed. Never armed (unit tests, tools): wait() returns at once. An
// engine that was down at start: run_if_pending() (before each background
// pass) recovers once it answers.
namespace startup_recovery {
void arm();
void run();
void wait();
void run_if_pending();
}  // namespace startup_recovery

// The snapshot references of an `images` listing that may be removed (not
// empty, not ending with ":<none>").
std::vector<std::string> prunable_snapshots(std::string_view listing);
// Removes every snapshot image; the engine keeps those a container uses. Never fails.
void prune_heal_snapshots();

}  // namespace docker::container
