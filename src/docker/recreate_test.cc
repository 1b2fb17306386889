#include "docker/recreate.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/test_home.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

// The rebuild locks' files live in the temporary folder: each run of the unit
// tests gets one of its own, so that test programs running at the same time,
// which use the same sandbox names, never hold each other's locks.
class OwnTemporaryFolder : public ::testing::Environment {
 public:
  void SetUp() override {
    dir_.emplace("tbtest-unit-tmp");
    ::chmod(dir_->path().c_str(), 01777);  // like /tmp: tests that run as another user work there too
    tmpdir_.emplace("TMPDIR", dir_->path().string());
  }
  void TearDown() override {
    tmpdir_.reset();
    dir_.reset();
  }

 private:
  std::optional<base::testing::TempDir> dir_;
  std::optional<base::testing::ScopedEnv> tmpdir_;
};
const auto* const kOwnTemporaryFolder = ::testing::AddGlobalTestEnvironment(new OwnTemporaryFolder);

using Args = std::vector<std::string>;
using platform::FakeRunner;

std::vector<Args> engine_calls(const FakeRunner& fake) { return fake.engine_arg_lists(); }

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)selection::active_runtime(); }  // settle the engine choice before faking
  FakeRunner fake;
};

const char* kRenamedInspect = R"([{
  "Name": "/new",
  "State": {"Status": "exited", "Error": ""},
  "HostConfig": {"PortBindings": {"22/tcp": [{"HostIp": "127.0.0.1", "HostPort": "21000"}]}},
  "Mounts": [
    {"Type": "volume", "Name": "tarnow-belfry-home-old", "Source": "/var/lib/docker/volumes/x/_data", "Destination": "/home/ubuntu"},
    {"Type": "volume", "Name": "tarnow-belfry-sshkeys-old", "Source": "/var/lib/docker/volumes/y/_data", "Destination": "/etc/ssh/host_keys"},
    {"Type": "bind", "Source": "/src/proj", "Destination": "/home/ubuntu/proj"}
  ]}])";

// The engine's description of a container with nothing but its state.
std::string inspect_with_status(const char* status) {
  return std::string(R"([{"Name": "/box", "State": {"Status": ")") + status + R"("}}])";
}

TEST(CreateArgs, FifteenArgumentsThenTheImageWithoutSharedFolders) {
  const Args expected = {"create", "--name", "box", "--hostname", "box", "--label", "us.halvorix.tarnow=1",
                         "--restart", "unless-stopped", "-p", "127.0.0.1:21996:22/tcp",
                         "-v", "tarnow-belfry-home-box:/home/ubuntu",
                         "-v", "tarnow-belfry-sshkeys-box:/etc/ssh/host_keys", "img:1"};
  EXPECT_EQ(create_args("box", "img:1", {}, 21996), expected);
}

TEST(CreateArgs, SharedFoldersFollowInOrderWithForwardSlashesInTheHostPath) {
  const Args args = create_args("box", "img", {{"C:\\Users\\me\\proj", "/home/ubuntu/proj"}, {"/b", "/x\\y"}}, 20000);
  ASSERT_EQ(args.size(), 20u);
  EXPECT_EQ(Args(args.begin() + 15, args.end()),
            (Args{"-v", "C:/Users/me/proj:/home/ubuntu/proj", "-v", "/b:/x\\y", "img"}));
}

TEST(CreateArgs, GivenVolumesReplaceTheNameDerivedOnes) {
  const Args args = create_args("new", "img", {}, 20000, {"home-vol", "keys-vol"});
  EXPECT_EQ(args[12], "home-vol:/home/ubuntu");
  EXPECT_EQ(args[14], "keys-vol:/etc/ssh/host_keys");
  EXPECT_EQ(args[2], "new");
  EXPECT_EQ(args[4], "new");
}

TEST(HealSnapshotTag, CleansTheNameIntoAnImageTag) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"sandbox-1", "sandbox-1-77"},
      {"M\xC3\xA1y 1", "M-y-1-77"},  // one "-" per character, not per byte
      {".x", "x-77"},
      {"---", "snap-77"},
      {"", "snap-77"},
      {"_x", "_x-77"},
      {"-.a.b", "a.b-77"},
      {"\xF0\x9F\x98\x80z", "z-77"},  // a four-byte character becomes one leading "-"
      {std::string(120, 'a'), std::string(96, 'a') + "-77"},
  };
  for (const auto& c : cases) EXPECT_EQ(heal_snapshot_tag(c.name, 77), c.expected) << c.name;
}

