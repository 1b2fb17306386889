// fake-engine: a stand-in for the `docker` / `podman` command-line program in
// tests. Copy or symlink it to a file named `docker` or `podman` (on PATH or at
// a candidate path) and steer it with two environment variables:
//
//   FAKE_ENGINE_LOG       file to which each run appends one line: its
//                         arguments (without the program name) as a JSON array,
//                         e.g. ["ps","-a","--format","{{.Names}}"]. Appends are
//                         one write each, so parallel runs do not mix lines.
//   FAKE_ENGINE_SCENARIO  JSON file: an ordered array of rules. The first rule
//                         that matches answers; no rule matching (or no
//                         scenario at all): exit 0 with no output.
//     {
//       "args":     ["ps", "-a"],  // compared with the arguments; "*" matches any one
//       "exact":    false,         // true: the whole list must match; false: a prefix
//       "program":  "podman",      // optional: only when run under this file name
//       "stdout":   "text",        // written to standard output
//       "stderr":   "text",        // written to standard error
//       "exit":     0,             // exit status
//       "sleep_ms": 0,             // wait this long before answering
//       "hang":     false,         // never answer (sleep until killed)
//       "echo_stdin": false,       // copy standard input to standard output first
//       "times":    N              // used at most N times (counted across runs),
//     }                            // then later matching rules apply
//
// Use counts of "times" rules live in FAKE_ENGINE_STATE, or "<scenario>.state"
// when that is unset; runs take a lock on it, so counts hold under parallel runs.
// A broken scenario file makes the run exit 99 with the reason on stderr.
//
// CMake gives test targets the program's path as FAKE_ENGINE_PATH (see the
// CMakeLists.txt beside this file).

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

using nlohmann::json;

namespace {

void write_all(int fd, const std::string& s) {
  size_t done = 0;
  while (done < s.size()) {
    ssize_t w = ::write(fd, s.data() + done, s.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    done += static_cast<size_t>(w);
  }
}

std::string base_name(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

bool matches(const json& rule, const std::vector<std::string>& args, const std::string& program) {
  if (rule.contains("program") && rule["program"].get<std::string>() != program) return false;
  std::vector<std::string> want = rule.value("args", std::vector<std::string>{});
  bool exact = rule.value("exact", false);
  if (exact ? want.size() != args.size() : want.size() > args.size()) return false;
  for (size_t i = 0; i < want.size(); ++i)
    if (want[i] != "*" && want[i] != args[i]) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string program = base_name(argc > 0 ? argv[0] : "fake-engine");

  if (const char* log = std::getenv("FAKE_ENGINE_LOG"); log && *log) {
    int fd = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
      write_all(fd, json(args).dump() + "\n");
      ::close(fd);
    }
  }

  const char* scenario_path = std::getenv("FAKE_ENGINE_SCENARIO");
  if (!scenario_path || !*scenario_path) return 0;
  json rules;
  try {
    std::ifstream in(scenario_path);
    if (!in) {
      std::cerr << "fake-engine: cannot read scenario " << scenario_path << "\n";
      return 99;
    }
    rules = json::parse(in);
    if (!rules.is_array()) throw std::runtime_error("scenario is not an array");
  } catch (const std::exception& e) {
    std::cerr << "fake-engine: bad scenario: " << e.what() << "\n";
    return 99;
  }

  std::string state_path = std::getenv("FAKE_ENGINE_STATE") && *std::getenv("FAKE_ENGINE_STATE")
                               ? std::getenv("FAKE_ENGINE_STATE")
                               : std::string(scenario_path) + ".state";
  json rule;
  bool found = false;
  try {
    // Only rules with "times" need the shared counts; take the lock then.
    bool counted = false;
    for (const auto& r : rules)
      if (r.contains("times")) counted = true;
    int lock_fd = -1;
    json uses = json::object();
    if (counted) {
      lock_fd = ::open(state_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
      if (lock_fd >= 0) {
        ::flock(lock_fd, LOCK_EX);
        std::string text;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(lock_fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
        if (!text.empty()) uses = json::parse(text, nullptr, false);
        if (!uses.is_object()) uses = json::object();
      }
    }
    for (size_t i = 0; i < rules.size(); ++i) {
      const json& r = rules[i];
      if (!matches(r, args, program)) continue;
      if (r.contains("times")) {
        std::string key = std::to_string(i);
        int used = uses.value(key, 0);
        if (used >= r["times"].get<int>()) continue;
        uses[key] = used + 1;
      }
      rule = r;
      found = true;
      break;
    }
    if (lock_fd >= 0) {
      std::string text = uses.dump();
      if (::ftruncate(lock_fd, 0) == 0 && ::lseek(lock_fd, 0, SEEK_SET) == 0) write_all(lock_fd, text);
      ::flock(lock_fd, LOCK_UN);
      ::close(lock_fd);
    }
  } catch (const std::exception& e) {
    std::cerr << "fake-engine: bad rule: " << e.what() << "\n";
    return 99;
  }
  if (!found) return 0;

  try {
    if (rule.value("echo_stdin", false)) {
      std::ostringstream all;
      all << std::cin.rdbuf();
      write_all(STDOUT_FILENO, all.str());
    }
    int sleep_ms = rule.value("sleep_ms", 0);
    if (sleep_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(sleep_ms));
    if (rule.value("hang", false)) {
      while (true) ::pause();
    }
    write_all(STDOUT_FILENO, rule.value("stdout", std::string()));
    write_all(STDERR_FILENO, rule.value("stderr", std::string()));
    return rule.value("exit", 0);
  } catch (const std::exception& e) {
    std::cerr << "fake-engine: bad rule: " << e.what() << "\n";
    return 99;
  }
}
