#include "docker/recreate.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "base/app_handle.h"
#include "base/json.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/sandbox_user.h"
#include "platform/process.h"

namespace docker::container {

namespace {

// Runs the engine with `args`, both streams captured; the start error otherwise.
base::Result<platform::Output> run_captured(const std::vector<std::string>& args) {
  platform::Command cmd = cli::runtime_cmd(query_runtime());
  for (const auto& a : args) cmd.arg(a);
  return platform::runner().run(cmd);
}

// The container's element, or an error when it is missing or cannot be read:
// a rebuild must know its volumes, folders and port before changing anything.
base::Result<nlohmann::json> existing_element(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return base::err("docker inspect " + name + " failed: no such container");
  return std::move(**element);
}

bool element_running(const nlohmann::json& element) {
  auto st = element.find("State");
  if (st == element.end() || !st->is_object()) return false;
  auto status = st->find("Status");
  return status != st->end() && status->is_string() && status->get<std::string>() == "running";
}

// The key of a name's rebuild lock: the stem of its snapshot tags, which a
// snapshot's reference gives back, and a safe file name.
std::string lock_key(std::string_view name) {
  std::string tag = heal_snapshot_tag(name, 0);
  return tag.substr(0, tag.size() - 2);  // without "-0"
}

// One rebuild per sandbox name at a time: two at once would share the backup
// name and snapshot tag of the same second, and each would undo the other.
// rebuild_locks_mu guards the map; the per-key mutexes are never destroyed.
// `held_depth` counts, per thread, how often each key is held.
std::mutex rebuild_locks_mu;
std::map<std::string, std::unique_ptr<std::recursive_mutex>>& rebuild_locks() {
  static std::map<std::string, std::unique_ptr<std::recursive_mutex>> locks;
  return locks;
}
std::recursive_mutex& rebuild_mutex_for(const std::string& key) {
  std::lock_guard<std::mutex> lock(rebuild_locks_mu);
  auto& slot = rebuild_locks()[key];
  if (!slot) slot = std::make_unique<std::recursive_mutex>();
  return *slot;
}
thread_local std::map<std::string, int> held_depth;

// The folder of the lock files, shared by every process of this user that
// drives the engines (the application, and tests beside it):
// "us.halvorix.tarnow-<uid>" in the temporary folder, mode 700 and ours, or
// nothing (then only this process's locks hold). Looked up at each use, as
// the temporary folder follows the environment (TMPDIR).
std::optional<std::string> lock_folder() {
  std::error_code ec;
  const std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::nullopt;
  const std::filesystem::path dir = tmp / (std::string(base::kAppIdentifier) + "-" + std::to_string(::geteuid()));
  ::mkdir(dir.c_str(), 0700);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return std::nullopt;
  return dir.string();
}

int open_lock_file(const std::string& key) {
  const auto dir = lock_folder();
  if (!dir) return -1;
  const std::string path = *dir + "/rebuild-" + key + ".lock";
  return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// Snapshots of rebuilds still running in this process: another rebuild's
// pruning must not remove one between its commit and the create that uses it.
// pending_snapshots_mu guards the set.
std::mutex pending_snapshots_mu;
std::set<std::string>& pending_snapshots() {
  static std::set<std::string> refs;
  return refs;
}

class PendingSnapshot {
 public:
  explicit PendingSnapshot(std::string ref) : ref_(std::move(ref)) {
    std::lock_guard<std::mutex> lock(pending_snapshots_mu);
    pending_snapshots().insert(ref_);
  }
  ~PendingSnapshot() {
    std::lock_guard<std::mutex> lock(pending_snapshots_mu);
    pending_snapshots().erase(ref_);
  }
  PendingSnapshot(const PendingSnapshot&) = delete;
  PendingSnapshot& operator=(const PendingSnapshot&) = delete;

 private:
  std::string ref_;
};

// Podman lists local images with a "localhost/" prefix.
bool is_pending(const std::string& ref) {
  std::lock_guard<std::mutex> lock(pending_snapshots_mu);
  const std::string local = "localhost/";
  if (pending_snapshots().count(ref)) return true;
  return ref.rfind(local, 0) == 0 && pending_snapshots().count(ref.substr(local.size()));
}

bool is_tag_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

// Starts the new container on the port its backup held a moment ago. Docker
// answers `stop` once the container has ended but frees its published port a
// little later, so a start refused for a taken port is tried again for a while.
base::Status start_after_stop(const std::string& name) {
  base::Status started;
  for (int attempt = 0; attempt < START_ATTEMPTS; ++attempt) {
    if (attempt) std::this_thread::sleep_for(START_RETRY_PAUSE);
    started = docker_run({"start", name});
    if (started.ok() || !is_port_conflict(started.error())) return started;
  }
  return started;
}

}  // namespace

RebuildLock::RebuildLock(const std::string& name) : RebuildLock(name, true) {}

RebuildLock::RebuildLock(const std::string& name, bool wait) : key_(lock_key(name)) {
  std::recursive_mutex& mu = rebuild_mutex_for(key_);
  if (wait) {
    mu.lock();
  } else if (!mu.try_lock()) {
    return;
  }
  int& depth = held_depth[key_];
  if (depth == 0) {
    // The outermost hold in this thread also holds the file lock.
    fd_ = open_lock_file(key_);
    if (fd_ >= 0) {
      int rc;
      do rc = ::flock(fd_, wait ? LOCK_EX : LOCK_EX | LOCK_NB);
      while (rc != 0 && errno == EINTR);
      if (rc != 0) {
        const int why = errno;
        ::close(fd_);
        fd_ = -1;
        // Busy: another process rebuilds. Any other failure: this process's lock alone.
        if (why == EWOULDBLOCK) {
          mu.unlock();
          return;
        }
      }
    }
  }
  ++depth;
  held_ = true;
}

RebuildLock::~RebuildLock() {
  if (!held_) return;
  int& depth = held_depth[key_];
  if (--depth == 0 && fd_ >= 0) ::close(fd_);  // closing releases the file lock
  rebuild_mutex_for(key_).unlock();
}

std::unique_ptr<RebuildLock> RebuildLock::try_acquire(const std::string& name) {
  std::unique_ptr<RebuildLock> lock(new RebuildLock(name, false));
  if (!lock->held_) return nullptr;
  return lock;
}

std::optional<std::string> backup_owner(std::string_view name) {
  const std::string_view marker = "-preheal-";
  const size_t at = name.rfind(marker);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  const std::string_view digits = name.substr(at + marker.size());
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
  return std::string(name.substr(0, at));
}

SandboxVolumes default_volumes(const std::string& name) {
  return SandboxVolumes{home_volume_name(name), sshkeys_volume_name(name)};
}

SandboxVolumes volumes_from_inspect(const nlohmann::json& element, const std::string& name) {
  SandboxVolumes v = default_volumes(name);
  if (!element.is_object()) return v;
  auto mounts = element.find("Mounts");
  if (mounts == element.end() || !mounts->is_array()) return v;
  bool have_home = false, have_keys = false;
  for (const auto& m : *mounts) {
    if (!m.is_object()) continue;
    auto type = m.find("Type"), vol = m.find("Name"), dest = m.find("Destination");
    if (type == m.end() || vol == m.end() || dest == m.end()) continue;
    if (!type->is_string() || !vol->is_string() || !dest->is_string()) continue;
    if (type->get<std::string>() != "volume" || vol->get<std::string>().empty()) continue;
    const std::string d = dest->get<std::string>();
    if (d == HOME_MOUNT_POINT && !have_home) {
      v.home = vol->get<std::string>();
      have_home = true;
    } else if (d == HOST_KEYS_MOUNT_POINT && !have_keys) {
      v.host_keys = vol->get<std::string>();
      have_keys = true;
    }
  }
  return v;
}

base::Result<SandboxVolumes> volumes_of(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return default_volumes(name);
  return volumes_from_inspect(**element, name);
}

std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                     const SandboxVolumes& volumes) {
  std::vector<std::string> args = {
      "create",
      "--name", name,
      "--hostname", name,
      "--label", SANDBOX_LABEL,
      "--restart", RESTART_POLICY,
      "-p", "127.0.0.1:" + std::to_string(port) + ":22/tcp",
      "-v", volumes.home + ":" + HOME_MOUNT_POINT,
      "-v", volumes.host_keys + ":" + HOST_KEYS_MOUNT_POINT,
  };
  for (const auto& m : mounts) {
    std::string host = m.host_path;
    for (char& c : host)
      if (c == '\\') c = '/';
    args.push_back("-v");
    args.push_back(host + ":" + m.vm_path);
  }
  for (auto& a : sandbox_user_args(sandbox_user_ids())) args.push_back(std::move(a));
  args.push_back(image);
  return args;
}

std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port) {
  return create_args(name, image, mounts, port, default_volumes(name));
}