TEST(EpochSeconds, ClockBeforeTheEpochGivesZero) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(epoch_seconds(system_clock::time_point(milliseconds(1700000000999))), 1700000000u);
}

TEST(VolumesFromInspect, ARenamedContainerKeepsItsVolumes) {
  auto doc = nlohmann::json::parse(kRenamedInspect);
  EXPECT_EQ(volumes_from_inspect(doc[0], "new"), (SandboxVolumes{"tarnow-belfry-home-old", "tarnow-belfry-sshkeys-old"}));
  // A bind mount at the home mount point, or no mounts, falls back to the name.
  auto bind_home = nlohmann::json::parse(
      R"({"Mounts": [{"Type": "bind", "Name": "", "Source": "/h", "Destination": "/home/ubuntu"}]})");
  EXPECT_EQ(volumes_from_inspect(bind_home, "n"), default_volumes("n"));
  EXPECT_EQ(volumes_from_inspect(nlohmann::json::object(), "n"),
            (SandboxVolumes{"tarnow-belfry-home-n", "tarnow-belfry-sshkeys-n"}));
}

TEST(PrunableSnapshots, SkipsEmptyAndUntaggedLines) {
  EXPECT_EQ(prunable_snapshots("tarnow-belfry-heal:a-1\r\n\n  \n<none>:<none>\ntarnow-belfry-heal:<none>\n"
                               " localhost/tarnow-belfry-heal:b-2 \n"),
            (Args{"tarnow-belfry-heal:a-1", "localhost/tarnow-belfry-heal:b-2"}));
  EXPECT_TRUE(prunable_snapshots("").empty());
}

TEST_F(RebuildTest, SuccessfulRebuildRunsEveryStepInOrderAndStartsAStoppedSandbox) {
  fake.on_exact({"inspect", "new"}, FakeRunner::ok(kRenamedInspect));
  fake.on({"images"}, FakeRunner::ok("tarnow-belfry-heal:old-1\ntarnow-belfry-heal:<none>\n"));
  platform::ScopedRunner scope(fake);

  ASSERT_TRUE(recreate_preserving("new", 24000, {{"/src/proj", "/home/ubuntu/proj"}}).ok());

  auto calls = engine_calls(fake);
  ASSERT_EQ(calls.size(), 9u);
  ASSERT_EQ(calls[1].size(), 3u);
  const std::string snapshot = calls[1][2];
  ASSERT_EQ(snapshot.rfind("tarnow-belfry-heal:new-", 0), 0u);
  const std::string ts = snapshot.substr(std::string("tarnow-belfry-heal:new-").size());
  const std::string backup = "new-preheal-" + ts;
  const std::vector<Args> expected = {
      {"inspect", "new"},
      {"commit", "new", snapshot},
      {"rename", "new", backup},
      create_args("new", snapshot, {{"/src/proj", "/home/ubuntu/proj"}}, 24000,
                  {"tarnow-belfry-home-old", "tarnow-belfry-sshkeys-old"}),
      {"stop", backup},
      {"start", "new"},
      {"rm", "-f", backup},
      {"images", "tarnow-belfry-heal", "--format", "{{.Repository}}:{{.Tag}}"},
      {"rmi", "tarnow-belfry-heal:old-1"},
  };
  EXPECT_EQ(calls, expected);
}

TEST_F(RebuildTest, BothNamesAreHiddenWhileTheRebuildRunsAndOnlyThen) {
  bool hidden_during = false;
  std::string backup;
  fake.on_call({"rename"}, [&](const platform::Command& c) {
    backup = c.args[2];
    hidden_during = is_inflight("box") && is_inflight(backup);
    return base::Result<platform::Output>(FakeRunner::ok());
  });
  fake.on({"start"}, FakeRunner::exit_with(1, "", "no"));
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_with_status("running")));
  platform::ScopedRunner scope(fake);

  EXPECT_FALSE(recreate_preserving("box", 24000, {}).ok());
  EXPECT_TRUE(hidden_during);
  EXPECT_FALSE(is_inflight("box"));
  EXPECT_FALSE(is_inflight(backup));
}

