// The probes and queries through the real process runner against the fake
// engine program: time limits that kill, the Podman machine fallback, and the
// argument vectors as the child receives them. The engine commands are sent
// to a copy of the fake engine named after the engine program.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/test_engines.h"
#include "base/test_home.h"
#include "docker/container.h"
#include "docker/probe.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;
using docker::ContainerRuntime;
namespace container = docker::container;
namespace probe = docker::probe;
using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;

// One engine call seen by FakeEngineRunner, with when it began and ended and whether the runner
// killed it.
struct Run {
  Strings args;
  Clock::time_point start, end;
  bool timed_out = false;
};

// Runs every engine command (program named docker or podman) with the fake
// engine's copy in `dir` instead, through the real runner; keeps what ran.
class FakeEngineRunner : public platform::ProcessRunner {
 public:
  // Wraps the real POSIX runner, so time limits and killing behave as in production.
  explicit FakeEngineRunner(fs::path dir) : dir_(std::move(dir)), real_(platform::make_posix_runner()) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    platform::Command c = cmd;
    // Only the file name is compared, so a program given as a full path is redirected too.
    std::string base = fs::path(cmd.program).filename().string();
    bool engine = base == "docker" || base == "podman";
    if (engine) c.program = (dir_ / base).string();
    // The caller's original arguments are kept; only the program path is swapped.
    Run rec{cmd.args, Clock::now(), {}, false};
    auto r = real_->run(c);
    rec.end = Clock::now();
    // A call that could not be run at all is recorded as not timed out.
    rec.timed_out = r.ok() && r->timed_out;
    // Only engine calls are recorded, under the mutex because calls may come from more than one
    // thread.
    if (engine) {
      std::lock_guard<std::mutex> lock(mu_);
      runs_.push_back(rec);
    }
    return r;
  }
  // Detached spawns are not redirected or recorded.
  base::Status spawn_detached(const platform::Command& cmd) override { return real_->spawn_detached(cmd); }
  // Returns a copy taken under the lock, so callers can read it while calls go on.
  std::vector<Run> runs() {
    std::lock_guard<std::mutex> lock(mu_);
    return runs_;
  }

 private:
  fs::path dir_;
  std::unique_ptr<platform::ProcessRunner> real_;
  std::mutex mu_;
  std::vector<Run> runs_;
};

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef FAKE_ENGINE_PATH
    TARNOW_ENGINE_MISSING("built without the fake engine");
#else
    // Links named docker and podman let the fake engine run under the engine's program name.
    for (const char* name : {"docker", "podman"}) fs::create_symlink(FAKE_ENGINE_PATH, dir_ / name);
    // The fake engine finds its log and scenario through these variables, both inside this test's
    // temporary directory.
    log_env_.set((dir_ / "log").string());
    scenario_env_.set((dir_ / "scenario.json").string());
    runner_ = std::make_unique<FakeEngineRunner>(dir_);
    // TearDown clears this before runner_ is destroyed, so no call reaches a freed runner.
    platform::set_runner_for_testing(runner_.get());
#endif
  }
  void TearDown() override { platform::set_runner_for_testing(nullptr); }
  // Rewritten before each scenario; the fake engine reads it when called.
  void scenario(const nlohmann::json& rules) { std::ofstream(dir_ / "scenario.json") << rules.dump(); }
  // The argument lists the fake engine itself received, in order.
  std::vector<Strings> logged() {
    std::vector<Strings> v;
    std::ifstream in(dir_ / "log");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) v.push_back(nlohmann::json::parse(line).get<Strings>());
    return v;
  }

  // tmp_ is declared before dir_, so its path already exists when dir_ is initialised from it.
  base::testing::TempDir tmp_{"tbtest-fake-engine"};
  base::testing::ScopedEnv log_env_{"FAKE_ENGINE_LOG"}, scenario_env_{"FAKE_ENGINE_SCENARIO"};
  fs::path dir_ = tmp_.path();
  std::unique_ptr<FakeEngineRunner> runner_;
};

const Strings kVersion = {"version", "--format", "{{.Server.Version}}"};

TEST_F(FakeEngine, AHangingVersionQueryIsKilledAfterFourSecondsThenRetried) {
  // The first rule hangs once; the second then answers the retry.
  scenario(nlohmann::json::array({{{"args", kVersion}, {"hang", true}, {"times", 1}},
                                  {{"args", kVersion}, {"stdout", "20.10.24\n"}}}));
  EXPECT_EQ(probe::detect_version_for(ContainerRuntime::Docker), "Docker 20.10.24");
  auto runs = runner_->runs();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_TRUE(runs[0].timed_out);
  // The killed attempt lasted at least the per-call limit, and the retry waited at least the pause
  // after it.
  EXPECT_GE(runs[0].end - runs[0].start, probe::PROBE_CALL_LIMIT);
  EXPECT_GE(runs[1].start - runs[0].end, probe::PROBE_PAUSE);
  EXPECT_FALSE(runs[1].timed_out);
  EXPECT_EQ(logged(), (std::vector<Strings>{kVersion, kVersion}));
}

