#include "docker/recreate.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/operation_record.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/sandbox_user.h"
#include "platform/process.h"

namespace docker::container {

namespace {

// Runs the engine with `args`, both streams captured; the start error otherwise.
base::Result<platform::Output> run_captured(const std::vector<std::string>& args) {
  return platform::runner().run(cli::engine_cmd(args));
}

// Starts the new container `id` (`shown` in the message: its name) on the
// port its backup held a moment ago. Docker answers `stop` once the container
// has ended but frees its published port a little later, so a start refused
// for a taken port is tried again for a while.
base::Status start_after_stop(const std::string& id, const std::string& shown) {
  base::Status started;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    if (attempt) std::this_thread::sleep_for(START_RETRY_PAUSE);
    started = docker_change({"start", id}, [&] { return shown_running(id); }, {"start", shown});
    if (started.ok() || started.error_kind() != base::ErrorKind::PortConflict) return started;
  }
  return started;
}

// The stem of a snapshot reference's tag: the lock key of its sandbox.
std::string snapshot_lock_key(std::string_view ref) {
  std::string_view tag = ref.substr(ref.rfind(':') + 1);
  const size_t dash = tag.rfind('-');
  if (dash != std::string_view::npos && dash + 1 < tag.size() &&
      tag.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos)
    tag = tag.substr(0, dash);
  return std::string(tag);
}

}  // namespace

base::Status recreate_preserving(const ContainerRecord& old, uint16_t port,
                                 const std::vector<state::SharedFolder>& mounts) {
  const std::string& name = old.name;
  if (auto mine = check_changeable(old); !mine.ok()) return mine;
  auto one_at_a_time = RebuildLock::acquire(name);
  if (!one_at_a_time.ok()) return one_at_a_time.take_error();

  const uint64_t ts = epoch_seconds(std::chrono::system_clock::now());
  const std::string snapshot = snapshot_ref(name, ts);
  const std::string backup = backup_name(name, ts);
  InflightGuard guard = mark_inflight({name, backup});
  PendingSnapshot pending(snapshot);

  // The container moved aside is known by its id from here on: whatever else
  // comes to hold either name is never touched. Its volumes are the ones it
  // was created with (a renamed sandbox's are those of its first name), and
  // the new container is as much this user's (or everybody's) as it was.
  const std::string& old_id = old.id;
  if (auto r = docker_run(commit_args(old_id, snapshot), commit_args(name, snapshot)); !r.ok()) return r;
  if (auto r = docker_change({"rename", old_id, backup}, [&] { return shown_under(old_id, backup); },
                             {"rename", name, backup});
      !r.ok()) {
    remove_image(snapshot);
    return r;
  }

  // Back to the old container: the new one goes only when this rebuild made
  // it (`made`), and the backup takes its name back only when nothing else
  // holds it; otherwise both stay, with the snapshot, for the recovery.
  auto roll_back = [&](base::Status failure, const std::optional<std::string>& made) -> base::Status {
    if (made) {
      auto removed = docker_change({"rm", "-f", *made}, [&] { return shown_gone(*made); });
      if (!removed.ok() && !shown_gone(*made)) return failure;
    }
    if (!docker_change({"rename", old_id, name}, [&] { return shown_under(old_id, name); }).ok()) return failure;
    if (old.running) (void)docker_run({"start", old_id});
    remove_image(snapshot);
    return failure;
  };

  auto made = create_with_mounts(name, snapshot, mounts, port, old.volumes, old.owner);
  if (!made.ok()) return roll_back(made.take_error(), std::nullopt);
  const std::string new_id = *made;
  (void)docker_run({"stop", old_id});
  if (auto r = start_after_stop(new_id, name); !r.ok()) return roll_back(r, new_id);
  // Without -v: the volumes are the sandbox's own.
  (void)docker_run({"rm", "-f", old_id});
  prune_heal_snapshots();
  return {};
}

