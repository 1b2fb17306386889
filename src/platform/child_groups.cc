#include "platform/child_groups.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/random.h>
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
#include <set>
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

// The most of a record file that is read: far more slots than children run at once.
constexpr size_t kMaxRunFile = 1u << 20;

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
  size_t run = 0;  // index into the ended runs
  pid_t pgid = 0;
  unsigned long long start = 0;  // of its leader
  pid_t session = 0;
  bool signalled = false;
};

constexpr size_t kTokenBytes = 16;

bool token_form(std::string_view s) {
  return s.size() == 2 * kTokenBytes && s.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// The token of a record file's first slot, as record_in wrote it; nothing
// for a file without one (cut short, or written by an earlier version).
std::optional<std::string> parse_token(std::string_view text) {
  if (text.size() < kSlotSize) return std::nullopt;
  const std::string_view slot = text.substr(0, kSlotSize);
  const size_t nl = slot.find('\n');
  if (nl == std::string_view::npos || slot.substr(nl + 1).find_first_not_of('\0') != std::string_view::npos)
    return std::nullopt;
  constexpr std::string_view kKey = "token ";
  const std::string_view line = slot.substr(0, nl);
  if (line.substr(0, kKey.size()) != kKey || !token_form(line.substr(kKey.size()))) return std::nullopt;
  return std::string(line.substr(kKey.size()));
}

std::string token_entry(const std::string& token) { return std::string(kTokenVariable) + "=" + token; }

// A new run's token: 128 random bits in hexadecimal.
base::Result<std::string> new_token() {
  unsigned char bytes[kTokenBytes];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return base::err("cannot draw this run's token: " + base::os_error(errno));
    got += static_cast<size_t>(n);
  }
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The most of a process's environment that is read: more than a process
// is given at its exec under the usual limits.
constexpr size_t kMaxEnviron = 8u << 20;

// Whether the environment of the process `pid` holds the entry `entry`
// exactly, NUL to NUL. An environment that cannot be read (gone, another
// user's, a process that may not be inspected) holds nothing.
bool environ_holds(int proc_fd, pid_t pid, std::string_view entry) {
  const std::string path = std::to_string(pid) + "/environ";
  int fd = ::openat(proc_fd, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  char buf[65536];
  size_t total = 0, at = 0;  // at: how much of `entry` the current entry has matched
  bool matching = true, found = false;
  while (!found && total < kMaxEnviron) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxEnviron - total));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    for (ssize_t i = 0; i < n && !found; ++i) {
      const char c = buf[i];
      if (c == '\0') {
        found = matching && at == entry.size();
        at = 0;
        matching = true;
      } else if (matching && at < entry.size() && entry[at] == c) {
        ++at;
      } else {
        matching = false;
      }
    }
  }
  ::close(fd);
  return found || (matching && at == entry.size() && total > 0 && total < kMaxEnviron);
}

// "<pid> (<command name>)" for the lines about processes left running.
std::string describe(int proc_fd, pid_t pid) {
  std::string out = std::to_string(pid);
  const std::string path = out + "/comm";
  if (auto comm = read_small(proc_fd, path.c_str(), 64)) {
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    for (char& c : *comm)
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    out += " (" + *comm + ")";
  }
  return out;
}

struct Line {
  pid_t pgid;
  unsigned long long start;
  pid_t session;
};

