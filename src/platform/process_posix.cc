// The real process runner: vfork and exec with an argument vector (never a
// shell), close-on-exec pipes so that runs started at once from other threads
// do not inherit each other's pipe ends, and one poll loop per run that feeds
// standard input and drains both output pipes together.
//
// A child that run() waits for gets the parent-death signal (SIGKILL) before
// its exec, which posix_spawn cannot ask for: it dies when the thread that
// started it ends, and run() holds that thread until the child has ended, so
// nothing it waits for outlives the application; while the runs are
// recorded (child_groups), it also gets this run's token first in its
// environment, which proves what it starts this run's. A failed exec reports
// its errno through a close-on-exec pipe, so "not executable" or "bad
// format" comes back as a start failure, never as exit status 127. Under
// ThreadSanitizer vfork is a fork, which the same code serves.

#include "platform/process.h"

#include "base/files.h"
#include "platform/child_groups.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <thread>

extern char** environ;

// The functions of the child's side of a start, which runs in memory it
// shares with the parent until its exec: no sanitizer's bookkeeping (fake
// stack frames, shadow, race clocks) there.
#define CHILD_SIDE __attribute__((no_sanitize("address", "undefined", "thread")))

namespace platform {
namespace {

std::string os_error_text(int e) { return base::os_error(e); }

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

struct Pipe {
  Fd read;
  Fd write;
};

base::Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::err(os_error_text(errno));
  Pipe p;
  p.read.reset(fds[0]);
  p.write.reset(fds[1]);
  return p;
}

// The child's environment: the inherited one with the command's changes.
// A run token that this process inherited (from a run that started it) is
// not passed on: only the children this run records carry its own.
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (cmd.env.count(name) || name == child_groups::kTokenVariable) continue;
    out.emplace_back(entry);
  }
  for (const auto& [name, value] : cmd.env)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

std::optional<std::string> env_value(const std::vector<std::string>& env, std::string_view name) {
  for (const auto& e : env)
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=')
      return e.substr(name.size() + 1);
  return std::nullopt;
}