// Each failing step: the error that reaches the caller and what the rebuild
// does after it (the old container back under its name, started only if it ran).
TEST_F(RebuildTest, EachFailingStepRollsBackToTheOldContainer) {
  struct Case {
    const char* fails;  // the verb that fails
    bool was_running;
    std::vector<std::string> after;  // verbs run after the failing command, "+" marks the sandbox's own name
  } cases[] = {
      {"commit", true, {}},
      {"rename", true, {"rmi"}},
      {"create", false, {"rm", "rename", "rmi"}},
      {"create", true, {"rm", "rename", "start", "rmi"}},
      {"start", false, {"rm", "rename", "rmi"}},
      {"start", true, {"rm", "rename", "start", "rmi"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fails) + (c.was_running ? " running" : " stopped"));
    FakeRunner f;
    f.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_with_status(c.was_running ? "running" : "exited")));
    f.on({c.fails}, FakeRunner::exit_with(1, "", "  engine says no\n")).times(1);
    platform::ScopedRunner scope(f);

    auto r = recreate_preserving("box", 24000, {});
    ASSERT_FALSE(r.ok());
    auto calls = engine_calls(f);
    size_t at = 0;
    while (at < calls.size() && calls[at][0] != c.fails) ++at;
    ASSERT_LT(at, calls.size());
    std::string joined;
    for (size_t i = 0; i < calls[at].size(); ++i) joined += (i ? " " : "") + calls[at][i];
    EXPECT_EQ(r.error(), "docker " + joined + " failed: engine says no");

    std::vector<std::string> verbs;
    for (size_t i = at + 1; i < calls.size(); ++i) verbs.push_back(calls[i][0]);
    EXPECT_EQ(verbs, c.after);
    const std::string snapshot = calls[1][2];
    const std::string backup = "box-preheal-" + snapshot.substr(snapshot.rfind('-') + 1);
    for (size_t i = at + 1; i < calls.size(); ++i) {
      const Args& a = calls[i];
      if (a[0] == "rm") {
        EXPECT_EQ(a, (Args{"rm", "-f", "box"}));
      }
      if (a[0] == "rename") {
        EXPECT_EQ(a, (Args{"rename", backup, "box"}));
      }
      if (a[0] == "start") {
        EXPECT_EQ(a, (Args{"start", "box"}));
      }
      if (a[0] == "rmi") {
        EXPECT_EQ(a, (Args{"rmi", snapshot}));
      }
    }
    EXPECT_EQ(f.count({"images"}), 0u) << "a failed rebuild prunes nothing";
  }
}

// The engine frees the backup's port a moment after its stop: a start refused
// for that reason is tried again instead of undoing the rebuild.
TEST_F(RebuildTest, AStartRefusedForThePortJustFreedIsTriedAgain) {
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_with_status("running")));
  fake.on({"start", "box"},
          FakeRunner::exit_with(1, "", "Error response from daemon: driver failed programming external connectivity: "
                                       "Bind for 127.0.0.1:24000 failed: port is already allocated\n"))
      .times(2);
  platform::ScopedRunner scope(fake);
  auto r = recreate_preserving("box", 24000, {});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(fake.count({"start", "box"}), 3u);
  size_t renames = fake.count({"rename"});
  EXPECT_EQ(renames, 1u) << "no roll-back";
}

TEST_F(RebuildTest, FailingBackupCleanupStillCountsAsSuccess) {
  fake.on({"stop"}, FakeRunner::exit_with(1, "", "x"));
  fake.on({"rm"}, FakeRunner::exit_with(1, "", "x"));
  fake.on({"images"}, FakeRunner::exit_with(1, "", "x"));
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_with_status("running")));
  platform::ScopedRunner scope(fake);
  EXPECT_TRUE(recreate_preserving("box", 24000, {}).ok());
  EXPECT_EQ(fake.count({"rmi"}), 0u);
}

TEST_F(RebuildTest, RecreateWithMountsKeepsThePublishedOrElseTheConfiguredPort) {
  struct Case {
    std::optional<std::string> port_output;  // answer of "port NAME 22/tcp"; nothing: not published
    std::string inspect;
    std::optional<std::string> expected_publish;  // nothing: fails with `error`
    std::string error = NO_SSH_PORT_MESSAGE;
  } cases[] = {
      {"127.0.0.1:25000\n", kRenamedInspect, "127.0.0.1:25000:22/tcp"},
      {std::nullopt, kRenamedInspect, "127.0.0.1:21000:22/tcp"},
      {std::nullopt, R"([{"HostConfig": {"PortBindings": {}}}])", std::nullopt},
      {std::nullopt, "not json", std::nullopt,
       "docker inspect new failed: the engine's answer is not a container description"},
      {std::nullopt, "[]", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inspect.substr(0, 20));
    FakeRunner f;
    if (c.port_output)
      f.on({"port"}, FakeRunner::ok(*c.port_output));
    else
      f.on({"port"}, FakeRunner::exit_with(1, "", "No public port"));
    f.on_exact({"inspect", "new"}, FakeRunner::ok(c.inspect));
    platform::ScopedRunner scope(f);
    auto r = recreate_with_mounts("new", {});
    if (!c.expected_publish) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), c.error);
      EXPECT_EQ(f.count({"commit"}), 0u);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error();
    bool found = false;
    for (auto& a : engine_calls(f))
      if (a[0] == "create") found = a[10] == *c.expected_publish;
    EXPECT_TRUE(found);
  }
}