base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port) {
  return docker_run(create_args(name, image, mounts, port));
}

base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                const SandboxVolumes& volumes) {
  return docker_run(create_args(name, image, mounts, port, volumes));
}

std::string heal_snapshot_tag(std::string_view name, uint64_t seconds) {
  // One "-" per Unicode scalar value that is not a tag character: continuation
  // bytes of a multi-byte sequence add nothing.
  const std::string valid = text::decode_lossy(name);
  std::string tag;
  for (unsigned char c : valid) {
    if (c < 0x80) {
      tag.push_back(is_tag_char(c) ? static_cast<char>(c) : '-');
    } else if ((c & 0xC0) != 0x80) {
      tag.push_back('-');
    }
  }
  size_t start = tag.find_first_not_of(".-");
  tag = start == std::string::npos ? std::string() : tag.substr(start);
  if (tag.empty()) tag = "snap";
  if (tag.size() > 96) tag.resize(96);
  return tag + "-" + std::to_string(seconds);
}

uint64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

base::Status recreate_preserving(const std::string& name, uint16_t port,
                                 const std::vector<state::SharedFolder>& mounts) {
  RebuildLock one_at_a_time(name);

  const uint64_t ts = epoch_seconds(std::chrono::system_clock::now());
  const std::string snapshot = std::string(HEAL_REPOSITORY) + ":" + heal_snapshot_tag(name, ts);
  const std::string backup = name + "-preheal-" + std::to_string(ts);
  InflightGuard guard = mark_inflight({name, backup});
  PendingSnapshot pending(snapshot);

  auto element = existing_element(name);
  if (!element.ok()) return element.take_error();
  const bool was_running = element_running(*element);
  // A renamed sandbox still mounts the volumes it was created with; the new
  // container must mount the same ones, not those of its present name.
  const SandboxVolumes volumes = volumes_from_inspect(*element, name);

  if (auto r = docker_run({"commit", name, snapshot}); !r.ok()) return r;
  if (auto r = docker_run({"rename", name, backup}); !r.ok()) {
    remove_image(snapshot);
    return r;
  }

  auto roll_back = [&](base::Status failure) -> base::Status {
    (void)docker_run({"rm", "-f", name});
    (void)docker_run({"rename", backup, name});
    if (was_running) (void)docker_run({"start", name});
    remove_image(snapshot);
    return failure;
  };

  if (auto r = create_with_mounts(name, snapshot, mounts, port, volumes); !r.ok()) return roll_back(r);
  (void)docker_run({"stop", backup});
  if (auto r = start_after_stop(name); !r.ok()) return roll_back(r);
  (void)docker_run({"rm", "-f", backup});
  prune_heal_snapshots();
  return {};
}

