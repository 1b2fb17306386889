// The locks of one operation on sandboxes, taken in one place: the rebuild
// lock of every name the operation touches, all at once and in one order,
// and, for an operation that makes, renames or removes a sandbox, a change
// counted for each of those names (so that a reconcile pass that listed the
// containers before or during it writes no Host block for them). An
// operation holds its SandboxLocks until its records are written; the state
// file's and the SSH configuration's own mutexes are taken inside it, in that
// order, around each single edit. Taking them again on the same thread, for
// some of the same names, costs nothing and waits for nothing. Objects of
// the thread that took them; any thread but the GTK one.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "docker/rebuild_lock.h"

namespace docker::container {

// Removals, renames and installations of sandbox names, counted
// process-wide: a reconcile pass notes the counter before it lists the
// containers and writes no block for a name that changed since (stored or
// not), or whose change is still under way. One mutex, held for a single
// update or lookup.
uint64_t name_change_serial();
bool name_changed_since(const std::string& name, uint64_t serial);
// Counts a change of `name` when made and again when it ends; the change is
// under way while it lives.
class NameChange {
 public:
  explicit NameChange(std::string name);
  ~NameChange();
  NameChange(const NameChange&) = delete;
  NameChange& operator=(const NameChange&) = delete;

 private:
  std::string name_;
};

class SandboxLocks {
 public:
  // Whether the operation leaves its names as they are (a share, a rebuild)
  // or may make, rename or remove the sandboxes of those names.
  enum class Names { Kept, Changed };

  // Waits at most `limit` for each name: the rebuild lock's messages
  // (LOCK_BUSY_MESSAGE, LOCK_UNUSABLE_MESSAGE) when one cannot be had, and
  // then none is held. Repeated names count once.
  static base::Result<SandboxLocks> take(std::vector<std::string> names, Names names_change = Names::Kept,
                                         std::chrono::milliseconds limit = REBUILD_LOCK_WAIT);

  SandboxLocks(SandboxLocks&&) = default;
  SandboxLocks& operator=(SandboxLocks&&) = default;
  SandboxLocks(const SandboxLocks&) = delete;
  SandboxLocks& operator=(const SandboxLocks&) = delete;
  // The name changes are counted once more, then the locks released.
  ~SandboxLocks() = default;

 private:
  SandboxLocks() = default;
  RebuildLocks locks_;                               // released last
  std::vector<std::unique_ptr<NameChange>> changes_;  // counted first
};

}  // namespace docker::container