TEST_F(RebuildTest, PruningSparesTheSnapshotOfARebuildStillRunning) {
  std::string snapshot;
  fake.on_call({"images"}, [&](const platform::Command&) {
    return base::Result<platform::Output>(FakeRunner::ok(snapshot + "\ntarnow-belfry-heal:other-1\n"));
  });
  fake.on_call({"commit"}, [&](const platform::Command& c) {
    snapshot = c.args[2];
    prune_heal_snapshots();  // another sandbox's rebuild finishing meanwhile
    return base::Result<platform::Output>(FakeRunner::ok());
  });
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_with_status("running")));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(recreate_preserving("box", 24000, {}).ok());
  EXPECT_EQ(fake.count({"rmi", snapshot}), 0u);
  EXPECT_EQ(fake.count({"rmi", "tarnow-belfry-heal:other-1"}), 2u);
}

TEST(BackupOwner, NamesTheSandboxOfABackupOnly) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"box-preheal-1700000000", "box"},
      {"a-preheal-b-preheal-12", "a-preheal-b"},
      {"box-preheal-", std::nullopt},
      {"box-preheal-12x", std::nullopt},
      {"-preheal-12", std::nullopt},
      {"box", std::nullopt},
  };
  for (const auto& [name, owner] : cases) EXPECT_EQ(backup_owner(name), owner) << name;
}

// Start-up: passes wait until the backups a crash left are dealt with. Here
// the crash came before the new container existed: the backup is renamed
// back and started; a backup whose rebuild runs in this process is left alone.
TEST_F(RebuildTest, StartUpRecoveryRunsBeforeAnyPassAndPutsALoneBackupBack) {
  fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
  fake.on({"ps"}, FakeRunner::ok("box-preheal-1700000000\nbusy-preheal-5\nplain\n"));
  fake.on_exact({"inspect", "box-preheal-1700000000"}, FakeRunner::ok(inspect_with_status("exited")));
  fake.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
  platform::ScopedRunner scope(fake);
  InflightGuard running = mark_inflight({"busy", "busy-preheal-5"});

  startup_recovery::arm();
  std::atomic<bool> passed{false};
  std::thread page([&] {
    startup_recovery::wait();
    passed = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(passed.load()) << "a pass ran before the recovery";
  startup_recovery::run();
  page.join();
  EXPECT_TRUE(passed.load());

  std::vector<Args> changes;
  for (auto& a : engine_calls(fake))
    if (a[0] != "ps" && a[0] != "inspect" && a[0] != "images") changes.push_back(a);
  EXPECT_EQ(changes, (std::vector<Args>{{"rename", "box-preheal-1700000000", "box"}, {"start", "box"}}));
  EXPECT_EQ(fake.count({"inspect", "busy-preheal-5"}), 0u);
}

// An engine down at start: the recovery waits for it, then runs once.
TEST_F(RebuildTest, StartUpRecoveryWithTheEngineDownRunsOnceItAnswers) {
  fake.on({"version"}, FakeRunner::exit_with(1, "", "Cannot connect to the Docker daemon")).times(3);
  fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
  fake.on({"ps"}, FakeRunner::ok("box-preheal-1700000000\n"));
  fake.on_exact({"inspect", "box-preheal-1700000000"}, FakeRunner::ok(inspect_with_status("exited")));
  fake.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
  platform::ScopedRunner scope(fake);

  startup_recovery::arm();
  startup_recovery::run();
  startup_recovery::wait();  // open although nothing could be done
  EXPECT_EQ(fake.count({"ps"}), 0u);
  startup_recovery::run_if_pending();
  EXPECT_EQ(fake.count({"rename", "box-preheal-1700000000", "box"}), 1u);
  startup_recovery::run_if_pending();
  EXPECT_EQ(fake.count({"ps"}), 1u) << "once only";
}

}  // namespace
}  // namespace docker::container