base::Status recreate_with_mounts(const std::string& name, const std::vector<state::SharedFolder>& mounts) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  const std::optional<uint16_t> published = host_port_for(name);
  std::optional<uint16_t> configured;
  if (*element) configured = configured_host_port(**element);
  const std::optional<uint16_t> port = published ? published : configured;
  if (!port) return base::err(NO_SSH_PORT_MESSAGE);
  return recreate_preserving(name, *port, mounts);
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

std::string snapshot_lock_key(std::string_view ref) {
  std::string_view tag = ref.substr(ref.rfind(':') + 1);
  const size_t dash = tag.rfind('-');
  if (dash != std::string_view::npos && dash + 1 < tag.size() &&
      tag.substr(dash + 1).find_first_not_of("0123456789") == std::string_view::npos)
    tag = tag.substr(0, dash);
  return std::string(tag);
}

void prune_heal_snapshots() {
  auto out = run_captured({"images", HEAL_REPOSITORY, "--format", "{{.Repository}}:{{.Tag}}"});
  if (!out.ok() || !out->success()) return;
  for (const auto& ref : prunable_snapshots(out->out)) {
    if (is_pending(ref)) continue;
    // A rebuild of another process between its commit and its create holds
    // the lock of its name, and its snapshot is not in use yet: leave it.
    const std::string key = snapshot_lock_key(ref);
    auto it = held_depth.find(key);
    if (it != held_depth.end() && it->second > 0) {
      remove_image(ref);
      continue;
    }
    auto lock = RebuildLock::try_acquire(key);
    if (lock) remove_image(ref);
  }
}

}  // namespace docker::container