base::Status recreate_with_mounts(const ContainerRecord& old, const std::vector<state::SharedFolder>& mounts) {
  const std::optional<uint16_t> port = old.ssh_port();
  if (!port) return base::err(NO_SSH_PORT_MESSAGE);
  return recreate_preserving(old, *port, mounts);
}

std::vector<std::string> prunable_snapshots(std::string_view listing) {
  std::vector<std::string> refs;
  const std::string decoded = text::decode_lossy(listing);
  for (std::string_view line : text::lines(decoded)) {
    std::string ref = text::trimmed(line);
    if (ref.empty()) continue;
    if (ref.size() >= 7 && ref.compare(ref.size() - 7, 7, ":<none>") == 0) continue;
    refs.push_back(std::move(ref));
  }
  return refs;
}

std::vector<std::string> commit_args(const std::string& name, const std::string& snapshot) {
  return {"commit", "--change", "LABEL " + owner_label(), name, snapshot};
}

std::vector<std::string> snapshot_listing_args() {
  // Podman takes no repository argument beside a filter; both take a reference filter.
  return {"images", "--filter", std::string("reference=") + HEAL_REPOSITORY, "--filter",
          "label=" + owner_label(), "--format", "{{.Repository}}:{{.Tag}}"};
}

void prune_heal_snapshots() {
  // Only this user's: another user's rebuild may be between its commit and
  // the create that uses its snapshot, and no lock of this user's tells.
  auto out = run_captured(snapshot_listing_args());
  if (!out.ok() || !out->success()) return;
  for (const auto& ref : prunable_snapshots(out->out)) {
    if (is_pending_snapshot(ref)) continue;
    // A rebuild of another process between its commit and its create holds
    // the lock of its name, and its snapshot is not in use yet: leave it.
    const std::string key = snapshot_lock_key(ref);
    if (RebuildLock::held_here(key)) {
      remove_image(ref);
      continue;
    }
    auto lock = RebuildLock::try_acquire(key);
    if (lock.ok() && *lock) remove_image(ref);
  }
}

}  // namespace docker::container

