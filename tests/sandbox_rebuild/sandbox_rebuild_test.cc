// Rebuilding sandbox containers for real: the home volume survives, every
// failing step leaves the old container under its name (running again if it
// ran), shared folders come and go, a renamed sandbox keeps its volumes, a
// taken port is repaired, and pruning removes only unused snapshots. Faults are
// injected by a runner in front of the real engine; the fake engine program
// plays the engine for the command sequences.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/test_engines.h"
#include "base/test_home.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/ports.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "docker/shared_folders.h"
#include "platform/child_groups.h"
#include "platform/process.h"
#include "state/state.h"

namespace dc = docker::container;
namespace fs = std::filesystem;
using Args = std::vector<std::string>;

namespace {

const std::string kPid = std::to_string(::getpid());
const std::string kImage = "tbtest-rebuild-img:" + kPid;
const std::string kBase = "ubuntu:24.04";

platform::ProcessRunner& real_runner() {
  static std::unique_ptr<platform::ProcessRunner> r = platform::make_posix_runner();
  return *r;
}

// The real engine, bypassing whatever runner a test installed.
platform::Output engine(const Args& args) {
  platform::Command cmd = docker::cli::engine_cmd(args);
  auto r = real_runner().run(cmd);
  if (!r.ok()) {
    platform::Output o;
    o.err = r.error();
    return o;
  }
  return *r;
}
std::string engine_out(const Args& args) { return text::decode_trimmed(engine(args).out); }

// The sandbox as the one inspect of a rebuild's callers reads it.
dc::ContainerRecord record_of(const std::string& name) {
  auto read = dc::inspect_record(name);
  if (!read.ok() || !*read) {
    ADD_FAILURE() << name << ": " << (read.ok() ? std::string("no such container") : read.error());
    return {};
  }
  return **read;
}

// The output lines of an engine command, owned.
std::vector<std::string> engine_lines(const Args& args) {
  const std::string out = engine(args).out;
  std::vector<std::string> v;
  for (auto line : text::lines(out)) v.emplace_back(line);
  return v;
}

bool engine_usable() {
  static const bool usable = [] {
    if (!engine({"version", "--format", "{{.Server.Version}}"}).success()) return false;
    if (!engine({"image", "inspect", kBase}).success()) return false;
    // A stand-in sandbox image whose command waits for SIGTERM (stops at once).
    const std::string maker = "tbtest-rebuild-mk-" + kPid;
    if (!engine({"create", "--name", maker, kBase, "bash", "-c", "trap 'exit 0' TERM; sleep infinity & wait"})
             .success())
      return false;
    bool ok = engine({"commit", maker, kImage}).success();
    engine({"rm", "-f", maker});
    return ok;
  }();
  return usable;
}

struct ImageCleanup : ::testing::Environment {
  void TearDown() override {
    for (auto& ref : engine_lines((Args{"images", dc::HEAL_REPOSITORY, "--format", "{{.Repository}}:{{.Tag}}"})))
      if (std::string(ref).find("tbtest-rebuild-" + kPid) != std::string::npos) engine({"rmi", std::string(ref)});
    engine({"rmi", kImage});
  }
};
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new ImageCleanup);

// The rebuild locks live beside the state file: this program's go to a home
// of its own, never the user's nor another test program's.
struct OwnHome : ::testing::Environment {
  void SetUp() override { home.emplace("tbtest-rebuild-locks"); }
  void TearDown() override { home.reset(); }
  std::optional<base::testing::TempHome> home;
};
const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Fails the first `times` engine commands whose verb is `verb`; the rest go to the real engine.
class FaultRunner : public platform::ProcessRunner {
 public:
  FaultRunner(std::string verb, int times) : verb_(std::move(verb)), left_(times) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    if (!cmd.args.empty() && cmd.args[0] == verb_ && left_ > 0) {
      --left_;
      platform::Output o;
      o.exited = true;
      o.exit_code = 1;
      o.err = "injected " + verb_ + " failure\n";
      return o;
    }
    return real_runner().run(cmd);
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_runner().spawn_detached(cmd); }

 private:
  std::string verb_;
  int left_;
};

class ScopedRunner {
 public:
  explicit ScopedRunner(platform::ProcessRunner& r) : previous_(&platform::runner()) {
    platform::set_runner_for_testing(&r);
  }
  ~ScopedRunner() { platform::set_runner_for_testing(previous_ == &real_runner() ? nullptr : previous_); }

 private:
  platform::ProcessRunner* previous_;
};

