#include "docker/rebuild_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/app_handle.h"
#include "base/files.h"
#include "docker/names.h"

namespace docker::container {

namespace {

using Clock = std::chrono::steady_clock;

// One hold per key for the threads of this process; the file lock stands
// between processes. A key's hold is an owner thread and a depth under a plain
// mutex, waited for by polling like the file lock: a timed mutex is taken
// through pthread_mutex_clocklock, which ThreadSanitizer does not see, and its
// every release then reads as the unlock of a mutex nobody held. `locks_mu`
// guards the map; the holds are never destroyed. `held_depth` counts, per
// thread, how often each key is held: the outermost hold alone owns the lock file.
struct KeyHold {
  std::mutex mu;  // guards owner, depth and waiting
  std::thread::id owner;
  int depth = 0;
  int waiting = 0;  // threads in take_until that found it held

  bool try_take() {
    std::lock_guard<std::mutex> lock(mu);
    if (depth > 0 && owner != std::this_thread::get_id()) return false;
    owner = std::this_thread::get_id();
    ++depth;
    return true;
  }
  bool take_until(Clock::time_point deadline) {
    if (try_take()) return true;
    count_waiting(+1);
    auto pause = std::chrono::milliseconds(2);
    bool taken = false;
    while (!(taken = try_take())) {
      const auto now = Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    count_waiting(-1);
    return taken;
  }
  void count_waiting(int change) {
    std::lock_guard<std::mutex> lock(mu);
    waiting += change;
  }
  int waiters() {
    std::lock_guard<std::mutex> lock(mu);
    return waiting;
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    if (--depth == 0) owner = std::thread::id();
  }
};
std::mutex locks_mu;
KeyHold& hold_for(const std::string& key) {
  static std::map<std::string, std::unique_ptr<KeyHold>> holds;
  std::lock_guard<std::mutex> lock(locks_mu);
  auto& slot = holds[key];
  if (!slot) slot = std::make_unique<KeyHold>();
  return *slot;
}
thread_local std::map<std::string, int> held_depth;

std::string filled(std::string format, const std::string& first, const std::string& second = "") {
  format.replace(format.find("{}"), 2, first);
  if (auto at = format.find("{}"); at != std::string::npos) format.replace(at, 2, second);
  return format;
}

base::Error busy(const std::string& name, std::chrono::milliseconds limit) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
  return base::err(filled(LOCK_BUSY_MESSAGE, name, std::to_string(seconds)));
}

base::Error unusable(const std::string& name, const std::string& why) {
  return base::err(filled(LOCK_UNUSABLE_MESSAGE, name, why));
}

}  // namespace

std::string lock_key(std::string_view name) {
  std::string tag = heal_snapshot_tag(name, 0);
  return tag.substr(0, tag.size() - 2);  // without "-0"
}

base::Result<std::string> lock_folder() { return private_data_folder("locks"); }

base::Result<std::string> private_data_folder(const char* name) {
  auto data = base::user_data_dir();
  if (!data) return base::err("no application-data folder (HOME is not set)");
  const std::filesystem::path app_dir = *data / base::kAppIdentifier;
  const std::filesystem::path dir = app_dir / name;
  // A lock in a folder that another user owns or can write holds nobody off.
  if (auto made = base::make_private_dir(app_dir); !made.ok()) return base::err(app_dir.string() + ": " + made.error());
  if (auto own = base::check_own_folder(app_dir); !own.ok()) return own.take_error();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return base::err(dir.string() + ": " + base::os_error(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::err(dir.string() + ": " + base::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return base::err(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::err(dir.string() + ": " + base::os_error(errno));
  return dir.string();
}

base::Result<std::unique_ptr<RebuildLock>> RebuildLock::take(const std::string& name, bool wait,
                                                             std::chrono::milliseconds limit) {
  const std::string key = lock_key(name);
  const Clock::time_point deadline = Clock::now() + limit;
  KeyHold& mu = hold_for(key);
  if (wait ? !mu.take_until(deadline) : !mu.try_take()) {
    if (wait) return busy(name, limit);
    return std::unique_ptr<RebuildLock>();
  }
  int fd = -1;
  if (held_depth[key] == 0) {
    // Not held by this thread yet: the lock file decides between processes.
    auto give_up = [&](std::optional<base::Error> e) -> base::Result<std::unique_ptr<RebuildLock>> {
      if (fd >= 0) ::close(fd);
      mu.release();
      if (e) return std::move(*e);
      return std::unique_ptr<RebuildLock>();
    };
    auto folder = lock_folder();
    if (!folder.ok()) return give_up(unusable(name, folder.error()));
    // Opened for writing: a lock on a file opened read-only fails on NFS.
    const std::string path = *folder + "/rebuild-" + key + ".lock";
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return give_up(unusable(name, path + ": " + base::os_error(errno)));
    auto pause = std::chrono::milliseconds(20);
    while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int why = errno;
      if (why == EINTR) continue;
      if (why != EWOULDBLOCK) return give_up(unusable(name, path + ": " + base::os_error(why)));
      if (!wait) return give_up(std::nullopt);
      const auto now = Clock::now();
      if (now >= deadline) return give_up(busy(name, limit));
      std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
      pause = std::min(pause * 2, std::chrono::milliseconds(500));
    }
  }
  ++held_depth[key];
  std::unique_ptr<RebuildLock> lock(new RebuildLock(key));
  lock->fd_ = fd;
  return lock;
}

RebuildLock::~RebuildLock() {
  int& depth = held_depth[key_];
  if (--depth == 0) held_depth.erase(key_);
  if (fd_ >= 0) ::close(fd_);  // closing releases the file lock
  hold_for(key_).release();
}

base::Result<std::unique_ptr<RebuildLock>> RebuildLock::acquire(const std::string& name,
                                                                std::chrono::milliseconds limit) {
  return take(name, true, limit);
}

base::Result<std::unique_ptr<RebuildLock>> RebuildLock::try_acquire(const std::string& name) {
  return take(name, false, std::chrono::milliseconds(0));
}

int RebuildLock::waiters(const std::string& name) { return hold_for(lock_key(name)).waiters(); }

bool RebuildLock::held_here(const std::string& key) {
  auto it = held_depth.find(key);
  return it != held_depth.end() && it->second > 0;
}

base::Result<RebuildLocks> acquire_all(std::vector<std::string> names, std::chrono::milliseconds limit) {
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
    return lock_key(a) < lock_key(b);
  });
  RebuildLocks held;
  for (const auto& name : names) {
    auto lock = RebuildLock::acquire(name, limit);
    if (!lock.ok()) return lock.take_error();
    held.push_back(std::move(*lock));
  }
  return held;
}

}  // namespace docker::container