namespace docker::container {

namespace {

// Each distinct line once per run: the background loop looks at a backup it
// leaves as it is again at every pass. reported_mu guards the set.
std::mutex reported_mu;
void recovery_diagnostic(const std::string& name, const std::string& message) {
  std::string line = "[rebuild-recovery] " + name + ": " + message + "\n";
  {
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(reported_mu);
    if (!reported.insert(line).second) return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// The backup `b_id` takes the sandbox's name back and runs.
bool put_back(const std::string& owner, const std::string& b_id, const nlohmann::json& backup) {
  auto back = docker_change({"rename", b_id, owner}, [&] { return shown_under(b_id, owner); });
  if (!back.ok()) {
    recovery_diagnostic(owner, back.error());
    return false;
  }
  if (!element_running(backup)) {
    if (auto started = docker_run({"start", b_id}); !started.ok()) recovery_diagnostic(owner, started.error());
  }
  return true;
}

// The rebuild's new container `n_id` goes (never a volume), then the backup is put back.
bool undo(const std::string& owner, const std::string& n_id, const std::string& b_id, const nlohmann::json& backup) {
  auto removed = docker_change({"rm", "-f", n_id}, [&] { return shown_gone(n_id); });
  if (!removed.ok() && !shown_gone(n_id)) {
    recovery_diagnostic(owner, removed.error());
    return false;
  }
  return put_back(owner, b_id, backup);
}

void remove_backup(const std::string& owner, const std::string& b_id) {
  auto removed = docker_change({"rm", "-f", b_id}, [&] { return shown_gone(b_id); });
  if (!removed.ok()) recovery_diagnostic(owner, removed.error());
}

// The record's shared folders follow the container that remains.
void record_folders(const base::AppHandle& app, const std::string& owner, const nlohmann::json& remains) {
  const std::vector<state::SharedFolder> folders = bind_mounts_of(remains);
  auto saved = state::update_if_changed(app, [&](state::AppState& s) -> base::Result<bool> {
    for (auto& vm : s.vms) {
      if (vm.vm_name != owner) continue;
      if (vm.mounts == folders) return false;
      vm.mounts = folders;
      return true;
    }
    return false;
  });
  if (!saved.ok()) recovery_diagnostic(owner, saved.error());
}

// Whether the sandbox ran when its rebuild began: its backup runs, or ended
// at or after that second (the rebuild's stop of it; the engine's times and
// the backup's name count whole seconds).
bool ran_before_rebuild(const nlohmann::json& backup, uint64_t began) {
  if (element_running(backup)) return true;
  const auto finished = parse_engine_time(element_state(backup, "FinishedAt"));
  return finished && *finished >= static_cast<int64_t>(began);
}

// The container `id` that the recovery left as the sandbox runs, looked at
// again by its id: something may have stopped it meanwhile (a stop that the
// ended run had given).
void check_running(const std::string& owner, const std::string& id) {
  auto now = inspect_element(id);
  if (!now.ok()) return recovery_diagnostic(owner, now.error());
  if (*now && element_running(**now)) return;
  auto started = start_after_stop(id, id);
  if (!started.ok())
    recovery_diagnostic(owner, quoted(owner) + " ran before its rebuild but does not run after the recovery: " +
                                   started.error());
}

// One backup whose rebuild ended halfway; its owner's lock is held.
void recover_one(const base::AppHandle& app, const BackupName& parsed, const std::string& backup) {
  const std::string& owner = parsed.owner;
  InflightGuard hidden = mark_inflight({owner, backup});
  auto left = inspect_element(backup);
  if (!left.ok()) return recovery_diagnostic(owner, left.error());
  if (!*left || !element_labelled(**left)) return;  // gone meanwhile
  if (auto mine = check_mine(**left, backup); !mine.ok()) return recovery_diagnostic(owner, mine.error());
  const nlohmann::json b = std::move(**left);
  const std::string b_id = element_id(b);
  if (b_id.empty()) return recovery_diagnostic(owner, "the engine names no id for " + quoted(backup));
  auto current = inspect_element(owner);
  if (!current.ok()) return recovery_diagnostic(owner, current.error());

  // A sandbox that ran before its rebuild runs after the recovery.
  const bool ran_before = ran_before_rebuild(b, parsed.seconds);
  if (!*current) {
    // Cut short before the new container existed, or its rollback could not
    // give the name back: the backup is the sandbox.
    if (put_back(owner, b_id, b)) {
      if (ran_before) check_running(owner, b_id);
      record_folders(app, owner, b);
    }
    return;
  }
  const nlohmann::json n = std::move(**current);
  const std::string snapshot = snapshot_ref(owner, parsed.seconds);
  const std::string n_id = element_id(n);
  if (!check_mine(n, owner).ok() || !same_image_ref(element_image(n), snapshot) || n_id.empty())
    return recovery_diagnostic(owner, "the container " + quoted(owner) + " is not the one its rebuild made from " +
                                          snapshot + "; " + quoted(backup) + " is left as it is");

  const auto n_started = parse_engine_time(element_state(n, "StartedAt"));
  const auto n_created = parse_engine_time(element_created(n));
  const auto b_started = parse_engine_time(element_state(b, "StartedAt"));
  const auto b_finished = parse_engine_time(element_state(b, "FinishedAt"));
  const auto window = static_cast<int64_t>(BACKUP_STOP_WINDOW.count());

  if (!n_started) {
    // The new container never ran. A backup that runs, was started again
    // after the rebuild began, or ended well after the rebuild's stop of it
    // was someone's to work in: its work outweighs the change of folders or port.
    // The engine's times and the backup's name count whole seconds, and a
    // sandbox started just before its rebuild began shares that second: only
    // a later second is a start after the rebuild (the rebuild never starts it).
    const bool used = element_running(b) || (b_started && *b_started > static_cast<int64_t>(parsed.seconds)) ||
                      (b_finished && (!n_created || *b_finished > *n_created + window));
    auto undone = [&] {
      if (!undo(owner, n_id, b_id, b)) return;
      if (ran_before) check_running(owner, b_id);
      record_folders(app, owner, b);
    };
    if (used) return undone();
    if (auto started = start_after_stop(n_id, n_id); !started.ok()) {
      recovery_diagnostic(owner, started.error());
      return undone();
    }
    remove_backup(owner, b_id);
    if (ran_before) check_running(owner, n_id);
    record_folders(app, owner, n);
    return;
  }
  // The rebuild got as far as starting the new container; only the backup's
  // removal was left, unless the backup ran again after it.
  if (element_running(b) || (b_started && *b_started > *n_started))
    return recovery_diagnostic(owner, "both " + quoted(owner) + " and " + quoted(backup) +
                                          " ran since the rebuild; both are left as they are");
  remove_backup(owner, b_id);
  record_folders(app, owner, n);
}

std::mutex recovery_mu;  // guards the gate
std::condition_variable recovery_cv;
bool recovery_gate_closed = false;

}  // namespace

base::Status recover_interrupted_rebuilds(const base::AppHandle& app) {
  auto stored = state::load_from(state::state_path(app));
  if (!stored.ok()) return stored.take_error();
  std::set<std::string> recorded;
  for (const auto& vm : stored->vms) recorded.insert(vm.vm_name);

  auto listed = run_captured({"ps", "-a", "--filter", std::string("label=") + SANDBOX_LABEL, "--format", "{{.Names}}"});
  if (!listed.ok()) return listed.take_error();
  if (!listed->success()) return base::err("docker ps failed: " + text::decode_trimmed(listed->err));
  bool handled = false;
  const std::string names = text::decode_lossy(listed->out);
  for (std::string_view line : text::lines(names)) {
    const std::string backup = text::trimmed(line);
    const auto parsed = parse_backup_name(backup);
    // A recorded sandbox of that name is no backup; a backup of a sandbox this
    // user's state does not know is another's (a shared engine).
    if (!parsed || recorded.count(backup) || !recorded.count(parsed->owner)) continue;
    if (is_inflight(backup) || is_inflight(parsed->owner)) continue;
    auto lock = RebuildLock::try_acquire(parsed->owner);
    if (!lock.ok()) {
      recovery_diagnostic(parsed->owner, lock.error());
      continue;
    }
    if (!*lock) continue;  // its rebuild is running, here or in another process
    recover_one(app, *parsed, backup);
    handled = true;
  }
  if (handled) prune_heal_snapshots();
  return {};
}

void mend_interrupted_rebuilds(const base::AppHandle& app) {
  // A state file that cannot be read, or an engine that is down, fails the
  // passes too, and they report it: nothing to add here.
  if (!state::load_from(state::state_path(app)).ok()) return;
  if (!probe::daemon_running()) return;
  if (auto r = recover_interrupted_rebuilds(app); !r.ok()) recovery_diagnostic("*", r.error());
}

namespace startup_recovery {

void arm() {
  std::lock_guard<std::mutex> lock(recovery_mu);
  recovery_gate_closed = true;
}

void open() {
  {
    std::lock_guard<std::mutex> lock(recovery_mu);
    recovery_gate_closed = false;
  }
  recovery_cv.notify_all();
}

void run(const base::AppHandle& app) {
  struct OpenAtEnd {
    ~OpenAtEnd() { open(); }
  } opens;
  try {
    // An installation, removal or rename first: the rebuild recovery looks
    // at the sandboxes the state file records.
    mend_interrupted_operations(app);
    mend_interrupted_rebuilds(app);
  } catch (const std::exception& e) {
    recovery_diagnostic("*", e.what());
  } catch (...) {
    recovery_diagnostic("*", "the recovery failed");
  }
}

void wait() {
  std::unique_lock<std::mutex> lock(recovery_mu);
  recovery_cv.wait(lock, [] { return !recovery_gate_closed; });
}

}  // namespace startup_recovery

}  // namespace docker::container