TEST_F(FakeEngine, ATimeOutAlsoEndsWhatAWrapperAroundTheEngineStarted) {
  // `docker` is a wrapper script that runs the engine as its child, as
  // version managers and shims do.
  fs::remove(dir_ / "docker");
  {
    // The wrapper starts the engine in the background, appends its pid to children and waits, so
    // the runner kills only the wrapper directly.
    std::ofstream w(dir_ / "docker");
    w << "#!/bin/sh\n\"" << FAKE_ENGINE_PATH << "\" \"$@\" &\necho $! >> \"" << (dir_ / "children").string()
      << "\"\nwait\n";
  }
  // owner_all makes the script executable.
  fs::permissions(dir_ / "docker", fs::perms::owner_all);
  scenario(nlohmann::json::array({{{"args", kVersion}, {"hang", true}, {"times", 1}},
                                  {{"args", kVersion}, {"stdout", "20.10.24\n"}}}));
  EXPECT_EQ(probe::detect_version_for(ContainerRuntime::Docker), "Docker 20.10.24");
  ASSERT_TRUE(runner_->runs().at(0).timed_out);
  std::ifstream in(dir_ / "children");
  pid_t hung = 0;
  in >> hung;
  // A zero pid means the wrapper never recorded its child.
  ASSERT_GT(hung, 0);
  // Gone means no /proc entry, or a state of Z; the state follows ") ", found with rfind because
  // the name in parentheses may itself hold a parenthesis.
  auto gone = [&] {
    std::ifstream stat("/proc/" + std::to_string(hung) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  };
  // Polls up to 250 times, 20 ms apart, about five seconds in all.
  for (int i = 0; i < 250 && !gone(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(gone()) << "the engine started by the wrapper outlived the time-out";
  // Kills a surviving child so it does not outlive the test.
  if (!gone()) ::kill(hung, SIGKILL);
}

TEST_F(FakeEngine, AnEngineThatNeverAnswersIsDownAfterThreeKilledAttempts) {
  // With no times limit the rule hangs on every call.
  scenario(nlohmann::json::array({{{"args", kVersion}, {"hang", true}}}));
  auto st = probe::ensure_daemon_running_for(ContainerRuntime::Docker);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), probe::DOCKER_NOT_RUNNING);
  auto runs = runner_->runs();
  // Three calls, each killed, with at least the probe pause between them.
  ASSERT_EQ(runs.size(), 3u);
  for (size_t i = 0; i < runs.size(); ++i) {
    EXPECT_TRUE(runs[i].timed_out) << i;
    if (i) {
      EXPECT_GE(runs[i].start - runs[i - 1].end, probe::PROBE_PAUSE) << i;
    }
  }
}

TEST_F(FakeEngine, PodmanCountsAsRunningWhenItsMachineListSaysSo) {
  // The version query and machine inspect both fail, then machine list reports one machine
  // running.
  scenario(nlohmann::json::array({
      {{"args", kVersion}, {"exit", 125}, {"stderr", "Cannot connect to Podman"}},
      {{"args", {"machine", "inspect"}}, {"exit", 125}},
      {{"args", {"machine", "list", "--format", "{{.Running}}"}}, {"exact", true}, {"stdout", "False\nTrue\n"}},
  }));
  // With no version to read, only the display word is returned.
  EXPECT_EQ(probe::detect_version_for(ContainerRuntime::Podman), "Podman");
  EXPECT_EQ(logged(), (std::vector<Strings>{kVersion,
                                            {"machine", "inspect", "--format", "{{.State}}"},
                                            {"machine", "list", "--format", "{{.Running}}"}}));
}

TEST_F(FakeEngine, QueriesPassEachArgumentWhole) {
  container::ScopedQueryRuntime pin(ContainerRuntime::Docker);
  // The container name holds a space, so an argument split on spaces would not match it.
  scenario(nlohmann::json::array({
      {{"args", kVersion}, {"stdout", "1\n"}},
      {{"args", {"ps"}}, {"stdout", "a b|running|127.0.0.1:42001->22/tcp\n"}},
      {{"args", {"port"}}, {"stdout", "127.0.0.1:42001\n"}},
      {{"args", {"exec", "-i"}}, {"echo_stdin", true}},
      {{"args", {"start"}}, {"exit", 1}, {"stderr", "Error: No such container: a b\n"}},
  }));
  // Quotes, a space and $(no) must arrive inside the container unexpanded, as one argument.
  const std::string script = "cat > \"$HOME/x y\"; echo '$(no)' | tr a b";
  auto all = container::get_all_info();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->count("a b"), 1u);
  EXPECT_EQ(container::host_port_for("a b"), 42001);
  EXPECT_EQ(container::vm_state("a b"), "Unknown");  // exit 0 without a state word
  auto echoed = container::exec_with_stdin("a b", script, "line 1\nline 2");
  ASSERT_TRUE(echoed.ok());
  EXPECT_EQ(echoed->out, "line 1\nline 2");
  EXPECT_EQ(container::docker_run({"start", "a b"}).error(), "docker start a b failed: Error: No such container: a b");
  (void)container::container_exists("a b");
  container::remove_image("img:1");

  // Each argument must appear as one element, e.g. the container name "a b" and the whole script.
  EXPECT_EQ(logged(), (std::vector<Strings>{
                          kVersion,
                          {"ps", "-a", "--filter", "label=us.halvorix.tarnow=1", "--format",
                           "{{.Names}}|{{.State}}|{{.Ports}}|{{.Label \"us.halvorix.tarnow.owner\"}}"},
                          {"port", "a b", "22/tcp"},
                          {"inspect", "--format", "{{.State.Status}}", "a b"},
                          {"exec", "-i", "--user", "ubuntu", "a b", "bash", "-lc", script},
                          {"start", "a b"},
                          {"inspect", "--type=container", "a b"},
                          {"rmi", "img:1"},
                      }));
}

}  // namespace