// A bare name is looked up along the PATH of the child's environment, the way
// execvp would (an empty entry is the current directory; no PATH at all means
// the system default). A name with a slash is used as it is.
base::Result<std::string> resolve_program(const std::string& program, const std::vector<std::string>& env) {
  if (program.empty()) return base::err(os_error_text(ENOENT));
  if (program.find('/') != std::string::npos) return program;

  std::string path;
  if (auto p = env_value(env, "PATH")) {
    path = *p;
  } else {
    char buf[256];
    size_t n = ::confstr(_CS_PATH, buf, sizeof buf);
    path = (n > 0 && n <= sizeof buf) ? std::string(buf) : std::string("/bin:/usr/bin");
  }

  int failure = ENOENT;
  size_t start = 0;
  while (true) {
    size_t colon = path.find(':', start);
    std::string dir = path.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    struct stat st;
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
      failure = EACCES;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return base::err(os_error_text(failure));
}

// What the child does between vfork and exec, all of it prepared by the
// parent: the child shares the parent's memory until its exec, so it makes
// async-signal-safe calls only, allocates nothing and reads no lock.
struct ChildPlan {
  static constexpr int kNull = -1;     // the stream goes to /dev/null
  static constexpr int kInherit = -2;  // the application's own stream
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  int source[3] = {kNull, kNull, kNull};  // what becomes descriptor 0, 1, 2
  int report = -1;     // close-on-exec pipe: the errno of a start that failed
  pid_t parent = 0;
  bool die_with_parent = false;
  // Where the child records itself: a slot of the run's record file (-1: none).
  int record_fd = -1;
  off_t record_offset = 0;
  sigset_t defaults;  // set back to their default action, even when ignored
};

// The digits at `from` (at most 24, before `end`) copied to `to`; answers
// the end of the copy.
CHILD_SIDE char* copy_digits(char* to, const char* from, const char* end) {
  for (int n = 0; from < end && *from >= '0' && *from <= '9' && n < 24; ++n) *to++ = *from++;
  return to;
}

// The child's record: "<pid> <start time> <session>\n" from its own
// /proc/self/stat, NUL-padded, in its slot. Best effort: a child without a
// record still runs.
CHILD_SIDE void write_record(const ChildPlan& p) {
  char stat[1024];
  int fd = ::open("/proc/self/stat", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, stat, sizeof stat - 1);
  ::close(fd);
  if (n <= 0) return;
  // The pid comes first; the fields after the command name's last ")" count
  // from 3 (the state): the session is field 6 and the start time field 22.
  const char* field[23] = {};
  int k = 2;
  const char* end = stat + n;
  const char* at = end;
  while (at > stat && at[-1] != ')') --at;
  if (at == stat) return;
  while (at < end && k < 22) {
    while (at < end && *at == ' ') ++at;
    if (at == end) break;
    field[++k] = at;
    while (at < end && *at != ' ' && *at != '\n') ++at;
  }
  if (k < 22) return;
  char line[child_groups::kSlotSize];
  for (char& c : line) c = '\0';
  char* out = copy_digits(line, stat, end);
  *out++ = ' ';
  out = copy_digits(out, field[22], end);
  *out++ = ' ';
  out = copy_digits(out, field[6], end);
  *out = '\n';
  (void)!::pwrite(p.record_fd, line, sizeof line, p.record_offset);
}

[[noreturn]] CHILD_SIDE void report_and_exit(int report, int error) {
  (void)!::write(report, &error, sizeof error);
  ::_exit(127);
}

// The child's side, from vfork to exec; never returns.
[[noreturn]] CHILD_SIDE void child_side(const ChildPlan& p) {
  // No handler of the application may run in the child, which shares its
  // memory: every handled signal, and those asked for, go back to default.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa;
    if (::sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler == SIG_DFL) continue;
    if (sa.sa_handler == SIG_IGN && !sigismember(&p.defaults, sig)) continue;
    sa.sa_handler = SIG_DFL;
    sa.sa_flags = 0;
    sigemptyset(&sa.sa_mask);
    ::sigaction(sig, &sa, nullptr);
  }
  int report = p.report;
  if (report < 3) {  // the application runs with a standard stream closed
    report = ::fcntl(report, F_DUPFD_CLOEXEC, 3);
    if (report < 0) ::_exit(127);
  }
  // A process group of its own, so that a time-out, or the next start after
  // a crash, ends the child and whatever it started.
  if (::setpgid(0, 0) != 0) report_and_exit(report, errno);
  if (p.die_with_parent) {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) report_and_exit(report, errno);
    // The parent may have died before the signal was asked for.
    if (::getppid() != p.parent) ::_exit(127);
  }
  if (p.record_fd >= 0) write_record(p);

  int source[3] = {p.source[0], p.source[1], p.source[2]};
  for (int& s : source)  // out of the way of the descriptors being set
    if (s >= 0 && s < 3 && (s = ::fcntl(s, F_DUPFD_CLOEXEC, 3)) < 0) report_and_exit(report, errno);
  for (int target = 0; target < 3; ++target) {
    int s = source[target];
    if (s == ChildPlan::kInherit) continue;
    if (s == ChildPlan::kNull) {
      s = ::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (s < 0) report_and_exit(report, errno);
      if (s == target) {
        if (::fcntl(s, F_SETFD, 0) != 0) report_and_exit(report, errno);
        continue;
      }
    }
    if (::dup2(s, target) < 0) report_and_exit(report, errno);
  }
  // Whatever else is open in the application (descriptors of other
  // libraries, opened without close-on-exec, or pipes of runs started at this
  // moment) stays out of the child; the report pipe closes at the exec.
  if ((report > 3 && ::close_range(3, static_cast<unsigned>(report) - 1, 0) != 0) ||
      ::close_range(static_cast<unsigned>(report) + 1, ~0u, 0) != 0)
    report_and_exit(report, errno);
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(p.path, p.argv, p.envp);
  report_and_exit(report, errno);
}

// vfork with every signal blocked, so that no handler runs in the child
// before it has set the dispositions back; the child goes on in child_side.
// The child's pid, or -1 with errno.
[[gnu::noinline]] pid_t fork_child(ChildPlan& plan) {
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old);
  pid_t pid = ::vfork();
  if (pid == 0) child_side(plan);
  const int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = e;
  return pid;
}

// The parent's ends of the pipes of a started child.
struct Started {
  pid_t pid = -1;
  Fd in;   // write end of the child's standard input, if piped
  Fd out;  // read end of standard output, if captured
  Fd err;  // read end of standard error, if captured
  std::optional<child_groups::Slot> slot;  // where the child recorded itself, if it did
};

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// Clears the child's record once it has ended: before it is reaped, while
// its pid can name no other process.
void drop_record(Started& s) {
  if (!s.slot) return;
  child_groups::give_back(*s.slot);
  s.slot.reset();
}

