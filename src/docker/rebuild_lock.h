// The rebuild lock of one sandbox name: held while its container is read and
// rebuilt, renamed, installed into, removed, or recovered after a crash, so
// that none of these meet halfway. One holder per name in the process (a
// thread may take it again while it holds it) and, through a lock file in a
// folder of the user's own beside the state file, one per name across this
// user's processes. An operation on sandboxes takes them through SandboxOp
// (sandbox_op.h), all its names at once. Locks are objects of the thread
// that took them; any thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace docker::container {

// How long an operation waits for a name that another one holds. A rebuild
// takes seconds; a holder that keeps it longer is stuck, and the waiting
// operation gives up with BUSY_MESSAGE rather than hang.
inline constexpr std::chrono::milliseconds REBUILD_LOCK_WAIT{std::chrono::minutes(3)};

inline constexpr const char* LOCK_BUSY_MESSAGE =
    "Sandbox \"{}\" đang được thay đổi ở nơi khác (dựng lại, đổi tên hoặc xoá) và chưa xong sau {} giây. "
    "Vui lòng thử lại sau.";
inline constexpr const char* LOCK_UNUSABLE_MESSAGE = "Không thể khoá sandbox \"{}\" để thay đổi: {}";

class RebuildLock {
 public:
  ~RebuildLock();
  RebuildLock(const RebuildLock&) = delete;
  RebuildLock& operator=(const RebuildLock&) = delete;

  // Waits at most `limit`: LOCK_BUSY_MESSAGE when another thread or process
  // still holds it, LOCK_UNUSABLE_MESSAGE when the lock file cannot be had.
  static base::Result<std::unique_ptr<RebuildLock>> acquire(const std::string& name,
                                                            std::chrono::milliseconds limit = REBUILD_LOCK_WAIT);
  // Does not wait: nullptr when another thread or process holds it; the
  // LOCK_UNUSABLE_MESSAGE error when the lock file cannot be had.
  static base::Result<std::unique_ptr<RebuildLock>> try_acquire(const std::string& name);
  // True while the calling thread holds the lock of `key` (lock_key).
  static bool held_here(const std::string& key);
  // How many threads of this process wait for the lock of `name` now; lets a
  // test see an operation queued behind another without timing it.
  static int waiters(const std::string& name);

 private:
  explicit RebuildLock(std::string key) : key_(std::move(key)) {}
  static base::Result<std::unique_ptr<RebuildLock>> take(const std::string& name, bool wait,
                                                         std::chrono::milliseconds limit);
  std::string key_;
  int fd_ = -1;
};

// The locks of several names, taken in one fixed order (by key) so that two
// operations that each need two names never wait for each other.
using RebuildLocks = std::vector<std::unique_ptr<RebuildLock>>;
base::Result<RebuildLocks> acquire_all(std::vector<std::string> names,
                                       std::chrono::milliseconds limit = REBUILD_LOCK_WAIT);

// The key of a name's lock: the stem of its snapshot tags, which a snapshot's
// reference gives back, and a safe file name.
std::string lock_key(std::string_view name);
// The folder of the lock files: "locks" in the application-data folder beside
// the state file, mode 700 and the user's own; made when missing. An error
// when it cannot be made, or when it or the application-data folder is not
// the user's alone (base::check_own_folder).
base::Result<std::string> lock_folder();
// The folder `name` in the application-data folder, kept as lock_folder keeps "locks".
base::Result<std::string> private_data_folder(const char* name);

}  // namespace docker::container