// Every command goes to the real engine, but the first `verb` waits, once it
// has been given, until release(): another operation can then be started
// while a rebuild is halfway.
class GateRunner : public platform::ProcessRunner {
 public:
  explicit GateRunner(std::string verb) : verb_(std::move(verb)) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    if (!cmd.args.empty() && cmd.args[0] == verb_) {
      std::unique_lock<std::mutex> lock(mu_);
      if (!entered_) {
        entered_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return released_; });
      }
    }
    return real_runner().run(cmd);
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_runner().spawn_detached(cmd); }
  bool wait_entered() {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return entered_; });
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::string verb_;
  std::mutex mu_;  // guards the flags
  std::condition_variable cv_;
  bool entered_ = false, released_ = false;
};

// Passes every command to the real engine and kills the process as soon as
// the first command of `verb` has been answered: the application ended by a
// crash right after that step of a rebuild.
class KillAfterRunner : public platform::ProcessRunner {
 public:
  explicit KillAfterRunner(std::string verb) : verb_(std::move(verb)) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    auto r = real_runner().run(cmd);
    if (!cmd.args.empty() && cmd.args[0] == verb_) ::kill(::getpid(), SIGKILL);
    return r;
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_runner().spawn_detached(cmd); }

 private:
  std::string verb_;
};

// Passes every command to the real engine, the rebuild's stop through a slow
// engine program: `wrapper`, given the real program and a folder, where it
// writes its process group and waits for a file "release" before it runs it.
class SlowStopRunner : public platform::ProcessRunner {
 public:
  SlowStopRunner(fs::path wrapper, fs::path dir) : wrapper_(std::move(wrapper)), dir_(std::move(dir)) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    if (cmd.args.empty() || cmd.args[0] != "stop") return real_runner().run(cmd);
    platform::Command c = cmd;
    c.set_env("TBTEST_REAL_ENGINE", cmd.program).set_env("TBTEST_DIR", dir_.string());
    c.program = wrapper_.string();
    return real_runner().run(c);
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_runner().spawn_detached(cmd); }

 private:
  fs::path wrapper_, dir_;
};

// Whether any process of the group `pgid` runs (not ended, not a zombie).
bool group_runs(pid_t pgid) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    auto f = platform::child_groups::facts_of(static_cast<pid_t>(std::stol(name)));
    if (f && f->pgid == pgid && f->state != 'Z' && f->state != 'X') return true;
  }
  return false;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// One test sandbox from the stand-in image, running; removed with its
// backups, volumes and snapshots at the end.
class Sandbox {
 public:
  explicit Sandbox(const std::string& tag) : name_("tbtest-rebuild-" + kPid + "-" + tag) {
    auto port = dc::pick_port_for(name_);
    ok_ = port.ok() && dc::create_with_mounts(name_, kImage, {}, *port).ok() &&
          engine({"start", name_}).success();
    volumes_.push_back(dc::default_volumes(name_));
  }
  ~Sandbox() {
    for (const auto& n : names_ever()) {
      for (auto& line : engine_lines({"ps", "-a", "--format", "{{.Names}}"})) {
        std::string c(line);
        if (c == n || c.rfind(n + "-preheal-", 0) == 0) engine({"rm", "-f", c});
      }
    }
    for (const auto& v : volumes_) {
      engine({"volume", "rm", "-f", v.home});
      engine({"volume", "rm", "-f", v.host_keys});
    }
  }
  const std::string& name() const { return name_; }
  bool ok() const { return ok_; }
  void renamed(const std::string& to) {
    old_names_.push_back(name_);
    name_ = to;
    volumes_.push_back(dc::default_volumes(to));
  }
  std::vector<std::string> names_ever() const {
    auto v = old_names_;
    v.push_back(name_);
    return v;
  }

  std::string status() const { return engine_out({"inspect", "--format", "{{.State.Status}}", name_}); }
  std::string sh(const std::string& script) const { return engine_out({"exec", name_, "sh", "-c", script}); }
  std::vector<std::string> containers_like_backups() const {
    std::vector<std::string> out;
    for (auto& line : engine_lines({"ps", "-a", "--format", "{{.Names}}"}))
      if (std::string(line).rfind(name_ + "-preheal-", 0) == 0) out.emplace_back(line);
    return out;
  }
  std::vector<std::string> snapshots() const {
    std::vector<std::string> out;
    for (auto& line : engine_lines(Args({"images", dc::HEAL_REPOSITORY, "--format", "{{.Repository}}:{{.Tag}}"})))
      if (std::string(line).find(":" + name_ + "-") != std::string::npos) out.emplace_back(line);
    return out;
  }

 private:
  std::string name_;
  std::vector<std::string> old_names_;
  std::vector<dc::SandboxVolumes> volumes_;
  bool ok_ = false;
};

class RealEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)docker::selection::active_runtime();
    if (!engine_usable()) {
      TARNOW_ENGINE_MISSING("no engine answers, or " << kBase << " is missing");
    }
  }
  base::testing::TempDir tmp_dir_{"tbtest-rebuild"};
  fs::path tmp_ = tmp_dir_.path();
};

}  // namespace


TEST_F(RealEngine, ARebuildKeepsTheHomeVolumeMovesThePortAndStartsAStoppedSandbox) {
  Sandbox box("keep");
  ASSERT_TRUE(box.ok());
  box.sh("echo kept > /home/ubuntu/keep.txt");
  ASSERT_TRUE(engine({"stop", box.name()}).success());
  auto port = dc::pick_port_for(box.name() + "-moved");
  ASSERT_TRUE(port.ok());

  auto r = dc::recreate_preserving(record_of(box.name()), *port, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(box.status(), "running");
  EXPECT_EQ(box.sh("cat /home/ubuntu/keep.txt"), "kept");
  EXPECT_EQ(dc::host_port_for(box.name()), *port);
  EXPECT_TRUE(box.containers_like_backups().empty());
  EXPECT_EQ(box.snapshots().size(), 1u) << "the new container runs from its snapshot";
  EXPECT_EQ(engine_out({"inspect", "--format", "{{.Config.Hostname}}", box.name()}), box.name());
}

TEST_F(RealEngine, EveryFailingStepLeavesTheOldContainerAsItWas) {
  struct Case {
    const char* verb;
    bool running;
  } cases[] = {{"commit", true}, {"rename", true}, {"create", true}, {"create", false}, {"start", true}, {"start", false}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + (c.running ? " running" : " stopped"));
    Sandbox box("fail" + std::to_string(n++));
    ASSERT_TRUE(box.ok());
    box.sh("echo mine > /home/ubuntu/mine.txt");
    if (!c.running) {
      ASSERT_TRUE(engine({"stop", box.name()}).success());
    }
    const std::string before_port = engine_out({"inspect", "--format", "{{json .HostConfig.PortBindings}}", box.name()});

    const dc::ContainerRecord read = record_of(box.name());
    FaultRunner faults(c.verb, 1);
    base::Status r;
    {
      ScopedRunner scope(faults);
      r = dc::recreate_preserving(read, 29999, {{tmp_.string(), "/home/ubuntu/extra"}});
    }
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("injected " + std::string(c.verb) + " failure"), std::string::npos) << r.error();
    EXPECT_EQ(box.status(), c.running ? "running" : "exited");
    EXPECT_EQ(engine_out({"inspect", "--format", "{{json .HostConfig.PortBindings}}", box.name()}), before_port);
    EXPECT_TRUE(box.containers_like_backups().empty());
    EXPECT_TRUE(box.snapshots().empty());
    auto binds = dc::inspect_bind_mounts(box.name());
    ASSERT_TRUE(binds.ok());
    EXPECT_TRUE(binds->empty());
    if (!c.running) engine({"start", box.name()});
    EXPECT_EQ(box.sh("cat /home/ubuntu/mine.txt"), "mine");
  }
}

TEST_F(RealEngine, AHostPathWithAColonIsRefusedUpFrontAndTheSandboxRunsOn) {
  Sandbox box("colon");
  ASSERT_TRUE(box.ok());
  const fs::path odd = tmp_ / "a:b";
  fs::create_directories(odd);
  const std::string started = engine_out({"inspect", "--format", "{{.State.StartedAt}}", box.name()});
  auto r = dc::add_mount(box.name(), odd.string(), std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), dc::COLON_PATH_MESSAGE);
  // Refused before the rebuild began: the container was not even restarted.
  EXPECT_EQ(engine_out({"inspect", "--format", "{{.State.StartedAt}}", box.name()}), started);
  EXPECT_EQ(box.status(), "running");
  EXPECT_TRUE(box.containers_like_backups().empty());
  EXPECT_TRUE(box.snapshots().empty());
}

TEST_F(RealEngine, SharingAndUnsharingAFolder) {
  Sandbox box("share");
  ASSERT_TRUE(box.ok());
  const fs::path proj = tmp_ / "proj";
  fs::create_directories(proj);
  std::ofstream(proj / "hello.txt") << "from host";

  auto added = dc::add_mount(box.name(), proj.string(), std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->vm_path, "/home/ubuntu/proj");
  EXPECT_EQ(box.sh("cat /home/ubuntu/proj/hello.txt"), "from host");
  auto binds = dc::inspect_bind_mounts(box.name());
  ASSERT_TRUE(binds.ok());
  EXPECT_EQ(*binds, (std::vector<state::SharedFolder>{{proj.string(), "/home/ubuntu/proj"}}));

  ASSERT_TRUE(dc::remove_mount(box.name(), "/home/ubuntu/proj").ok());
  EXPECT_EQ(box.status(), "running");
  EXPECT_EQ(box.sh("test -e /home/ubuntu/proj/hello.txt && echo there || echo gone"), "gone");
  binds = dc::inspect_bind_mounts(box.name());
  ASSERT_TRUE(binds.ok());
  EXPECT_TRUE(binds->empty());
}

