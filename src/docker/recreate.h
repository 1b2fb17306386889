// Rebuilding a sandbox container (commit to a snapshot image,
// keep the old container as a stopped backup, create and start the new one,
// roll back on failure, prune unused snapshots), and mending the rebuilds an
// ended run left halfway. Owned by the rebuild module; blocking engine calls,
// any thread but the GTK one.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "docker/container_record.h"
#include "docker/create.h"
#include "docker/names.h"
#include "docker/rebuild_lock.h"
#include "state/state.h"

namespace docker::container {

// How often, and how far apart, a rebuild starts its new container while the
// engine still reports the port its backup held as taken.
inline constexpr int START_ATTEMPTS = 10;
inline constexpr std::chrono::milliseconds START_RETRY_PAUSE{300};
inline constexpr const char* NO_SSH_PORT_MESSAGE = "Container chưa từng chạy, không có cổng SSH để giữ lại.";

// Rebuilds the sandbox `old` (its record read under the name's lock, which the
// rebuild takes again) from a snapshot of itself so that it publishes `port`
// and has exactly `mounts`, keeping its volumes and its owner; it is running
// after success. Every step acts on the record's id or on the id the create
// gave, never on the name but in the create itself: whatever else comes to
// hold the name meanwhile is never touched. On failure the old container is
// back under its name (running again if it ran) and the error is the step's,
// with the name in it. One rebuild per name at a time. A record that
// check_changeable refuses changes nothing.
base::Status recreate_preserving(const ContainerRecord& old, uint16_t port,
                                 const std::vector<state::SharedFolder>& mounts);
// recreate_preserving with the sandbox's present (or configured) SSH port;
// NO_SSH_PORT_MESSAGE when it has none.
base::Status recreate_with_mounts(const ContainerRecord& old, const std::vector<state::SharedFolder>& mounts);

// Finishes or undoes the rebuilds that an ended run of the application left
// halfway, from what the engine shows. It looks only at labelled containers
// named exactly as a rebuild names its backup, whose sandbox this user's state
// file records (and which is no recorded sandbox itself), and whose rebuild no
// one runs (this process's in-flight set, the name's rebuild lock):
// - no container holds the sandbox's name: the backup is renamed back and runs;
// - the container holding the name is that rebuild's own (labelled, made from
//   its snapshot image) and never ran: when the backup runs or ran since the
//   rebuild began, the new container goes and the backup is renamed back;
//   otherwise the new one is started and the backup goes;
// - that rebuild's own container ran already: the backup goes (unless it ran
//   after it);
// - anything else is left as it is.
// A sandbox that ran before its rebuild (its backup runs, or ended at or after
// the second its name carries) runs after a put-back, an undo or a finished
// start: the container left is looked at again by its id and started again
// when something stopped it meanwhile.
// Containers go by their ids, their volumes never; the record's shared
// folders are set to those of the container that remains. Each case left,
// and each failure, is one "[rebuild-recovery] {}: {}" line on standard
// error; a state file or listing that cannot be read is returned.
base::Status recover_interrupted_rebuilds(const base::AppHandle& app);
// recover_interrupted_rebuilds when the engine answers, its error written as
// a "[rebuild-recovery]" line: what start-up and every background pass run.
void mend_interrupted_rebuilds(const base::AppHandle& app);

// How long after the rebuild's create its stop of the backup can have ended:
// a backup that ran later was someone's to work in.
inline constexpr std::chrono::seconds BACKUP_STOP_WINDOW{180};

// Start-up runs the recovery before any pass: arm() (on the setup step's
// thread) closes the gate, run() recovers and opens it, open() opens it
// without recovering (the recovery task could not start), wait() blocks while
// it is closed. Never armed (unit tests, tools): wait() returns at once. The
// gate opens however run() ends.
namespace startup_recovery {
void arm();
void run(const base::AppHandle& app);
void open();
void wait();
}  // namespace startup_recovery

// The engine arguments that commit the container `name` to `snapshot`, the
// snapshot labelled with this process's uid as the owner of the rebuild.
std::vector<std::string> commit_args(const std::string& name, const std::string& snapshot);
// The engine arguments that list this user's snapshot images: those of
// HEAL_REPOSITORY whose owner label holds this process's uid.
std::vector<std::string> snapshot_listing_args();
// The snapshot references of an `images` listing that may be removed (not
// empty, not ending with ":<none>").
std::vector<std::string> prunable_snapshots(std::string_view listing);
// Removes every snapshot image of this user's rebuilds; the engine keeps those
// a container uses. Another user's snapshots, and those made before the owner
// label (nothing tells whose they are), are left. Never fails.
void prune_heal_snapshots();

}  // namespace docker::container
