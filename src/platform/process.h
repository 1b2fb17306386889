// The one way the application starts a child process: an argument vector,
// never a shell. Both output pipes are drained together, standard input is
// written whole and then closed, environment changes go on top of the
// inherited environment, a bare program name is looked up along the PATH of
// the child's own environment, and an optional time limit kills the child with
// its process group. Children start in a process group of their own and get
// no descriptor of the application but the three standard streams. A child
// that run() waits for dies (SIGKILL) when the application does, and its
// group is recorded while child_groups records this run's children.
// Thread-safe: any number of runs may go on at once from any thread.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace platform {

enum class Stream {
  Capture,  // read through a pipe into Output
  Null,     // connected to /dev/null
  Inherit,  // the application's own stream
};

struct Command {
  std::string program;  // a path, or a bare name looked up along the child's PATH
  std::vector<std::string> args;
  // Changes on top of the inherited environment: a value sets, nothing unsets.
  std::map<std::string, std::optional<std::string>> env;
  // Written whole to the child's standard input, which is then closed. Nothing:
  // standard input follows `stdin_mode` (Null unless Inherit is asked for).
  std::optional<std::string> stdin_data;
  Stream stdin_mode = Stream::Null;
  Stream stdout_mode = Stream::Capture;
  Stream stderr_mode = Stream::Capture;
  // The child and everything it started (its process group) are killed
  // (SIGKILL) once this has passed since the run began.
  std::optional<std::chrono::milliseconds> timeout;
  // The most bytes kept of each captured stream; the rest is read and dropped
  // so that the child never blocks on a full pipe.
  size_t max_output = DEFAULT_MAX_OUTPUT;
  static constexpr size_t DEFAULT_MAX_OUTPUT = 16u << 20;

  Command& arg(std::string a) {
    args.push_back(std::move(a));
    return *this;
  }
  Command& set_env(std::string name, std::string value) {
    env[std::move(name)] = std::move(value);
    return *this;
  }
};

struct Output {
  bool exited = false;    // ended normally by exit(); false when killed by a signal
  int exit_code = -1;     // valid when `exited`
  int signal = 0;         // the terminating signal otherwise
  bool timed_out = false; // killed because the time limit passed
  std::string out;        // raw bytes
  std::string err;        // raw bytes
  bool out_truncated = false;  // more came than Command::max_output; `out` holds the start
  bool err_truncated = false;
  bool success() const { return exited && exit_code == 0; }
};

class ProcessRunner {
 public:
  virtual ~ProcessRunner() = default;
  // Runs to the end (or the time limit). A start failure (program not found,
  // not executable...) is an error with the operating system's text. The
  // child dies with the calling thread, which this call holds until it ends.
  virtual base::Result<Output> run(const Command& cmd) = 0;
  // Starts the child and does not wait for it (the child is reaped in the
  // background); it may outlive the application (an application or address
  // opened for the user). A start failure is an error with the operating
  // system's text.
  virtual base::Status spawn_detached(const Command& cmd) = 0;
};

// The process-wide runner: the real POSIX one unless a test replaced it.
ProcessRunner& runner();
// Replaces the process-wide runner (tests only); nullptr restores the real one.
void set_runner_for_testing(ProcessRunner* r);

std::unique_ptr<ProcessRunner> make_posix_runner();

}  // namespace platform