// A second share, or a removal, started while a share rebuilds the sandbox
// (stopped right at its create) waits for that rebuild and starts from what
// it left; without that, the second share would drop the first folder and the
// removal would be undone by the rebuild's create.
TEST_F(RealEngine, ASecondShareOrARemovalWaitsForTheRebuildUnderWay) {
  base::testing::TempHome home{"tbtest-rebuild-home"};
  const fs::path first = tmp_ / "first", second = tmp_ / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  for (const bool removal : {false, true}) {
    SCOPED_TRACE(removal ? "removal" : "second share");
    Sandbox box(removal ? "waitrm" : "waitshare");
    ASSERT_TRUE(box.ok());
    GateRunner gate("create");
    base::Result<state::SharedFolder> shared = base::err("not run");
    base::Status other = base::err("not run");
    {
      ScopedRunner scope(gate);
      std::thread share([&] { shared = dc::add_mount(box.name(), first.string(), std::nullopt); });
      ASSERT_TRUE(gate.wait_entered());
      std::thread next([&] {
        if (removal) {
          other = dc::remove_vm(home.app(), box.name());
        } else {
          auto r = dc::add_mount(box.name(), second.string(), std::nullopt);
          other = r.ok() ? base::Status() : base::Status(r.take_error());
        }
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // time to run ahead, were it not held
      gate.release();
      share.join();
      next.join();
    }
    ASSERT_TRUE(shared.ok()) << shared.error();
    ASSERT_TRUE(other.ok()) << other.error();
    EXPECT_TRUE(box.containers_like_backups().empty());
    if (removal) {
      EXPECT_FALSE(*dc::container_exists(box.name())) << "the rebuild brought the removed sandbox back";
      continue;
    }
    auto binds = dc::inspect_bind_mounts(box.name());
    ASSERT_TRUE(binds.ok()) << binds.error();
    std::vector<std::string> points;
    for (const auto& m : *binds) points.push_back(m.vm_path);
    std::sort(points.begin(), points.end());
    EXPECT_EQ(points, (std::vector<std::string>{"/home/ubuntu/first", "/home/ubuntu/second"}));
    EXPECT_EQ(box.status(), "running");
  }
}

// The application killed between each pair of a rebuild's steps: the
// recovery at the next start finishes the rebuild when the new container
// exists and the backup did not go on running, and otherwise puts the old
// one back (a backup that kept running after a crash right after the create
// is where the user went on working); either way the sandbox runs under its
// name with its home, and no backup is left to be listed.
TEST_F(RealEngine, ARebuildCutShortByACrashIsFinishedOrUndoneAtTheNextStart) {
  base::testing::TempHome home{"tbtest-rebuild-crash"};
  const fs::path extra = tmp_ / "extra";
  fs::create_directories(extra);
  const struct {
    const char* killed_after;
    bool finished;  // the new container (with the folder) is the sandbox afterwards
  } cases[] = {{"commit", false}, {"rename", false}, {"create", false}, {"stop", true}, {"start", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("killed after ") + c.killed_after);
    Sandbox box(std::string("crash") + c.killed_after);
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(state::add_vm(home.app(), {box.name(), "/k", box.name(), std::nullopt, {}}).ok());
    box.sh("echo mine > /home/ubuntu/mine.txt");
    auto port = dc::host_port_for(box.name());
    ASSERT_TRUE(port.has_value());

    const dc::ContainerRecord read = record_of(box.name());
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      KillAfterRunner killer(c.killed_after);
      platform::set_runner_for_testing(&killer);
      (void)dc::recreate_preserving(read, *port, {{extra.string(), "/home/ubuntu/extra"}});
      ::_exit(0);  // only when the step never came
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the rebuild was not cut short";

    auto recovered = dc::recover_interrupted_rebuilds(home.app());
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    EXPECT_EQ(box.status(), "running");
    EXPECT_TRUE(box.containers_like_backups().empty());
    EXPECT_EQ(box.sh("cat /home/ubuntu/mine.txt"), "mine");
    auto binds = dc::inspect_bind_mounts(box.name());
    ASSERT_TRUE(binds.ok()) << binds.error();
    EXPECT_EQ(binds->size(), c.finished ? 1u : 0u);
    auto stored = state::load(home.app());
    ASSERT_TRUE(stored.ok());
    for (const auto& vm : stored->vms) {
      if (vm.vm_name == box.name()) {
        EXPECT_EQ(vm.mounts, *binds) << "the record follows the container that remains";
      }
    }
    EXPECT_EQ(dc::host_port_for(box.name()), port);
    auto listed = dc::get_all_info();
    ASSERT_TRUE(listed.ok());
    for (const auto& [name, info] : *listed) EXPECT_FALSE(dc::backup_owner(name) == box.name()) << name;
  }
}

// The application killed while its rebuild's stop of the old container goes
// through a slow engine program, a wrapper that runs the real engine late,
// itself or from a child of its own. The wrapper dies with the application;
// what it started is ended by the next start before its recovery puts the
// old container back. So the stop never comes: once the wrapper would have
// run it, the sandbox still runs, as the old container.
TEST_F(RealEngine, AStopCutShortByACrashNeverStopsTheSandboxTheNextStartPutBack) {
  base::testing::TempHome home{"tbtest-rebuild-slowstop"};
  const fs::path app_dir = *base::user_data_dir() / base::kAppIdentifier;
  const fs::path extra = tmp_ / "extra";
  fs::create_directories(extra);
  const std::string wait_then_run =
      "echo $GROUP > \"$TBTEST_DIR/group.new\" && mv \"$TBTEST_DIR/group.new\" \"$TBTEST_DIR/group\"\n"
      "while [ ! -e \"$TBTEST_DIR/release\" ]; do sleep 0.1; done\n"
      "exec \"$TBTEST_REAL_ENGINE\" \"$@\"\n";
  const struct {
    const char* what;
    std::string wrapper;
  } cases[] = {
      {"the wrapper waits itself", "#!/bin/sh\nGROUP=$$\n" + wait_then_run},
      {"a child of the wrapper waits", "#!/bin/sh\nsh -c 'GROUP=$PPID\n" + wait_then_run + "' sh \"$@\"\n"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = tmp_ / ("slow-stop-" + std::to_string(n));
    fs::create_directories(dir);
    base::testing::TempDir programs;
    const fs::path wrapper = programs.program("docker", c.wrapper);
    Sandbox box("slowstop" + std::to_string(n++));
    ASSERT_TRUE(box.ok());
    ASSERT_TRUE(state::add_vm(home.app(), {box.name(), "/k", box.name(), std::nullopt, {}}).ok());
    const std::string old_id = engine_out({"inspect", "--format", "{{.Id}}", box.name()});
    auto port = dc::host_port_for(box.name());
    ASSERT_TRUE(port.has_value());
    const dc::ContainerRecord read = record_of(box.name());

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // The application as it starts: its children recorded.
      if (!platform::child_groups::record_in(app_dir).ok()) ::_exit(2);
      SlowStopRunner slow(wrapper, dir);
      platform::set_runner_for_testing(&slow);
      (void)dc::recreate_preserving(read, *port, {{extra.string(), "/home/ubuntu/extra"}});
      ::_exit(0);  // only when the stop never came
    }
    int status = 0;
    const bool at_stop = wait_until(
        [&] { return fs::exists(dir / "group") || ::waitpid(child, &status, WNOHANG) == child; },
        std::chrono::seconds(180));
    ::kill(child, SIGKILL);  // a no-op once it has ended
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(at_stop && fs::exists(dir / "group")) << "the rebuild never came to its stop";
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the rebuild was not cut short";
    std::ifstream group_file(dir / "group");
    pid_t group = 0;
    group_file >> group;
    ASSERT_GT(group, 0);

    // The next start: first what the ended run left running, then the recovery.
    auto left = platform::child_groups::end_leftovers(app_dir, std::chrono::seconds(10));
    ASSERT_TRUE(left.ok()) << left.error();
    EXPECT_FALSE(group_runs(group)) << "the stop's engine program outlived the next start";
    auto recovered = dc::recover_interrupted_rebuilds(home.app());
    ASSERT_TRUE(recovered.ok()) << recovered.error();
    ASSERT_EQ(box.status(), "running");

    // The wrapper's wait is over: anything of it still alive stops the old
    // container now, and ends.
    base::testing::write_file(dir / "release", "");
    EXPECT_TRUE(wait_until([&] { return !group_runs(group); }, std::chrono::seconds(120)));
    EXPECT_EQ(box.status(), "running");
    EXPECT_EQ(engine_out({"inspect", "--format", "{{.Id}}", box.name()}), old_id) << "the rebuild was not undone";
    EXPECT_TRUE(box.containers_like_backups().empty());
  }
}

TEST_F(RealEngine, ARenamedSandboxKeepsItsVolumesThroughALaterRebuild) {
  Sandbox box("ren");
  ASSERT_TRUE(box.ok());
  const std::string old_name = box.name();
  box.sh("echo home > /home/ubuntu/home.txt");
  const std::string new_name = old_name + "-new";
  auto r = dc::rename_container(old_name, new_name);
  ASSERT_TRUE(r.ok()) << r.error();
  box.renamed(new_name);
  EXPECT_EQ(box.status(), "running");

  const fs::path proj = tmp_ / "p";
  fs::create_directories(proj);
  auto added = dc::add_mount(new_name, proj.string(), std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(box.sh("cat /home/ubuntu/home.txt"), "home");
  EXPECT_EQ(*dc::volumes_of(new_name), dc::default_volumes(old_name));
  EXPECT_EQ(engine_out({"inspect", "--format", "{{.Config.Hostname}}", new_name}), new_name);
}

TEST_F(RealEngine, StartingOnATakenPortIsRepairedOnANewPort) {
  Sandbox box("port");
  ASSERT_TRUE(box.ok());
  auto old_port = dc::host_port_for(box.name());
  ASSERT_TRUE(old_port.has_value());
  ASSERT_TRUE(engine({"stop", box.name()}).success());

  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(*old_port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  auto start = dc::docker_run({"start", box.name()});
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error_kind(), base::ErrorKind::PortConflict) << start.error();
  auto healed = dc::heal_if_port_conflict(box.name());
  ::close(fd);
  ASSERT_TRUE(healed.ok()) << healed.error();
  ASSERT_TRUE(healed->has_value());
  EXPECT_NE(**healed, *old_port);
  EXPECT_EQ(box.status(), "running");
  EXPECT_EQ(dc::host_port_for(box.name()), **healed);
}

TEST_F(RealEngine, PruningRemovesOnlySnapshotsNothingUses) {
  Sandbox a("prunea"), b("pruneb");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  auto rebuilt = dc::recreate_with_mounts(record_of(b.name()), {});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  const auto b_snapshots = b.snapshots();
  ASSERT_EQ(b_snapshots.size(), 1u);

  rebuilt = dc::recreate_with_mounts(record_of(a.name()), {});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  const auto first = a.snapshots();
  ASSERT_EQ(first.size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));  // a new time stamp, so a new tag
  rebuilt = dc::recreate_with_mounts(record_of(a.name()), {});
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  const auto second = a.snapshots();
  ASSERT_EQ(second.size(), 1u) << "the first snapshot is no longer used";
  EXPECT_NE(second[0], first[0]);
  EXPECT_EQ(b.snapshots(), b_snapshots) << "another sandbox's snapshot is still in use";
  EXPECT_EQ(a.status(), "running");
}

#ifdef FAKE_ENGINE_PATH
// Puts the fake engine program in place of the engine for every engine command.
class FakeEngineRunner : public platform::ProcessRunner {
 public:
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    platform::Command c = cmd;
    c.program = FAKE_ENGINE_PATH;
    return real_runner().run(c);
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_runner().spawn_detached(cmd); }
};

class FakeEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)docker::selection::active_runtime();
  }
  // Runs `fn` against a scenario; answers the logged argument lists.
  template <class Fn>
  std::vector<Args> with_scenario(const nlohmann::json& rules, const std::string& tag, Fn fn) {
    const fs::path log = dir_ / (tag + ".log"), scenario = dir_ / (tag + ".json");
    std::ofstream(scenario) << rules.dump();
    log_env_.set(log.string());
    scenario_env_.set(scenario.string());
    state_env_.set((dir_ / (tag + ".state")).string());
    FakeEngineRunner fake;
    {
      ScopedRunner scope(fake);
      fn();
    }
    std::vector<Args> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto a = nlohmann::json::parse(line).get<Args>();
      if (!a.empty() && a[0] != "version") calls.push_back(a);
    }
    return calls;
  }
  base::testing::TempDir tmp_{"tbtest-rebuild-fake"};
  base::testing::ScopedEnv log_env_{"FAKE_ENGINE_LOG"}, scenario_env_{"FAKE_ENGINE_SCENARIO"},
      state_env_{"FAKE_ENGINE_STATE"};
  fs::path dir_ = tmp_.path();
};