namespace docker::container {

namespace {

void recovery_diagnostic(const std::string& name, const std::string& message) {
  std::string line = "[rebuild-recovery] " + name + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// One backup whose rebuild ended halfway; its owner's lock is held.
void recover_one(const std::string& owner, const std::string& backup) {
  InflightGuard hidden = mark_inflight({owner, backup});
  auto left = inspect_element(backup);
  if (!left.ok()) return recovery_diagnostic(owner, left.error());
  if (!*left) return;  // gone meanwhile
  auto current = inspect_element(owner);
  if (!current.ok()) return recovery_diagnostic(owner, current.error());

  if (!*current) {
    // Cut short before the new container existed: the backup is the sandbox.
    if (auto r = docker_run({"rename", backup, owner}); !r.ok()) return recovery_diagnostic(owner, r.error());
    if (auto r = docker_run({"start", owner}); !r.ok()) recovery_diagnostic(owner, r.error());
    return;
  }
  // The new container exists: go on from the start step.
  (void)docker_run({"stop", backup});
  if (auto r = start_after_stop(owner); !r.ok()) {
    recovery_diagnostic(owner, r.error());
    (void)docker_run({"rm", "-f", owner});
    if (auto back = docker_run({"rename", backup, owner}); !back.ok()) return recovery_diagnostic(owner, back.error());
    if (auto started = docker_run({"start", owner}); !started.ok()) recovery_diagnostic(owner, started.error());
    return;
  }
  // Without -v: the volumes are the sandbox's own.
  (void)docker_run({"rm", "-f", backup});
}

std::mutex recovery_mu;  // guards the three below
std::condition_variable recovery_cv;
bool recovery_gate_closed = false;
bool recovery_pending = false;  // the engine was down when it was due

}  // namespace

base::Status recover_interrupted_rebuilds() {
  auto listed = run_captured({"ps", "-a", "--filter", std::string("label=") + SANDBOX_LABEL, "--format", "{{.Names}}"});
  if (!listed.ok()) return listed.take_error();
  if (!listed->success())
    return base::err("docker ps failed: " + text::decode_trimmed(listed->err));
  bool handled = false;
  const std::string names = text::decode_lossy(listed->out);
  for (std::string_view line : text::lines(names)) {
    const std::string backup = text::trimmed(line);
    const auto owner = backup_owner(backup);
    if (!owner || is_inflight(backup)) continue;
    auto lock = RebuildLock::try_acquire(*owner);
    if (!lock) continue;  // its rebuild is running, here or in another process
    recover_one(*owner, backup);
    handled = true;
  }
  if (handled) prune_heal_snapshots();
  return {};
}

namespace startup_recovery {

void arm() {
  std::lock_guard<std::mutex> lock(recovery_mu);
  recovery_gate_closed = true;
}

void run() {
  const bool up = probe::daemon_running();
  if (up) {
    if (auto r = recover_interrupted_rebuilds(); !r.ok()) recovery_diagnostic("*", r.error());
  }
  std::lock_guard<std::mutex> lock(recovery_mu);
  recovery_pending = !up;
  recovery_gate_closed = false;
  recovery_cv.notify_all();
}

void run_if_pending() {
  {
    std::lock_guard<std::mutex> lock(recovery_mu);
    if (!recovery_pending) return;
  }
  if (!probe::daemon_running()) return;
  if (auto r = recover_interrupted_rebuilds(); !r.ok()) return recovery_diagnostic("*", r.error());
  std::lock_guard<std::mutex> lock(recovery_mu);
  recovery_pending = false;
}

void wait() {
  std::unique_lock<std::mutex> lock(recovery_mu);
  recovery_cv.wait(lock, [] { return !recovery_gate_closed; });
}

}  // namespace startup_recovery

}  // namespace docker::container