// The lines of a record file's used slots, as the children wrote them:
// "<pid> <start> <session>\n", NUL-padded, after the token's slot. A slot
// cut short proves nothing.
std::vector<Line> parse_slots(std::string_view text) {
  std::vector<Line> out;
  for (size_t at = kSlotSize; at + kSlotSize <= text.size(); at += kSlotSize) {
    std::string_view slot = text.substr(at, kSlotSize);
    const size_t nl = slot.find('\n');
    if (slot[0] == '\0' || nl == std::string_view::npos) continue;
    if (slot.substr(nl + 1).find_first_not_of('\0') != std::string_view::npos) continue;
    const auto w = words(slot.substr(0, nl));
    if (w.size() != 3) continue;
    auto pgid = number<pid_t>(w[0]);
    auto start = number<unsigned long long>(w[1]);
    auto session = number<pid_t>(w[2]);
    if (!pgid || *pgid <= 0 || !start || !session) continue;
    out.push_back({*pgid, *start, *session});
  }
  return out;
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

// SIGKILL to `pid` when it is still the process described by `facts` and
// its environment holds `entry`: a pidfd pins the process, which is then
// read again, so that a pid taken by a new process meanwhile is never
// signalled. Whether it was signalled.
// An empty `entry`: the process was proven before (one that is dying may no
// longer show its environment).
bool kill_if_proven(int proc_fd, pid_t pid, const ProcessFacts& facts, std::string_view entry) {
  auto proven = [&] {
    auto now = facts_at(proc_fd, pid);
    return now && now->pgid == facts.pgid && now->start == facts.start &&
           (entry.empty() || environ_holds(proc_fd, pid, entry));
  };
#if defined(SYS_pidfd_open) && defined(SYS_pidfd_send_signal)
  const long pidfd = ::syscall(SYS_pidfd_open, pid, 0);
  if (pidfd >= 0) {
    bool sent = proven() && ::syscall(SYS_pidfd_send_signal, static_cast<int>(pidfd), SIGKILL, nullptr, 0) == 0;
    ::close(static_cast<int>(pidfd));
    return sent;
  }
  if (errno != ENOSYS) return false;  // gone already
#endif
  return proven() && ::kill(pid, SIGKILL) == 0;
}

std::atomic<RunFile*> current_file{nullptr};

}  // namespace

// One run's record file, open for the life of the process, and which of its
// slots children hold.
struct RunFile {
  RunFile(std::string p, int f, const std::string& token) : path(std::move(p)), fd(f), entry(token_entry(token)) {}
  const std::string path;
  const int fd;
  const std::string entry;  // "TARNOW_RUN_TOKEN=<token>"
  std::mutex mu;  // guards used
  std::vector<bool> used;
};