// The engine program's own run: the old container comes back under its name
// by its id, the new one goes by the id its create printed, never by name.
TEST_F(FakeEngine, AFailingStepEndsWithTheOldContainerBackUnderItsName) {
  const std::string old_id(64, 'a'), new_id(64, 'b');
  struct Case {
    const char* verb;
    bool running;
    std::vector<std::string> tail;  // verbs after the failing one
  } cases[] = {
      {"commit", true, {}},
      {"rename", true, {"rmi"}},
      {"create", true, {"rename", "start", "rmi"}},
      {"start", false, {"rm", "rename", "rmi"}},
      {"start", true, {"rm", "rename", "start", "rmi"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.verb) + (c.running ? " running" : " stopped"));
    const dc::ContainerRecord box = dc::record_of(
        nlohmann::json::parse(R"({"Id": ")" + old_id + R"(", "State": {"Status": ")" + (c.running ? "running" : "exited") +
                              R"("}, "Config": {"Labels": {"us.halvorix.tarnow": "1"}}})"),
        "box");
    nlohmann::json rules = nlohmann::json::array({
        {{"args", {c.verb}}, {"exit", 1}, {"stderr", "Error response from daemon: nope\n"}, {"times", 1}},
        {{"args", {"create"}}, {"stdout", new_id + "\n"}},
    });
    base::Status r;
    auto calls = with_scenario(rules, "case" + std::to_string(n++), [&] { r = dc::recreate_preserving(box, 20001, {}); });
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find(" failed: Error response from daemon: nope"), std::string::npos) << r.error();
    size_t at = 0;
    while (at < calls.size() && calls[at][0] != c.verb) ++at;
    ASSERT_LT(at, calls.size());
    std::vector<std::string> tail;
    for (size_t i = at + 1; i < calls.size(); ++i) tail.push_back(calls[i][0]);
    EXPECT_EQ(tail, c.tail);
    for (size_t i = at + 1; i < calls.size(); ++i) {
      if (calls[i][0] == "rm") {
        EXPECT_EQ(calls[i], (Args{"rm", "-f", new_id}));
      }
      if (calls[i][0] == "rename") {
        EXPECT_EQ(calls[i], (Args{"rename", old_id, "box"}));
      }
      if (calls[i][0] == "start") {
        EXPECT_EQ(calls[i], (Args{"start", old_id}));
      }
    }
  }
}