// Waits for the child to end, clears its record, then reaps it.
int reap(Started& s) {
  if (s.slot) {
    siginfo_t info;
    while (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    drop_record(s);
  }
  return wait_blocking(s.pid);
}

// Starts the child. `capture_output` false turns Capture into Null (a
// detached child has nobody reading its pipes); `tied` makes it die with the
// calling thread and records its group while the runs are recorded.
base::Result<Started> start(const Command& cmd, bool capture_output, bool tied) {
  std::vector<std::string> env = child_environment(cmd);
  auto path = resolve_program(cmd.program, env);
  if (!path.ok()) return path.take_error();

  ChildPlan plan;
  Started s;
  Pipe in_pipe, out_pipe, err_pipe;

  if (cmd.stdin_data) {
    auto p = make_pipe();
    if (!p.ok()) return p.take_error();
    in_pipe = std::move(*p);
    plan.source[STDIN_FILENO] = in_pipe.read.get();
  } else if (cmd.stdin_mode == Stream::Inherit) {
    plan.source[STDIN_FILENO] = ChildPlan::kInherit;
  }
  auto plan_output = [&](Stream mode, int target, Pipe& pipe) -> base::Status {
    if (mode == Stream::Capture && capture_output) {
      auto p = make_pipe();
      if (!p.ok()) return p.take_error();
      pipe = std::move(*p);
      plan.source[target] = pipe.write.get();
    } else if (mode == Stream::Inherit) {
      plan.source[target] = ChildPlan::kInherit;
    }
    return {};
  };
  if (auto st = plan_output(cmd.stdout_mode, STDOUT_FILENO, out_pipe); !st.ok()) return st.take_error();
  if (auto st = plan_output(cmd.stderr_mode, STDERR_FILENO, err_pipe); !st.ok()) return st.take_error();
  auto report = make_pipe();
  if (!report.ok()) return report.take_error();
  plan.report = report->write.get();

  std::vector<char*> argv;
  const std::string& program = *path;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  plan.path = program.c_str();
  plan.argv = argv.data();
  plan.envp = envp.data();

  // The child starts with the usual dispositions, whatever the application ignores.
  sigemptyset(&plan.defaults);
  for (int sig : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP, SIGTTIN,
                  SIGTTOU})
    sigaddset(&plan.defaults, sig);
  plan.parent = ::getpid();
  plan.die_with_parent = tied;
  if (tied) s.slot = child_groups::take_slot();
  if (s.slot) {
    plan.record_fd = s.slot->fd;
    plan.record_offset = s.slot->offset;
    // First, where a bounded read of the environment finds it soonest.
    envp.insert(envp.begin(), const_cast<char*>(s.slot->token_entry));
    plan.envp = envp.data();
  }

  const pid_t pid = fork_child(plan);
  if (pid < 0) {
    const int e = errno;
    drop_record(s);
    return base::err(os_error_text(e));
  }
  s.pid = pid;
  report->write.reset();
  // Nothing comes through the report pipe once the exec has closed it; a
  // failed start writes its errno first.
  int child_errno = 0;
  ssize_t got;
  while ((got = ::read(report->read.get(), &child_errno, sizeof child_errno)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof child_errno)) {
    (void)reap(s);
    return base::err(os_error_text(child_errno));
  }

  s.in = std::move(in_pipe.write);
  s.out = std::move(out_pipe.read);
  s.err = std::move(err_pipe.read);
  return s;  // the child's ends close here, with the Pipe objects
}

// SIGPIPE stays blocked on the calling thread while it feeds a child that may
// have closed its standard input; a signal raised meanwhile is taken back.
class SigpipeBlock {
 public:
  SigpipeBlock() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &set_, &old_);
  }
  ~SigpipeBlock() {
    if (!sigismember(&old_, SIGPIPE)) {
      struct timespec zero = {0, 0};
      sigset_t pending;
      sigemptyset(&pending);
      if (::sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE)) ::sigtimedwait(&set_, nullptr, &zero);
    }
    ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;

 private:
  sigset_t set_;
  sigset_t old_;
};

void fill_status(Output& o, int status) {
  if (status < 0) return;
  if (WIFEXITED(status)) {
    o.exited = true;
    o.exit_code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    o.exited = false;
    o.signal = WTERMSIG(status);
  }
}

