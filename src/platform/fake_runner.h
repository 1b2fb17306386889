// A recording fake process runner for unit tests: it remembers every Command
// it is given and answers from scripted rules matched on the argument vector.
// Tests own it; install it with ScopedRunner. Thread-safe: runs may come from
// any number of threads at once (one mutex guards rules and the call list).
//
//   platform::FakeRunner fake;
//   fake.on({"ps", "-a"}, platform::FakeRunner::ok("id1\n"));      // prefix of args
//   fake.on_exact({"version"}, platform::FakeRunner::exit_with(1, "", "boom"));
//   fake.fail_start({"info"}, "No such file or directory");       // start failure
//   fake.on({"inspect"}, platform::FakeRunner::ok("x")).times(1);  // then next rule
//   platform::ScopedRunner scope(fake);
//   ... code under test ...
//   EXPECT_EQ(fake.calls()[0].args, (std::vector<std::string>{"ps", "-a"}));
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/process.h"

namespace platform {

class FakeRunner : public ProcessRunner {
 public:
  using Responder = std::function<base::Result<Output>(const Command&)>;

  struct Rule {
    std::vector<std::string> args;      // matched against Command::args
    bool exact = false;                 // false: `args` is a prefix
    std::optional<std::string> program; // when set, Command::program must equal it
    Responder answer;
    int limit = -1;                     // uses left; -1 is unlimited

    // The rule answers at most `n` times; later matches fall to the next rule.
    Rule& times(int n) { limit = n; return *this; }
    // The rule only matches commands whose program is exactly `p`.
    Rule& for_program(std::string p) { program = std::move(p); return *this; }
  };

  // Answers for tests to hand to the rules.
  static Output ok(std::string out = "") { return exit_with(0, std::move(out), ""); }
  static Output exit_with(int code, std::string out = "", std::string err = "") {
    Output o;
    o.exited = true;
    o.exit_code = code;
    o.out = std::move(out);
    o.err = std::move(err);
    return o;
  }
  static Output timed_out_output() {
    Output o;
    o.exited = false;
    o.signal = 9;
    o.timed_out = true;
    return o;
  }

  // Args start with `prefix`.
  Rule& on(std::vector<std::string> prefix, Output out) {
    return add(std::move(prefix), false, [out](const Command&) { return base::Result<Output>(out); });
  }
  // Args equal `args` exactly.
  Rule& on_exact(std::vector<std::string> args, Output out) {
    return add(std::move(args), true, [out](const Command&) { return base::Result<Output>(out); });
  }
  // Args start with `prefix`; the answer is computed from the command.
  Rule& on_call(std::vector<std::string> prefix, Responder answer) {
    return add(std::move(prefix), false, std::move(answer));
  }
  // Args start with `prefix`; the run fails to start with `os_error`.
  Rule& fail_start(std::vector<std::string> prefix, std::string os_error) {
    return add(std::move(prefix), false,
               [os_error](const Command&) { return base::Result<Output>(base::err(os_error)); });
  }
  // The answer when no rule matches (by default: exit 0, no output).
  void set_default(Output out) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = [out](const Command&) { return base::Result<Output>(out); };
  }
  void set_default_start_failure(std::string os_error) {
    std::lock_guard<std::mutex> lock(mu_);
    default_ = [os_error](const Command&) { return base::Result<Output>(base::err(os_error)); };
  }

  base::Result<Output> run(const Command& cmd) override {
    Responder answer = record_and_match(cmd, false);
    return answer(cmd);
  }
  base::Status spawn_detached(const Command& cmd) override {
    Responder answer = record_and_match(cmd, true);
    auto r = answer(cmd);
    if (!r.ok()) return r.take_error();
    return {};
  }

  // Every command given, in order (run and spawn_detached alike).
  std::vector<Command> calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  // Only the commands given to spawn_detached, in order.
  std::vector<Command> detached_calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return detached_;
  }
  // The argument vectors of every command, in order.
  std::vector<std::vector<std::string>> arg_lists() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::vector<std::string>> v;
    for (const auto& c : calls_) v.push_back(c.args);
    return v;
  }
  // The argument vectors without the engine's version probes ("version ..."),
  // which every engine-changing step runs first.
  std::vector<std::vector<std::string>> engine_arg_lists() const {
    std::vector<std::vector<std::string>> v;
    for (auto& a : arg_lists())
      if (a.empty() || a[0] != "version") v.push_back(std::move(a));
    return v;
  }
  // How many commands had args starting with `prefix`.
  std::size_t count(const std::vector<std::string>& prefix) const {
    std::lock_guard<std::mutex> lock(mu_);
    std::size_t n = 0;
    for (const auto& c : calls_)
      if (starts_with(c.args, prefix)) ++n;
    return n;
  }
  void clear_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
    detached_.clear();
  }

 private:
  static bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
    if (prefix.size() > args.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
      if (args[i] != prefix[i]) return false;
    return true;
  }

  Rule& add(std::vector<std::string> args, bool exact, Responder answer) {
    std::lock_guard<std::mutex> lock(mu_);
    Rule r;
    r.args = std::move(args);
    r.exact = exact;
    r.answer = std::move(answer);
    rules_.push_back(std::move(r));
    return rules_.back();  // std::list: stays valid as more rules are added
  }

  Responder record_and_match(const Command& cmd, bool detached) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(cmd);
    if (detached) detached_.push_back(cmd);
    for (auto& r : rules_) {
      if (r.limit == 0) continue;
      if (r.program && *r.program != cmd.program) continue;
      bool match = r.exact ? cmd.args == r.args : starts_with(cmd.args, r.args);
      if (!match) continue;
      if (r.limit > 0) --r.limit;
      return r.answer;
    }
    return default_;
  }

  mutable std::mutex mu_;  // guards everything below
  std::list<Rule> rules_;
  Responder default_ = [](const Command&) { return base::Result<Output>(ok()); };
  std::vector<Command> calls_;
  std::vector<Command> detached_;
};

// Installs a runner as the process-wide one for its lifetime, then puts the
// previous one back.
class ScopedRunner {
 public:
  explicit ScopedRunner(ProcessRunner& r) : previous_(&runner()) { set_runner_for_testing(&r); }
  ~ScopedRunner() { set_runner_for_testing(previous_); }
  ScopedRunner(const ScopedRunner&) = delete;
  ScopedRunner& operator=(const ScopedRunner&) = delete;

 private:
  ProcessRunner* previous_;
};

// What a command printed or, where it could not run, the reason as its
// standard error: tests of the real engine compare outputs and show that
// reason when they fail.
inline Output output_of(ProcessRunner& r, const Command& cmd) {
  auto res = r.run(cmd);
  if (res.ok()) return *res;
  Output o;
  o.err = res.error();
  return o;
}

}  // namespace platform