// The engine's answer about the sandbox cannot be had or read: every command
// that rebuilds it stops with that error before it changes anything, instead
// of rebuilding it without its shared folders or volumes.
TEST_F(FakeEngine, AFailedOrUnreadableInspectChangesNothing) {
  const std::string good = R"([{"State": {"Status": "running"},
      "HostConfig": {"PortBindings": {"22/tcp": [{"HostPort": "20001"}]}},
      "Mounts": [{"Type": "bind", "Source": "/srv/a", "Destination": "/home/ubuntu/a"}]}])";
  const struct {
    const char* what;
    nlohmann::json answer;
    std::string error;
  } answers[] = {
      {"a warning line before the JSON", {{"stdout", "WARNING: the engine is old\n" + good}},
       "docker inspect box failed: the engine's answer is not a container description"},
      {"a failed inspect", {{"exit", 1}, {"stderr", "Error response from daemon: busy\n"}},
       "docker inspect box failed: Error response from daemon: busy"},
      {"an empty answer", {{"stdout", ""}},
       "docker inspect box failed: the engine's answer is not a container description"},
  };
  const std::string folder = dir_.string();
  const std::vector<std::pair<const char*, std::function<base::Status()>>> operations = {
      {"add_mount", [&]() -> base::Status {
         auto r = dc::add_mount("box", folder, std::string("/home/ubuntu/b"));
         if (!r.ok()) return r.take_error();
         return {};
       }},
      {"remove_mount", [] { return dc::remove_mount("box", "/home/ubuntu/a"); }},
      {"vm_action stop", [] { return dc::vm_action("box", "stop"); }},
      {"rename_container", [] { return dc::rename_container("box", "box2"); }},
      {"heal_port", []() -> base::Status {
         auto r = dc::heal_port("box");
         if (!r.ok()) return r.take_error();
         return {};
       }},
      {"destroy_container", [] { return dc::destroy_container("box"); }},
  };
  int n = 0;
  for (const auto& a : answers) {
    for (const auto& [op, run] : operations) {
      SCOPED_TRACE(std::string(a.what) + ", " + op);
      nlohmann::json rule = a.answer;
      rule["args"] = {"inspect", "box"};
      rule["exact"] = true;
      nlohmann::json rules = nlohmann::json::array({rule, {{"args", {"port"}}, {"stdout", "127.0.0.1:20001\n"}}});
      base::Status r;
      auto calls = with_scenario(rules, "inspect" + std::to_string(n++), [&] { r = run(); });
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), a.error);
      for (const auto& c : calls)
        EXPECT_TRUE(c[0] == "inspect" || c[0] == "port") << "changed something: " << nlohmann::json(c).dump();
    }
  }
}

