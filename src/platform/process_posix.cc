// The real process runner: posix_spawn with an argument vector (never a
// shell), close-on-exec pipes so that runs started at once from other threads
// do not inherit each other's pipe ends, and one poll loop per run that feeds
// standard input and drains both output pipes together.
//
// glibc's posix_spawn reports a failed exec in the child as the call's own
// error (it shares memory with the vfork-style child), so "not executable" or
// "bad format" comes back as a start failure, never as exit status 127.

#include "platform/process.h"

#include "base/files.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <set>
#include <thread>

extern char** environ;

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
std::vector<std::string> child_environment(const Command& cmd) {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    auto eq = entry.find('=');
    std::string name(entry.substr(0, eq));
    if (cmd.env.count(name)) continue;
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

class SpawnFileActions {
 public:
  SpawnFileActions() { ::posix_spawn_file_actions_init(&fa_); }
  ~SpawnFileActions() { ::posix_spawn_file_actions_destroy(&fa_); }
  SpawnFileActions(const SpawnFileActions&) = delete;
  SpawnFileActions& operator=(const SpawnFileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr {
 public:
  SpawnAttr() {
    ::posix_spawnattr_init(&attr_);
    // The child starts with no blocked signals and the usual dispositions,
    // whatever this thread blocks or the application ignores.
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t def;
    sigemptyset(&def);
    for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGALRM, SIGUSR1, SIGUSR2, SIGTSTP,
                  SIGTTIN, SIGTTOU})
      sigaddset(&def, s);
    ::posix_spawnattr_setsigdefault(&attr_, &def);
    // A process group of its own, so that a time-out ends the child and
    // whatever it started (a wrapper script's engine, a forked helper).
    ::posix_spawnattr_setpgroup(&attr_, 0);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  }
  ~SpawnAttr() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The parent's ends of the pipes of a started child.
struct Started {
  pid_t pid = -1;
  Fd in;   // write end of the child's standard input, if piped
  Fd out;  // read end of standard output, if captured
  Fd err;  // read end of standard error, if captured
};

// Starts the child. `capture_output` false turns Capture into Null (a
// detached child has nobody reading its pipes).
base::Result<Started> start(const Command& cmd, bool capture_output) {
  std::vector<std::string> env = child_environment(cmd);
  auto path = resolve_program(cmd.program, env);
  if (!path.ok()) return path.take_error();

  SpawnFileActions fa;
  Started s;
  Pipe in_pipe, out_pipe, err_pipe;

  if (cmd.stdin_data) {
    auto p = make_pipe();
    if (!p.ok()) return p.take_error();
    in_pipe = std::move(*p);
    ::posix_spawn_file_actions_adddup2(fa.get(), in_pipe.read.get(), STDIN_FILENO);
  } else if (cmd.stdin_mode != Stream::Inherit) {
    ::posix_spawn_file_actions_addopen(fa.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  }

  auto plan_output = [&](Stream mode, int target, Pipe& pipe) -> base::Status {
    if (mode == Stream::Capture && capture_output) {
      auto p = make_pipe();
      if (!p.ok()) return p.take_error();
      pipe = std::move(*p);
      ::posix_spawn_file_actions_adddup2(fa.get(), pipe.write.get(), target);
    } else if (mode != Stream::Inherit) {
      ::posix_spawn_file_actions_addopen(fa.get(), target, "/dev/null", O_WRONLY, 0);
    }
    return {};
  };
  if (auto st = plan_output(cmd.stdout_mode, STDOUT_FILENO, out_pipe); !st.ok()) return st.take_error();
  if (auto st = plan_output(cmd.stderr_mode, STDERR_FILENO, err_pipe); !st.ok()) return st.take_error();
  // Whatever else is open in the application (descriptors of other libraries,
  // opened without close-on-exec, or pipes of runs started at this moment)
  // stays out of the child.
  ::posix_spawn_file_actions_addclosefrom_np(fa.get(), STDERR_FILENO + 1);

  std::vector<char*> argv;
  std::string program = *path;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  SpawnAttr attr;
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, program.c_str(), fa.get(), attr.get(), argv.data(), envp.data());
  if (rc != 0) return base::err(os_error_text(rc));

  s.pid = pid;
  s.in = std::move(in_pipe.write);
  s.out = std::move(out_pipe.read);
  s.err = std::move(err_pipe.read);
  return s;  // the child's ends close here, with the Pipe objects
}

int wait_blocking(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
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
    auto started = start(cmd, true);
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
      int status = 0;
      while (true) {
        pid_t w = ::waitpid(s.pid, &status, WNOHANG);
        if (w == s.pid) {
          fill_status(o, status);
          return o;
        }
        if (w < 0 && errno != EINTR) return o;
        if (Clock::now() >= *deadline) {
          deadline_passed = true;
          kill_child();
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp(remaining_ms(), 1, 10)));
      }
    }
    fill_status(o, wait_blocking(s.pid));
    // A child that ended on its own just before the kill landed did not time out.
    o.timed_out = deadline_passed && !o.exited;
    return o;
  }

  base::Status spawn_detached(const Command& cmd) override {
    auto started = start(cmd, false);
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