namespace {

// The run file of `path`, opened once: never freed, since a run on another
// thread may hold one of its slots.
base::Result<RunFile*> run_file(const std::string& path) {
  static std::mutex files_mu;  // guards files
  static std::deque<RunFile> files;
  std::lock_guard<std::mutex> lock(files_mu);
  for (auto& f : files)
    if (f.path == path) return &f;
  auto token = new_token();
  if (!token.ok()) return token.take_error();
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::err(path + ": " + base::os_error(errno));
  const std::string first = token_slot(*token);
  ssize_t n;
  while ((n = ::pwrite(fd, first.data(), first.size(), 0)) < 0 && errno == EINTR) {
  }
  if (n != static_cast<ssize_t>(first.size())) {
    const std::string error = path + ": " + base::os_error(n < 0 ? errno : EIO);
    ::close(fd);
    return base::err(error);
  }
  return &files.emplace_back(path, fd, *token);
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

std::string token_slot(const std::string& token) {
  std::string slot = "token " + token + "\n";
  slot.resize(kSlotSize, '\0');
  return slot;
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
  std::vector<std::optional<std::string>> entries;  // each ended run's token entry, if it has one
  for (const auto& run : entries_of(dir)) {
    std::error_code ec;
    auto name = parse_run_name(run.path().filename().string());
    if (!name || !run.is_regular_file(ec) || run.is_symlink(ec)) continue;
    if (name->boot == boot) {
      auto recorder = facts_at(proc_fd, name->pid);
      if (recorder && recorder->start == name->start && !ended(*recorder)) continue;  // still going
    }
    // Another boot's processes are all gone.
    auto text = name->boot == boot ? read_small(AT_FDCWD, run.path().c_str(), kMaxRunFile) : std::nullopt;
    ended_runs.push_back(run.path());
    auto token = text ? parse_token(*text) : std::nullopt;
    entries.push_back(token ? std::optional<std::string>(token_entry(*token)) : std::nullopt);
    if (text)
      for (const auto& line : parse_slots(*text))
        pending.push_back({ended_runs.size() - 1, line.pgid, line.start, line.session});
  }
  std::vector<bool> run_done(ended_runs.size(), true);

  const auto deadline = Clock::now() + bound;
  auto pause = std::chrono::milliseconds(2);
  std::map<pid_t, ProcessFacts> by_pid;
  std::set<pid_t> told;  // the processes a line of `left` names
  std::set<std::pair<pid_t, unsigned long long>> killed;  // pid and start of each process signalled
  auto leave = [&](pid_t pid, pid_t pgid, const char* why) {
    if (told.insert(pid).second)
      out.left.push_back("left process " + describe(proc_fd, pid) + " of group " + std::to_string(pgid) +
                         " running: " + why);
  };
  while (!pending.empty()) {
    const auto groups = own_processes_by_group(proc_fd, by_pid);
    for (auto it = pending.begin(); it != pending.end();) {
      const auto g = groups.find(it->pgid);
      // While anything of a group lives, its id names no new process; a
      // process under that id that is not the recorded leader, or a group of
      // another session, means the group ended and the id went to another.
      auto leader = by_pid.find(it->pgid);
      const bool reused = (leader != by_pid.end() && leader->second.start != it->start) ||
                          (leader != by_pid.end() && leader->second.session != it->session);
      const std::optional<std::string>& entry = entries[it->run];
      bool signalled = false;
      if (g != groups.end()) {
        for (const auto& p : g->second) {
          if (p.pid == ::getpid()) continue;
          const std::pair<pid_t, unsigned long long> id{p.pid, p.facts.start};
          if (killed.count(id)) {
            signalled = kill_if_proven(proc_fd, p.pid, p.facts, "") || signalled;
          } else if (reused || p.facts.session != it->session || p.facts.start < it->start) {
            leave(p.pid, it->pgid, "its group is not the one the ended run recorded");
          } else if (!entry) {
            leave(p.pid, it->pgid, "the ended run's record holds no token to prove it that run's");
          } else if (kill_if_proven(proc_fd, p.pid, p.facts, *entry)) {
            killed.insert(id);
            signalled = true;
          } else {
            leave(p.pid, it->pgid, "it does not carry the ended run's token");
          }
        }
      }
      if (!signalled) {
        if (it->signalled) ++out.ended;
        it = pending.erase(it);
        continue;
      }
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
  // A run with a group that did not end in time is looked at again next start.
  for (const auto& r : pending) run_done[r.run] = false;
  for (size_t i = 0; i < ended_runs.size(); ++i)
    if (run_done[i]) (void)::unlink(ended_runs[i].c_str());
  return out;
}

base::Status record_in(const fs::path& app_dir) {
  auto folder = children_folder(app_dir, true);
  if (!folder.ok()) return folder.take_error();
  const std::string& boot = boot_id();
  auto self = facts_of(::getpid());
  if (boot.empty() || !self) return base::err("cannot read this boot's id or this process's start time");
  auto file = run_file((**folder / run_name(boot, ::getpid(), self->start)).string());
  if (!file.ok()) return file.take_error();
  current_file.store(*file, std::memory_order_release);
  return {};
}

void stop_recording() { current_file.store(nullptr, std::memory_order_release); }

const std::string* recording_file() {
  RunFile* f = current_file.load(std::memory_order_acquire);
  return f ? &f->path : nullptr;
}

std::optional<Slot> take_slot() {
  RunFile* f = current_file.load(std::memory_order_acquire);
  if (!f) return std::nullopt;
  std::lock_guard<std::mutex> lock(f->mu);
  size_t i = 0;
  while (i < f->used.size() && f->used[i]) ++i;
  // After the token's slot; a bound nobody reaches: the child goes unrecorded.
  if ((i + 2) * kSlotSize > kMaxRunFile) return std::nullopt;
  if (i == f->used.size()) f->used.push_back(true);
  f->used[i] = true;
  return Slot{f->fd, static_cast<off_t>((i + 1) * kSlotSize), f, i, f->entry.c_str()};
}

void give_back(const Slot& slot) {
  static const char zeros[kSlotSize] = {};
  while (::pwrite(slot.fd, zeros, kSlotSize, slot.offset) < 0 && errno == EINTR) {
  }
  std::lock_guard<std::mutex> lock(slot.file->mu);
  slot.file->used[slot.index] = false;
}

}  // namespace platform::child_groups