// The engine program's own run of a share while another process takes the
// sandbox's name: the share reads the sandbox once, and every step after it
// goes to the id that inspect named. The engine answers a step by the name
// with another process's container (here: a refusal that would fail the
// share), and a second inspect of the name with that other container.
TEST_F(FakeEngine, AShareActsOnTheIdItReadNeverOnTheName) {
  const std::string old_id(64, 'a'), new_id(64, 'b'), other_id(64, 'e');
  auto described = [](const std::string& id) {
    return R"([{"Id": ")" + id + R"(", "Name": "/box", "State": {"Status": "running"},
        "Config": {"Labels": {"us.halvorix.tarnow": "1"}},
        "HostConfig": {"PortBindings": {"22/tcp": [{"HostIp": "127.0.0.1", "HostPort": "20001"}]}},
        "NetworkSettings": {"Ports": {"22/tcp": [{"HostIp": "127.0.0.1", "HostPort": "20001"}]}},
        "Mounts": [{"Type": "bind", "Source": "/srv/a", "Destination": "/home/ubuntu/a"}]}])";
  };
  const nlohmann::json other = {{"exit", 1}, {"stderr", "acted on another process's box\n"}};
  auto by_name = [&](nlohmann::json args) {
    nlohmann::json rule = other;
    rule["args"] = std::move(args);
    return rule;
  };
  nlohmann::json rules = nlohmann::json::array({
      {{"args", {"inspect", "box"}}, {"exact", true}, {"stdout", described(old_id)}, {"times", 1}},
      {{"args", {"inspect", "box"}}, {"exact", true}, {"stdout", described(other_id)}},
      by_name({"commit", "*", "*", "box"}),
      by_name({"rename", "box"}),
      by_name({"stop", "box"}),
      by_name({"start", "box"}),
      by_name({"rm", "-f", "box"}),
      by_name({"port", "box"}),
      {{"args", {"create"}}, {"stdout", new_id + "\n"}},
  });
  const std::string folder = dir_.string();
  base::Result<state::SharedFolder> added = base::err("not run");
  Args want_create;
  auto calls = with_scenario(rules, "share", [&] {
    added = dc::add_mount("box", folder, std::string("/home/ubuntu/b"));
    // The snapshot's name is the rebuild's; the rest of the create is known.
    want_create = dc::create_args("box", "SNAP", {{"/srv/a", "/home/ubuntu/a"}, {folder, "/home/ubuntu/b"}}, 20001,
                                  dc::default_volumes("box"), "");
  });
  ASSERT_TRUE(added.ok()) << added.error();
  std::string snapshot;
  for (const auto& c : calls)
    if (c[0] == "commit") snapshot = c.back();
  ASSERT_FALSE(snapshot.empty());
  const std::string backup = "box-preheal-" + snapshot.substr(snapshot.rfind('-') + 1);
  for (auto& a : want_create)
    if (a == "SNAP") a = snapshot;
  std::vector<Args> changes;
  for (const auto& c : calls)
    if (c[0] != "images" && c[0] != "rmi" && c[0] != "info") changes.push_back(c);
  EXPECT_EQ(changes, (std::vector<Args>{{"inspect", "box"},
                                        dc::commit_args(old_id, snapshot),
                                        {"rename", old_id, backup},
                                        want_create,
                                        {"stop", old_id},
                                        {"start", new_id},
                                        {"rm", "-f", old_id}}));
}

TEST_F(FakeEngine, PruningPassesOnlyTaggedSnapshotsAndIgnoresRefusals) {
  nlohmann::json rules = nlohmann::json::array({
      {{"args", {"images"}}, {"stdout", "tarnow-belfry-heal:a-1\r\n\r\ntarnow-belfry-heal:<none>\nlocalhost/tarnow-belfry-heal:b-2\n"}},
      {{"args", {"rmi", "tarnow-belfry-heal:a-1"}}, {"exit", 1}, {"stderr", "image is being used by running container"}},
  });
  auto calls = with_scenario(rules, "prune", [] { dc::prune_heal_snapshots(); });
  EXPECT_EQ(calls, (std::vector<Args>{dc::snapshot_listing_args(),
                                      {"rmi", "tarnow-belfry-heal:a-1"},
                                      {"rmi", "localhost/tarnow-belfry-heal:b-2"}}));
}
#endif
