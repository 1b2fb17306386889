#include "docker/sandbox_op.h"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <set>

#include "base/thread_annotations.h"

namespace docker::container {

namespace {

// Everything that the operations on sandboxes share in this process, behind
// one mutex held for one update or lookup, never across an engine command
// or a file lock.
class SharedState {
 public:
  base::Mutex mu;
  // Signals a change to the in-flight set or to the restart holds.
  std::condition_variable changed;

  // The container names taking part in a rebuild: the sandbox's own and
  // that of its backup.
  std::set<std::string> inflight GUARDED_BY(mu);
  // How many application restarts wait for the rebuilds to end.
  int restart_holds GUARDED_BY(mu) = 0;
  // The snapshots of rebuilds between their commit and their create.
  std::set<std::string> pending_snapshots GUARDED_BY(mu);
  // The name-change counter, the last change of each name, and the changes
  // of each name still under way.
  uint64_t name_changes GUARDED_BY(mu) = 0;
  std::map<std::string, uint64_t> last_name_change GUARDED_BY(mu);
  std::map<std::string, int> changes_under_way GUARDED_BY(mu);

  void count_name_change(const std::string& name, int under_way) EXCLUDES(mu) {
    base::MutexLock lock(mu);
    last_name_change[name] = ++name_changes;
    if ((changes_under_way[name] += under_way) <= 0) changes_under_way.erase(name);
  }
};

SharedState& shared() {
  static SharedState* state = new SharedState();  // never destroyed: abandoned tasks may still use it
  return *state;
}

}  // namespace

base::Result<SandboxOp> SandboxOp::enter(std::vector<std::string> names, Names names_change,
                                         std::chrono::milliseconds limit) {
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  SandboxOp op;
  auto locks = acquire_all(names, limit);  // in one order, by lock key
  if (!locks.ok()) return locks.take_error();
  op.locks_ = std::move(*locks);
  if (names_change == Names::Changed)
    for (const auto& name : names) op.changes_.push_back(std::make_unique<NameChange>(name));
  return op;
}

base::Status SandboxOp::begin_record(OperationRecord record) {
  auto begun = OperationJournal::begin(std::move(record));
  if (!begun.ok()) return begun.take_error();
  journal_.emplace(std::move(*begun));
  return {};
}

base::Status SandboxOp::record_container_id(const std::string& id) {
  if (!journal_) return {};
  return journal_->set_container_id(id);
}

SandboxOp::NameChange::NameChange(std::string name) : name_(std::move(name)) {
  shared().count_name_change(name_, +1);
}
SandboxOp::NameChange::~NameChange() { shared().count_name_change(name_, -1); }

uint64_t name_change_serial() {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  return s.name_changes;
}

bool name_changed_since(const std::string& name, uint64_t serial) {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  // A change that began before the pass noted the counter and has not ended
  // (an install between its create and its record) counts as well: its
  // container is listed, but nothing of it is settled yet.
  if (s.changes_under_way.count(name)) return true;
  auto it = s.last_name_change.find(name);
  return it != s.last_name_change.end() && it->second > serial;
}

InflightGuard mark_inflight(const std::vector<std::string>& names) {
  SharedState& s = shared();
  {
    // A restart is about to replace the process: a rebuild must not begin.
    base::MutexLock lock(s.mu);
    lock.wait(s.changed, [&]() REQUIRES(s.mu) { return s.restart_holds == 0; });
    for (const auto& n : names) s.inflight.insert(n);
  }
  return InflightGuard(names);
}

InflightGuard::~InflightGuard() {
  if (names_.empty()) return;
  SharedState& s = shared();
  {
    base::MutexLock lock(s.mu);
    for (const auto& n : names_) s.inflight.erase(n);
  }
  s.changed.notify_all();
}

bool is_inflight(const std::string& name) {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  return s.inflight.count(name) > 0;
}

bool rebuild_running() {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  return !s.inflight.empty();
}

RebuildHold::RebuildHold() {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  ++s.restart_holds;
}

RebuildHold::~RebuildHold() {
  SharedState& s = shared();
  {
    base::MutexLock lock(s.mu);
    --s.restart_holds;
  }
  s.changed.notify_all();
}

bool RebuildHold::wait_for_rebuilds(std::chrono::milliseconds limit) {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  return lock.wait_for(s.changed, limit, [&]() REQUIRES(s.mu) { return s.inflight.empty(); });
}

PendingSnapshot::PendingSnapshot(std::string ref) : ref_(std::move(ref)) {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  s.pending_snapshots.insert(ref_);
}

PendingSnapshot::~PendingSnapshot() {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  s.pending_snapshots.erase(ref_);
}

bool is_pending_snapshot(const std::string& ref) {
  SharedState& s = shared();
  base::MutexLock lock(s.mu);
  const std::string local = "localhost/";
  if (s.pending_snapshots.count(ref)) return true;
  return ref.rfind(local, 0) == 0 && s.pending_snapshots.count(ref.substr(local.size()));
}

}  // namespace docker::container
