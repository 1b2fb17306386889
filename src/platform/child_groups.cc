#include "platform/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/files.h"

namespace platform::child_groups {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The start of a small file; nothing when it cannot be opened or read.
std::optional<std::string> read_small(int dir_fd, const char* path, size_t max) {
  int fd = ::openat(dir_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::read(fd, out.data() + got, max - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// The entries of a folder; a folder that cannot be read, or stops being
// readable, has no more.
std::vector<fs::directory_entry> entries_of(const fs::path& dir) {
  std::vector<fs::directory_entry> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(*it);
  return out;
}

template <typename T>
std::optional<T> number(std::string_view s) {
  T v{};
  if (s.empty() || s.size() > 20) return std::nullopt;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t at = 0;
  while (at < s.size()) {
    size_t end = s.find_first_of(" \n", at);
    if (end == std::string_view::npos) end = s.size();
    if (end > at) out.push_back(s.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// /proc/<pid>/stat: "pid (comm) state ppid pgrp session ... starttime ...",
// where comm may hold spaces and parentheses: the fields count from the last ")".
std::optional<ProcessFacts> parse_stat(std::string_view text) {
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  const auto f = words(text.substr(close + 1));
  // f[0] is field 3 (state), so field n is f[n - 3].
  if (f.size() < 20 || f[0].size() != 1) return std::nullopt;
  auto pgid = number<pid_t>(f[2]), session = number<pid_t>(f[3]);
  auto start = number<unsigned long long>(f[19]);
  if (!pgid || !session || !start) return std::nullopt;
  return ProcessFacts{*pgid, *session, *start, f[0][0]};
}

std::optional<ProcessFacts> facts_at(int proc_fd, pid_t pid) {
  const std::string path = std::to_string(pid) + "/stat";
  auto text = read_small(proc_fd, path.c_str(), 1024);
  if (!text) return std::nullopt;
  return parse_stat(*text);
}

bool ended(const ProcessFacts& f) { return f.state == 'Z' || f.state == 'X'; }

// "children" under `app_dir`, when app_dir is the user's alone; nothing when
// either is missing and `make` is false.
base::Result<std::optional<fs::path>> children_folder(const fs::path& app_dir, bool make) {
  if (make) {
    if (auto made = base::make_private_dir(app_dir); !made.ok())
      return base::err(app_dir.string() + ": " + made.error());
  }
  // Whoever else could write there could make this user kill any of its processes.
  if (auto own = base::check_own_folder(app_dir); !own.ok()) return own.take_error();
  const fs::path dir = app_dir / kFolder;
  if (make && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::err(dir.string() + ": " + base::os_error(errno));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT && !make) return std::optional<fs::path>();
    return base::err(dir.string() + ": " + base::os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return base::err(dir.string() + " is not a folder");
  if (st.st_uid != ::geteuid()) return base::err(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
    return base::err(dir.string() + ": " + base::os_error(errno));
  return std::optional<fs::path>(dir);
}

struct RunName {
  std::string boot;
  pid_t pid = 0;
  unsigned long long start = 0;
};

bool boot_id_form(std::string_view s) {
  return s.size() == 36 && s.find_first_not_of("0123456789abcdef-") == std::string_view::npos;
}

std::optional<RunName> parse_run_name(std::string_view name) {
  const size_t first = name.find('.');
  const size_t second = first == std::string_view::npos ? first : name.find('.', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  RunName r;
  r.boot = std::string(name.substr(0, first));
  auto pid = number<pid_t>(name.substr(first + 1, second - first - 1));
  auto start = number<unsigned long long>(name.substr(second + 1));
  if (!boot_id_form(r.boot) || !pid || *pid <= 0 || !start) return std::nullopt;
  r.pid = *pid;
  r.start = *start;
  return r;
}

// One recorded group of an ended run.
struct Recorded {
  fs::path file;
  pid_t pgid = 0;
  unsigned long long start = 0;  // of its leader
  pid_t session = 0;
  bool signalled = false;
};

// What the record file holds, as the child wrote it: "<start> <session>\n".
std::optional<std::pair<unsigned long long, pid_t>> parse_record(std::string_view text) {
  const auto w = words(text);
  if (w.size() != 2 || text.empty() || text.back() != '\n') return std::nullopt;
  auto start = number<unsigned long long>(w[0]);
  auto session = number<pid_t>(w[1]);
  if (!start || !session) return std::nullopt;
  return std::make_pair(*start, *session);
}

struct Live {
  pid_t pid;
  ProcessFacts facts;
};

// Every process of this user that has not ended, by process group.
std::map<pid_t, std::vector<Live>> own_processes_by_group(int proc_fd, std::map<pid_t, ProcessFacts>& by_pid) {
  std::map<pid_t, std::vector<Live>> groups;
  by_pid.clear();
  int fd = ::openat(proc_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return groups;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return groups;
  }
  const uid_t me = ::geteuid();
  while (dirent* e = ::readdir(d)) {
    auto pid = number<pid_t>(e->d_name);
    if (!pid) continue;
    auto facts = facts_at(proc_fd, *pid);
    if (!facts) continue;
    by_pid[*pid] = *facts;
    struct stat st;
    // The folder's owner is the process's effective uid (root's for one
    // that is not dumpable, such as a set-user-id program: not ours then).
    if (::fstatat(proc_fd, e->d_name, &st, 0) != 0 || st.st_uid != me || ended(*facts)) continue;
    groups[facts->pgid].push_back({*pid, *facts});
  }
  ::closedir(d);
  return groups;
}

// SIGKILL to `pid` when it is still the process described by `facts`: a
// pidfd pins the process, which is then read again, so that a pid taken by a
// new process meanwhile is never signalled.
void kill_if_same(int proc_fd, pid_t pid, const ProcessFacts& facts) {
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    auto now = facts_at(proc_fd, pid);
    if (now && now->pgid == facts.pgid && now->start == facts.start)
      (void)::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0);
    ::close(static_cast<int>(pidfd));
    return;
  }
  if (errno != ENOSYS) return;  // gone already
#endif
  auto now = facts_at(proc_fd, pid);
  if (now && now->pgid == facts.pgid && now->start == facts.start) ::kill(pid, SIGKILL);
}

std::mutex kept_mu;  // guards the kept folder names
std::atomic<const std::string*> current_folder{nullptr};

const std::string* keep(std::string folder) {
  // Never freed: a run on another thread may be reading one at this moment.
  static std::deque<std::string> kept;
  std::lock_guard<std::mutex> lock(kept_mu);
  kept.push_back(std::move(folder));
  return &kept.back();
}

}  // namespace

std::optional<ProcessFacts> facts_of(pid_t pid) {
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return std::nullopt;
  auto facts = facts_at(proc_fd, pid);
  ::close(proc_fd);
  return facts;
}

const std::string& boot_id() {
  static const std::string id = [] {
    auto text = read_small(AT_FDCWD, "/proc/sys/kernel/random/boot_id", 64);
    std::string s = text ? *text : "";
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return boot_id_form(s) ? s : std::string();
  }();
  return id;
}

std::string run_name(const std::string& boot, pid_t pid, unsigned long long start) {
  return boot + "." + std::to_string(pid) + "." + std::to_string(start);
}

base::Result<Leftovers> end_leftovers(const fs::path& app_dir, std::chrono::milliseconds bound) {
  auto folder = children_folder(app_dir, false);
  if (!folder.ok()) return folder.take_error();
  Leftovers out;
  if (!*folder) return out;
  const fs::path& dir = **folder;
  // Without the boot's id and /proc nothing can be told apart: nothing is touched.
  const std::string& boot = boot_id();
  if (boot.empty()) return base::err("cannot read this boot's id, so no recorded process can be told apart");
  int proc_fd = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (proc_fd < 0) return base::err("/proc: " + base::os_error(errno));

  std::vector<Recorded> pending;
  std::vector<fs::path> ended_runs;
  std::error_code ec;
  for (const auto& run : entries_of(dir)) {
    auto name = parse_run_name(run.path().filename().string());
    if (!name || !run.is_directory(ec) || run.is_symlink(ec)) continue;
    if (name->boot == boot) {
      auto recorder = facts_at(proc_fd, name->pid);
      if (recorder && recorder->start == name->start && !ended(*recorder)) continue;  // still going
    }
    ended_runs.push_back(run.path());
    for (const auto& rec : entries_of(run.path())) {
      auto pgid = number<pid_t>(rec.path().filename().string());
      if (!pgid || *pgid <= 0 || !rec.is_regular_file(ec) || rec.is_symlink(ec)) continue;
      auto text = read_small(AT_FDCWD, rec.path().c_str(), 128);
      auto parsed = text ? parse_record(*text) : std::nullopt;
      // Another boot's processes are all gone; a record cut short proves nothing.
      if (name->boot != boot || !parsed) {
        fs::remove(rec.path(), ec);
        continue;
      }
      pending.push_back({rec.path(), *pgid, parsed->first, parsed->second});
    }
  }

  const auto deadline = Clock::now() + bound;
  auto pause = std::chrono::milliseconds(2);
  std::map<pid_t, ProcessFacts> by_pid;
  while (!pending.empty()) {
    const auto groups = own_processes_by_group(proc_fd, by_pid);
    for (auto it = pending.begin(); it != pending.end();) {
      // While anything of a group lives, its id names no new process; a
      // process under that id that is not the recorded leader means the
      // group ended and the id went to another.
      auto leader = by_pid.find(it->pgid);
      const bool reused = leader != by_pid.end() && leader->second.start != it->start;
      std::vector<Live> members;
      if (!reused) {
        if (auto g = groups.find(it->pgid); g != groups.end())
          for (const auto& p : g->second)
            if (p.facts.session == it->session && p.facts.start >= it->start) members.push_back(p);
      }
      if (members.empty()) {
        if (it->signalled) ++out.ended;
        fs::remove(it->file, ec);
        it = pending.erase(it);
        continue;
      }
      for (const auto& p : members) kill_if_same(proc_fd, p.pid, p.facts);
      it->signalled = true;
      ++it;
    }
    if (pending.empty()) break;
    const auto now = Clock::now();
    if (now >= deadline) break;
    std::this_thread::sleep_for(std::min<Clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  out.still_running = static_cast<int>(pending.size());
  ::close(proc_fd);
  // A run whose records are all gone leaves no folder; one with a record
  // kept (a group that did not end in time) is looked at again next start.
  for (const auto& run : ended_runs) (void)::rmdir(run.c_str());
  return out;
}

base::Status record_in(const fs::path& app_dir) {
  auto folder = children_folder(app_dir, true);
  if (!folder.ok()) return folder.take_error();
  const std::string& boot = boot_id();
  auto self = facts_of(::getpid());
  if (boot.empty() || !self) return base::err("cannot read this boot's id or this process's start time");
  const fs::path run = **folder / run_name(boot, ::getpid(), self->start);
  if (::mkdir(run.c_str(), 0700) != 0 && errno != EEXIST) return base::err(run.string() + ": " + base::os_error(errno));
  current_folder.store(keep(run.string()), std::memory_order_release);
  return {};
}

void stop_recording() { current_folder.store(nullptr, std::memory_order_release); }

const std::string* recording_folder() { return current_folder.load(std::memory_order_acquire); }

}  // namespace platform::child_groups