class PosixRunner : public ProcessRunner {
 public:
  base::Result<Output> run(const Command& cmd) override {
    using Clock = std::chrono::steady_clock;
    const auto began = Clock::now();
    std::optional<Clock::time_point> deadline;
    if (cmd.timeout) deadline = began + *cmd.timeout;

    SigpipeBlock no_sigpipe;
    auto started = start(cmd, true, true);
    if (!started.ok()) return started.take_error();
    Started& s = *started;

    if (s.in.valid()) ::fcntl(s.in.get(), F_SETFL, ::fcntl(s.in.get(), F_GETFL) | O_NONBLOCK);
    const std::string empty;
    const std::string& input = cmd.stdin_data ? *cmd.stdin_data : empty;
    size_t written = 0;
    if (s.in.valid() && input.empty()) s.in.reset();

    Output o;
    bool killed = false;
    bool deadline_passed = false;
    auto remaining_ms = [&]() -> int {
      if (!deadline) return -1;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left + 1, 1 << 30));
    };
    auto kill_child = [&]() {
      // The group first: the child's descendants would otherwise outlive it
      // and keep its pipes open. The child itself is not reaped yet, so its
      // pid (and the group id) cannot have been reused.
      ::kill(-s.pid, SIGKILL);
      ::kill(s.pid, SIGKILL);
      killed = true;
    };

    char buf[65536];
    while (s.in.valid() || s.out.valid() || s.err.valid()) {
      pollfd fds[3];
      int n = 0;
      int in_i = -1, out_i = -1, err_i = -1;
      if (s.in.valid()) { in_i = n; fds[n++] = {s.in.get(), POLLOUT, 0}; }
      if (s.out.valid()) { out_i = n; fds[n++] = {s.out.get(), POLLIN, 0}; }
      if (s.err.valid()) { err_i = n; fds[n++] = {s.err.get(), POLLIN, 0}; }

      int wait = remaining_ms();
      if (deadline && wait == 0) {
        deadline_passed = true;
        kill_child();
        break;
      }
      int pr = ::poll(fds, n, wait);
      if (pr < 0) {
        if (errno == EINTR) continue;
        kill_child();  // cannot watch the child any more: do not leave it behind
        break;
      }
      if (pr == 0) continue;  // the deadline check above ends the loop

      if (in_i >= 0 && fds[in_i].revents) {
        if (fds[in_i].revents & (POLLERR | POLLHUP)) {
          s.in.reset();  // the child closed its end; the rest is not wanted
        } else {
          ssize_t w = ::write(s.in.get(), input.data() + written, std::min<size_t>(input.size() - written, 65536));
          if (w > 0) {
            written += static_cast<size_t>(w);
            if (written == input.size()) s.in.reset();
          } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
            s.in.reset();
          }
        }
      }
      auto drain = [&](int idx, Fd& fd, std::string& into, bool& truncated) {
        if (idx < 0 || !fds[idx].revents) return;
        ssize_t r = ::read(fd.get(), buf, sizeof buf);
        if (r > 0) {
          size_t room = cmd.max_output > into.size() ? cmd.max_output - into.size() : 0;
          size_t keep = std::min(room, static_cast<size_t>(r));
          into.append(buf, keep);
          if (keep < static_cast<size_t>(r)) truncated = true;
        } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
          fd.reset();
        }
      };
      drain(out_i, s.out, o.out, o.out_truncated);
      drain(err_i, s.err, o.err, o.err_truncated);
    }
    s.in.reset();
    s.out.reset();
    s.err.reset();

    // The pipes may close long before the child ends; the limit still holds.
    if (deadline && !killed) {
      while (true) {
        siginfo_t info;
        info.si_pid = 0;
        int w = ::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT);
        if (w == 0 && info.si_pid == s.pid) {
          fill_status(o, reap(s));
          return o;
        }
        if (w < 0 && errno != EINTR) {
          drop_record(s);
          return o;
        }
        if (Clock::now() >= *deadline) {
          deadline_passed = true;
          kill_child();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(remaining_ms(), 1, 10)));
      }
    }
    fill_status(o, reap(s));
    // A child that ended on its own just before the kill landed did not time out.
    o.timed_out = deadline_passed && !o.exited;
    return o;
  }

  base::Status spawn_detached(const Command& cmd) override {
    auto started = start(cmd, false, false);
    if (!started.ok()) return started.take_error();
    pid_t pid = started->pid;
    Fd in = std::move(started->in);
    std::optional<std::string> input = cmd.stdin_data;
    try {
      std::thread([pid, fd = std::move(in), input = std::move(input)]() mutable {
        if (fd.valid() && input) {
          SigpipeBlock no_sigpipe;
          size_t done = 0;
          while (done < input->size()) {
            ssize_t w = ::write(fd.get(), input->data() + done, input->size() - done);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) break;
            done += static_cast<size_t>(w);
          }
          fd.reset();
        }
        wait_blocking(pid);
      }).detach();
    } catch (...) {
      // No thread for the reaper: the child still runs; it stays a zombie
      // once it ends, which is harmless next to failing a started command.
    }
    return {};
  }
};

std::atomic<ProcessRunner*> g_replacement{nullptr};

ProcessRunner& posix_runner() {
  static std::unique_ptr<ProcessRunner> r = make_posix_runner();
  return *r;
}

}  // namespace

std::unique_ptr<ProcessRunner> make_posix_runner() { return std::make_unique<PosixRunner>(); }

ProcessRunner& runner() {
  ProcessRunner* r = g_replacement.load(std::memory_order_acquire);
  return r ? *r : posix_runner();
}

void set_runner_for_testing(ProcessRunner* r) { g_replacement.store(r, std::memory_order_release); }

}  // namespace platform
