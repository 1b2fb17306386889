// One operation on sandboxes, entered in one place and left through one
// guard: SandboxOp::enter takes the rebuild lock of every name the operation
// touches (the file lock across this user's processes included), all at once
// and in one order, and, for an operation that makes, renames or removes a
// sandbox, counts a change of each of those names (so that a reconcile pass
// that listed the containers before or during it writes no Host block for
// them); begin_record writes the record on disk from which the next start
// finishes or undoes the operation should this run end halfway
// (operation_record.h). The operation holds its SandboxOp until its records
// are written; the state file's and the SSH configuration's own mutexes are
// taken inside it, in that order, around each single edit. Entering again on
// the same thread, for some of the same names, costs nothing and waits for
// nothing.
//
// The process-wide state of the operations lives here too, behind one mutex
// (sandbox_op.cc): the in-flight set that hides a rebuild's containers from
// every listing, the restart holds, the snapshots of rebuilds between their
// commit and their create, and the name-change counter. It is held for one
// update or lookup, never across an engine command. Objects of the thread
// that made them; any thread but the GTK one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "docker/operation_record.h"
#include "docker/rebuild_lock.h"

namespace docker::container {

class SandboxOp {
 public:
  // Whether the operation leaves its names as they are (a share, a rebuild)
  // or may make, rename or remove the sandboxes of those names.
  enum class Names { Kept, Changed };

  // Waits at most `limit` for each name: the rebuild lock's messages
  // (LOCK_BUSY_MESSAGE, LOCK_UNUSABLE_MESSAGE) when one cannot be had, and
  // then none is held. Repeated names count once.
  static base::Result<SandboxOp> enter(std::vector<std::string> names, Names names_change = Names::Kept,
                                       std::chrono::milliseconds limit = REBUILD_LOCK_WAIT);

  // Writes the record of what the operation is about to do, before its first
  // engine change; it is removed when the operation is left. Its names must be
  // among the operation's.
  base::Status begin_record(OperationRecord record);
  // The record's container id, once the operation learns it.
  base::Status record_container_id(const std::string& id);
  // The engine's change is made but a record after it could not be written:
  // the record stays when the operation is left, for the recovery to finish.
  void keep_record() {
    if (journal_) journal_->keep();
  }

  SandboxOp(SandboxOp&&) = default;
  SandboxOp& operator=(SandboxOp&&) = delete;
  SandboxOp(const SandboxOp&) = delete;
  SandboxOp& operator=(const SandboxOp&) = delete;
  // The record removed, the name changes counted once more, then the locks released.
  ~SandboxOp() = default;

  class NameChange;

 private:
  SandboxOp() = default;
  RebuildLocks locks_;                                 // released last
  std::vector<std::unique_ptr<NameChange>> changes_;  // counted then
  std::optional<OperationJournal> journal_;           // removed first
};

// Counts a change of `name` when made and again when it ends; the change is
// under way while it lives. SandboxOp::enter makes them; so does the start's
// recovery of an operation an ended run left.
class SandboxOp::NameChange {
 public:
  explicit NameChange(std::string name);
  ~NameChange();
  NameChange(const NameChange&) = delete;
  NameChange& operator=(const NameChange&) = delete;

 private:
  std::string name_;
};
using NameChange = SandboxOp::NameChange;

// Removals, renames and installations of sandbox names, counted
// process-wide: a reconcile pass notes the counter before it lists the
// containers and writes no block for a name that changed since (stored or
// not), or whose change is still under way.
uint64_t name_change_serial();
bool name_changed_since(const std::string& name, uint64_t serial);

// Hides the given container names from every listing while the guard lives.
class InflightGuard {
 public:
  explicit InflightGuard(std::vector<std::string> names) : names_(std::move(names)) {}
  InflightGuard(InflightGuard&& o) noexcept : names_(std::move(o.names_)) { o.names_.clear(); }
  InflightGuard(const InflightGuard&) = delete;
  InflightGuard& operator=(const InflightGuard&) = delete;
  InflightGuard& operator=(InflightGuard&&) = delete;
  ~InflightGuard();

 private:
  std::vector<std::string> names_;
};
InflightGuard mark_inflight(const std::vector<std::string>& names);
bool is_inflight(const std::string& name);
// True while any rebuild holds names in the in-flight set.
bool rebuild_running();

// Held by an application restart: new rebuilds wait in `mark_inflight` while
// it lives, and `wait_for_rebuilds` returns once the running ones are done
// (false when `limit` passed first).
class RebuildHold {
 public:
  RebuildHold();
  ~RebuildHold();
  RebuildHold(const RebuildHold&) = delete;
  RebuildHold& operator=(const RebuildHold&) = delete;
  bool wait_for_rebuilds(std::chrono::milliseconds limit);
};

// The snapshot of a rebuild between its commit and the create that uses it:
// another rebuild's pruning must not remove it meanwhile.
class PendingSnapshot {
 public:
  explicit PendingSnapshot(std::string ref);
  ~PendingSnapshot();
  PendingSnapshot(const PendingSnapshot&) = delete;
  PendingSnapshot& operator=(const PendingSnapshot&) = delete;

 private:
  std::string ref_;
};
// Whether a rebuild of this process holds `ref` (Podman's "localhost/" in
// front of it included).
bool is_pending_snapshot(const std::string& ref);

}  // namespace docker::container
