#include "docker/recreate.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/test_home.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

using Args = std::vector<std::string>;
using platform::FakeRunner;
using testing::ContainerJson;
using testing::id_for;
using testing::inspect_json;

std::vector<Args> engine_calls(const FakeRunner& fake) { return fake.engine_arg_lists(); }

// The calls that change containers, in order.
std::vector<Args> changes(const FakeRunner& fake) {
  std::vector<Args> out;
  for (auto& a : engine_calls(fake))
    if (a[0] == "commit" || a[0] == "rename" || a[0] == "create" || a[0] == "stop" || a[0] == "start" ||
        a[0] == "rm")
      out.push_back(a);
  return out;
}

const std::string kOldId = id_for("box");
const std::string kNewId = id_for("the new box");

class RebuildTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)selection::active_runtime(); }  // settle the engine choice before faking
  // The sandbox "box" as one inspect described it; its create prints kNewId.
  ContainerRecord sandbox(const std::string& status) {
    fake.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    return testing::record_from(ContainerJson("box").status(status));
  }
  std::string snapshot_of(const FakeRunner& f) {
    for (auto& a : f.engine_arg_lists())
      if (a[0] == "commit") return a.back();
    return {};
  }
  FakeRunner fake;
};

TEST(CreateArgs, FifteenArgumentsThenTheOwnerLabelAndTheImageWithoutSharedFolders) {
  const Args expected = {"create", "--name", "box", "--hostname", "box", "--label", "us.halvorix.tarnow=1",
                         "--restart", "unless-stopped", "-p", "127.0.0.1:21996:22/tcp",
                         "-v", "tarnow-belfry-home-box:/home/ubuntu",
                         "-v", "tarnow-belfry-sshkeys-box:/etc/ssh/host_keys",
                         "--label", "us.halvorix.tarnow.owner=" + std::to_string(::geteuid()), "img:1"};
  EXPECT_EQ(create_args("box", "img:1", {}, 21996), expected);
}

TEST(CreateArgs, SharedFoldersFollowInOrderWithForwardSlashesInTheHostPath) {
  const Args args = create_args("box", "img", {{"C:\\Users\\me\\proj", "/home/ubuntu/proj"}, {"/b", "/x\\y"}}, 20000);
  ASSERT_EQ(args.size(), 22u);
  EXPECT_EQ(Args(args.begin() + 15, args.end() - 3),
            (Args{"-v", "C:/Users/me/proj:/home/ubuntu/proj", "-v", "/b:/x\\y"}));
}

// A rebuild's new container is whose the old one was: the owner label's value
// given explicitly goes as it is, an empty one included (it overrides the
// label that the snapshot carries from its maker).
TEST(CreateArgs, TheOwnerLabelHoldsTheGivenValueOrElseThisUsersUid) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {std::nullopt, "us.halvorix.tarnow.owner=" + std::to_string(::geteuid())},
      {"4242", "us.halvorix.tarnow.owner=4242"},
      {"", "us.halvorix.tarnow.owner="},
  };
  for (const auto& [value, label] : cases) {
    const Args args = create_args("box", "img", {}, 20000, default_volumes("box"), value);
    EXPECT_EQ(Args(args.end() - 3, args.end()), (Args{"--label", label, "img"})) << value.value_or("(none)");
  }
}

TEST(CreateArgs, GivenVolumesReplaceTheNameDerivedOnes) {
  const Args args = create_args("new", "img", {}, 20000, {"home-vol", "keys-vol"});
  EXPECT_EQ(args[12], "home-vol:/home/ubuntu");
  EXPECT_EQ(args[14], "keys-vol:/etc/ssh/host_keys");
  EXPECT_EQ(args[2], "new");
  EXPECT_EQ(args[4], "new");
}

TEST(PrunableSnapshots, SkipsEmptyAndUntaggedLines) {
  EXPECT_EQ(prunable_snapshots("tarnow-belfry-heal:a-1\r\n\n  \n<none>:<none>\ntarnow-belfry-heal:<none>\n"
                               " localhost/tarnow-belfry-heal:b-2 \n"),
            (Args{"tarnow-belfry-heal:a-1", "localhost/tarnow-belfry-heal:b-2"}));
  EXPECT_TRUE(prunable_snapshots("").empty());
}

// A rebuild's engine calls with its snapshot ("SNAP") and backup name
// ("BACKUP") put in from the run, and its create ({"create"}) in full.
std::vector<Args> with_names(std::vector<Args> calls, const std::string& snapshot, const Args& create) {
  const std::string backup = "box-preheal-" + snapshot.substr(snapshot.rfind('-') + 1);
  for (auto& call : calls) {
    if (call == Args{"create"}) call = create;
    for (auto& a : call) {
      if (a == "SNAP") a = snapshot;
      if (a == "BACKUP") a = backup;
    }
  }
  return calls;
}

// Every step of a rebuild acts on an id it holds: the old container's from
// the record it was given, the new one's from its create. The name goes into
// the create alone (and into the rename that gives it back): a container
// that another process puts under the name meanwhile is never committed,
// renamed, stopped, started or removed, and nothing is read again by name.
TEST_F(RebuildTest, EveryStepActsOnTheIdsTheRebuildHolds) {
  const std::string uid = std::to_string(::geteuid());
  const std::vector<state::SharedFolder> folder = {{"/src/proj", "/home/ubuntu/proj"}};
  const SandboxVolumes first_name = {"tarnow-belfry-home-old", "tarnow-belfry-sshkeys-old"};
  const Args commit = {"commit", "--change", "LABEL us.halvorix.tarnow.owner=" + uid, kOldId, "SNAP"};
  const Args aside = {"rename", kOldId, "BACKUP"}, back = {"rename", kOldId, "box"};
  const Args create = {"create"};  // of the case's folders and volumes
  const Args stop_old = {"stop", kOldId}, start_new = {"start", kNewId}, rm_old = {"rm", "-f", kOldId},
             rm_new = {"rm", "-f", kNewId}, start_old = {"start", kOldId};
  const platform::Output port_just_freed = FakeRunner::exit_with(
      1, "", "Error response from daemon: driver failed programming external connectivity: "
             "Bind for 127.0.0.1:24000 failed: port is already allocated\n");
  const platform::Output name_taken =
      FakeRunner::exit_with(1, "", "Conflict. The container name \"/box\" is already in use by container \"" +
                                       std::string(64, 'f') + "\"\n");
  struct Case {
    const char* what;
    ContainerJson old;
    std::vector<state::SharedFolder> mounts;
    std::function<void(FakeRunner&)> engine;  // its answers, before the create's id
    bool ok;
    std::vector<Args> expected;  // the engine's calls, in order, but the pruning after a success
  };
  const Case cases[] = {
      {"a stopped, renamed sandbox gets a folder and runs",
       ContainerJson("box").status("exited").volumes(first_name), folder, [](FakeRunner&) {}, true,
       {commit, aside, create, stop_old, start_new, rm_old}},
      {"the new container's start is refused once for the port just freed", ContainerJson("box"), {},
       [&](FakeRunner& f) { f.on({"start", kNewId}, port_just_freed).times(1); }, true,
       {commit, aside, create, stop_old, start_new, start_new, rm_old}},
      {"the new container does not start: the old one is back and runs", ContainerJson("box"), {},
       [](FakeRunner& f) { f.on({"start", kNewId}, FakeRunner::exit_with(1, "", "no cgroup\n")); }, false,
       {commit, aside, create, stop_old, start_new, rm_new, back, start_old, {"rmi", "SNAP"}}},
      {"another container takes the name once it is free: both are left", ContainerJson("box"), {},
       [&](FakeRunner& f) {
         f.on({"create"}, name_taken);
         f.on_exact(back, name_taken);
       },
       false, {commit, aside, create, back}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner f;
    c.engine(f);
    f.on({"create"}, FakeRunner::ok("Unable to find a local image\n" + kNewId + "\n"));
    f.on({"images"}, FakeRunner::ok("tarnow-belfry-heal:old-1\ntarnow-belfry-heal:<none>\n"));
    platform::ScopedRunner scope(f);

    auto r = recreate_preserving(testing::record_from(c.old), 24000, c.mounts);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    const std::string snapshot = snapshot_of(f);
    ASSERT_EQ(snapshot.rfind("tarnow-belfry-heal:box-", 0), 0u);
    // Made here, under the fake: the create's arguments may ask the engine.
    const Args made = create_args("box", snapshot, c.mounts, 24000, c.old.volumes_.value_or(default_volumes("box")), "");
    std::vector<Args> expected = with_names(c.expected, snapshot, made);
    if (c.ok) {
      // This user's snapshots only, and only after a rebuild that succeeded:
      // another user's rebuild may be using one.
      expected.push_back({"images", "--filter", "reference=tarnow-belfry-heal", "--filter",
                          "label=us.halvorix.tarnow.owner=" + uid, "--format", "{{.Repository}}:{{.Tag}}"});
      expected.push_back({"rmi", "tarnow-belfry-heal:old-1"});
    }
    EXPECT_EQ(engine_calls(f), expected);
  }
}

// The snapshot is this user's (the rebuild is), the new container is whose the
// old one was: this user's, or, made before the owner label, nobody's in particular.
TEST_F(RebuildTest, TheNewContainerIsWhoseTheOldOneWasAndTheSnapshotThisUsers) {
  const std::string uid = std::to_string(::geteuid());
  const std::pair<std::optional<std::string>, std::string> cases[] = {{std::nullopt, ""}, {uid, uid}};
  for (const auto& [owner, carried] : cases) {
    FakeRunner f;
    f.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    platform::ScopedRunner scope(f);
    ASSERT_TRUE(recreate_preserving(testing::record_from(ContainerJson("box").owner(owner)), 24000, {}).ok());
    std::vector<Args> made;
    for (auto& a : f.engine_arg_lists())
      if (a[0] == "create" || a[0] == "commit") made.push_back(a);
    ASSERT_EQ(made.size(), 2u);
    EXPECT_EQ(made[0][2], "LABEL us.halvorix.tarnow.owner=" + uid);
    EXPECT_EQ(made[1][made[1].size() - 2], "us.halvorix.tarnow.owner=" + carried) << owner.value_or("(none)");
  }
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
  const ContainerRecord box = sandbox("running");
  platform::ScopedRunner scope(fake);

  EXPECT_FALSE(recreate_preserving(box, 24000, {}).ok());
  EXPECT_TRUE(hidden_during);
  EXPECT_FALSE(is_inflight("box"));
  EXPECT_FALSE(is_inflight(backup));
}

// Each failing step: the error that reaches the caller, which names the
// sandbox as the page knows it rather than the ids the step ran with, and
// what the rebuild does after it. The old container comes back under its
// name (started only if it ran), known by its id; the new one goes only when
// this rebuild made it, by the id its create printed; nothing is ever
// removed by a name.
TEST_F(RebuildTest, EachFailingStepRollsBackToTheOldContainer) {
  const Args rm_new = {"rm", "-f", kNewId}, back = {"rename", kOldId, "box"}, start_old = {"start", kOldId};
  struct Case {
    const char* fails;  // the verb that fails
    bool was_running;
    std::vector<Args> after;  // the changing calls after the failing one
    bool snapshot_removed;
  } cases[] = {
      {"commit", true, {}, false},
      {"rename", true, {}, true},
      {"create", false, {back}, true},
      {"create", true, {back, start_old}, true},
      {"start", false, {rm_new, back}, true},
      {"start", true, {rm_new, back, start_old}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fails) + (c.was_running ? " running" : " stopped"));
    FakeRunner f;
    f.on({c.fails}, FakeRunner::exit_with(1, "", "  engine says no\n")).times(1);
    f.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    platform::ScopedRunner scope(f);

    auto r = recreate_preserving(testing::record_from(ContainerJson("box").status(c.was_running ? "running" : "exited")),
                                 24000, {});
    ASSERT_FALSE(r.ok());
    auto calls = changes(f);
    size_t at = 0;
    while (at < calls.size() && calls[at][0] != c.fails) ++at;
    ASSERT_LT(at, calls.size());
    std::string shown;
    for (size_t i = 0; i < calls[at].size(); ++i)
      shown += (i ? " " : "") + (calls[at][i] == kOldId || calls[at][i] == kNewId ? std::string("box") : calls[at][i]);
    EXPECT_EQ(r.error(), "docker " + shown + " failed: engine says no");
    EXPECT_EQ(std::vector<Args>(calls.begin() + static_cast<long>(at) + 1, calls.end()), c.after);
    EXPECT_EQ(f.count({"rmi"}), c.snapshot_removed ? 1u : 0u);
    EXPECT_EQ(f.count({"images"}), 0u) << "a failed rebuild prunes nothing";
  }
}

// The name went to another container meanwhile: the rollback leaves it, and
// the backup keeps its name and its snapshot for the recovery.
TEST_F(RebuildTest, ARollbackThatCannotGiveTheNameBackLeavesEverything) {
  fake.on({"start"}, FakeRunner::exit_with(1, "", "no"));
  fake.on_exact({"rename", kOldId, "box"},
                FakeRunner::exit_with(1, "", "Conflict. The container name \"/box\" is already in use"));
  const ContainerRecord box = sandbox("running");
  platform::ScopedRunner scope(fake);
  ASSERT_FALSE(recreate_preserving(box, 24000, {}).ok());
  EXPECT_EQ(fake.count({"rm", "-f", kNewId}), 1u);
  EXPECT_EQ(fake.count({"rm", "-f", "box"}), 0u);
  EXPECT_EQ(fake.count({"rmi"}), 0u) << "the snapshot stays with the backup";
  EXPECT_EQ(fake.count({"start", kOldId}), 0u);
}

// A step that timed out may have been done by the engine all the same: what
// the engine shows afterwards decides the next step.
TEST_F(RebuildTest, AStepThatTimedOutGoesOnFromWhatTheEngineShows) {
  struct Case {
    const char* what;
    const char* verb;                // the step that times out
    std::optional<std::string> now;  // the container it acted on, as inspect shows it afterwards
    bool ok;
    std::vector<std::string> verbs_after;  // the changing verbs after the timed-out step
  } cases[] = {
      {"rename done late", "rename", "{\"Id\": \"" + kOldId + "\", \"Name\": \"/box-preheal-X\"}", true,
       {"create", "stop", "start", "rm"}},
      {"rename not done", "rename", "{\"Id\": \"" + kOldId + "\", \"Name\": \"/box\"}", false, {}},
      {"start done late", "start", "{\"Id\": \"" + kNewId + "\", \"State\": {\"Status\": \"running\"}}", true, {"rm"}},
      {"start not done", "start", "{\"Id\": \"" + kNewId + "\", \"State\": {\"Status\": \"created\"}}", false,
       {"rm", "rename", "start"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner f;
    f.on({c.verb}, FakeRunner::timed_out_output()).times(1);
    f.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    std::string now = c.now.value_or("");
    f.on_call({"inspect"}, [&](const platform::Command& cmd) {
      std::string answer = now;
      // The backup's name carries the rebuild's time stamp.
      if (auto at = answer.find("box-preheal-X"); at != std::string::npos) {
        const std::string snap = snapshot_of(f);
        answer.replace(at, 13, "box-preheal-" + snap.substr(snap.rfind('-') + 1));
      }
      if (cmd.args.size() == 2 && (cmd.args[1] == kOldId || cmd.args[1] == kNewId))
        return base::Result<platform::Output>(FakeRunner::ok("[" + answer + "]"));
      return base::Result<platform::Output>(FakeRunner::exit_with(1, "[]", "No such object"));
    });
    platform::ScopedRunner scope(f);
    auto r = recreate_preserving(testing::record_from(ContainerJson("box").status("running")), 24000, {});
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? "" : r.error());
    if (!c.ok) {
      EXPECT_NE(r.error().find("no answer within"), std::string::npos) << r.error();
    }
    auto calls = changes(f);
    size_t at = 0;
    while (at < calls.size() && calls[at][0] != c.verb) ++at;
    ASSERT_LT(at, calls.size());
    std::vector<std::string> after;
    for (size_t i = at + 1; i < calls.size(); ++i) after.push_back(calls[i][0]);
    EXPECT_EQ(after, c.verbs_after);
  }
}

// The start is tried again only for what the engine said went wrong, never
// for what the message happens to contain: a refusal that merely names a
// bind mount is no port conflict (the message's own "failed" made it look
// like one when the text was matched), and the rebuild rolls back at once.
TEST_F(RebuildTest, OnlyARefusalForATakenPortIsTriedAgain) {
  struct Case {
    const char* engine_says;
    size_t starts;  // of the new container
    bool ok;
  } cases[] = {
      {"Error response from daemon: driver failed programming external connectivity: "
       "Bind for 127.0.0.1:24000 failed: port is already allocated\n",
       3, true},
      {"Error: cannot listen on the TCP port: listen tcp4 127.0.0.1:24000: bind: address already in use\n", 3, true},
      {"Error: bind for /home/ubuntu/proj is not allowed\n", 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine_says);
    FakeRunner f;
    f.on({"start", kNewId}, FakeRunner::exit_with(1, "", c.engine_says)).times(2);
    f.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    platform::ScopedRunner scope(f);
    auto r = recreate_preserving(testing::record_from(ContainerJson("box")), 24000, {});
    EXPECT_EQ(r.ok(), c.ok);
    EXPECT_EQ(f.count({"start", kNewId}), c.starts);
    EXPECT_EQ(f.count({"rename"}), c.ok ? 1u : 2u) << "rolled back only when not tried again";
  }
}

TEST_F(RebuildTest, FailingBackupCleanupStillCountsAsSuccess) {
  fake.on({"stop"}, FakeRunner::exit_with(1, "", "x"));
  fake.on({"rm"}, FakeRunner::exit_with(1, "", "x"));
  fake.on({"images"}, FakeRunner::exit_with(1, "", "x"));
  const ContainerRecord box = sandbox("running");
  platform::ScopedRunner scope(fake);
  EXPECT_TRUE(recreate_preserving(box, 24000, {}).ok());
  EXPECT_EQ(fake.count({"rmi"}), 0u);
}

// Only the application's own container is rebuilt, and only one the engine
// names by an id can be: the rebuild removes what it moved aside by that id.
TEST_F(RebuildTest, AContainerWithoutTheLabelOrAnIdIsNotRebuilt) {
  const std::pair<ContainerJson, std::string> answers[] = {
      {ContainerJson("box").labelled(false),
       "Container \"box\" không phải sandbox của ứng dụng này nên không được thay đổi."},
      {ContainerJson("box").id(""), "docker inspect box failed: the engine's answer names no container"},
      {ContainerJson("box").owner(std::to_string(::geteuid() + 1)),
       "Sandbox \"box\" thuộc về một người dùng khác trên máy này nên không được thay đổi."},
  };
  for (const auto& [answer, message] : answers) {
    FakeRunner f;
    platform::ScopedRunner scope(f);
    auto r = recreate_preserving(testing::record_from(answer), 24000, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), message);
    EXPECT_TRUE(f.engine_arg_lists().empty());
  }
}

TEST_F(RebuildTest, RecreateWithMountsKeepsThePublishedOrElseTheConfiguredPort) {
  struct Case {
    std::optional<uint16_t> published, configured;
    std::optional<std::string> expected_publish;  // nothing: fails with NO_SSH_PORT_MESSAGE
  } cases[] = {
      {25000, 21000, "127.0.0.1:25000:22/tcp"},
      {std::nullopt, 21000, "127.0.0.1:21000:22/tcp"},
      {std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.configured.value_or(0));
    FakeRunner f;
    f.on({"create"}, FakeRunner::ok(kNewId + "\n"));
    platform::ScopedRunner scope(f);
    auto r = recreate_with_mounts(
        testing::record_from(ContainerJson("box").status("exited").published(c.published).port(c.configured)), {});
    if (!c.expected_publish) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), NO_SSH_PORT_MESSAGE);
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
    snapshot = c.args.back();
    prune_heal_snapshots();  // another sandbox's rebuild finishing meanwhile
    return base::Result<platform::Output>(FakeRunner::ok());
  });
  const ContainerRecord box = sandbox("running");
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(recreate_preserving(box, 24000, {}).ok());
  EXPECT_EQ(fake.count({"rmi", snapshot}), 0u);
  EXPECT_EQ(fake.count({"rmi", "tarnow-belfry-heal:other-1"}), 2u);
}

// Start-up recovery against the fake engine: the state file records the
// sandboxes, `ps` lists the backup (and whatever the case adds), inspect
// answers for the backup and for the container under the sandbox's name.
class RecoveryTest : public ::testing::Test {
 protected:
  void SetUp() override { (void)selection::active_runtime(); }
  void record(const std::vector<std::string>& names, const std::vector<state::SharedFolder>& folders = {}) {
    state::AppState s;
    for (const auto& n : names) s.vms.push_back({n, "/k", n, std::nullopt, folders});
    ASSERT_TRUE(state::save(home.app(), s).ok());
  }
  std::vector<state::SharedFolder> recorded_folders(const std::string& name) {
    auto s = state::load(home.app());
    EXPECT_TRUE(s.ok());
    if (s.ok())
      for (const auto& vm : s->vms)
        if (vm.vm_name == name) return vm.mounts;
    return {};
  }
  base::testing::TempHome home{"tbtest-recovery"};
};

TEST_F(RecoveryTest, ActsOnlyOnTheRebuildsOwnContainersByTheirIds) {
  // The rebuild began at 1700000000 (2023-11-14T22:13:20Z) and made its new
  // container five seconds later; its stop of the backup ended two seconds after.
  const uint64_t ts = 1700000000;
  const std::vector<state::SharedFolder> old_folders = {{"/old", "/home/ubuntu/old"}},
                                         new_folders = {{"/new", "/home/ubuntu/new"}};
  const std::string before = "2023-11-14T22:00:00Z", created = "2023-11-14T22:13:25Z",
                    stopped = "2023-11-14T22:13:27Z", later = "2023-11-14T23:30:00Z";
  const std::string never = "0001-01-01T00:00:00Z";
  struct Case {
    const char* what;
    bool owner_recorded = true, backup_recorded = false;
    std::string backup_status = "exited", backup_started, backup_finished;
    std::optional<ContainerJson> current;  // under the sandbox's name; its `name` is filled in
    enum { kNothing, kPutBack, kFinish, kUndo, kDropBackup } outcome;
    bool line = false;
  };
  // "SNAPSHOT" stands for the snapshot of the case's rebuild; Podman's
  // containers name a local image with "localhost/" in front.
  const ContainerJson own_never_ran = ContainerJson().status("created").started_at(never).created(created).image("SNAPSHOT");
  const ContainerJson own_ran =
      ContainerJson().status("running").started_at("2023-11-14T22:13:29Z").created(created).image("localhost/SNAPSHOT");
  const std::vector<Case> cases = {
      {"lone backup", true, false, "exited", before, stopped, std::nullopt, Case::kPutBack},
      {"lone running backup", true, false, "running", before, never, std::nullopt, Case::kPutBack},
      {"another user's sandbox", false, false, "exited", before, stopped, std::nullopt, Case::kNothing},
      {"a recorded sandbox of the backup form", true, true, "running", before, never, std::nullopt, Case::kNothing},
      {"the user's own container holds the name", true, false, "exited", before, stopped,
       ContainerJson().image("ubuntu:24.04").labelled(false), Case::kNothing, true},
      {"another sandbox holds the name", true, false, "exited", before, stopped, ContainerJson{}, Case::kNothing, true},
      {"new never ran, backup runs", true, false, "running", before, never, own_never_ran, Case::kUndo},
      {"new never ran, backup stopped by the rebuild", true, false, "exited", before, stopped, own_never_ran,
       Case::kFinish},
      {"new never ran, backup started in the second the rebuild began", true, false, "exited",
       "2023-11-14T22:13:20.400Z", stopped, own_never_ran, Case::kFinish},
      {"new never ran, backup started again", true, false, "exited", "2023-11-14T22:20:00Z", later, own_never_ran,
       Case::kUndo},
      {"new never ran, backup ended long after", true, false, "exited", before, later, own_never_ran, Case::kUndo},
      {"new ran, backup stopped", true, false, "exited", before, stopped, own_ran, Case::kDropBackup},
      {"new ran, backup runs", true, false, "running", "2023-11-14T22:40:00Z", never, own_ran, Case::kNothing, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string owner = "box" + std::to_string(n++);
    const std::string backup = owner + "-preheal-" + std::to_string(ts);
    std::vector<std::string> recorded = {"unrelated"};
    if (c.owner_recorded) recorded.push_back(owner);
    if (c.backup_recorded) recorded.push_back(backup);
    record(recorded);
    const std::string b_id = id_for(backup);
    ContainerJson b = ContainerJson(backup).status(c.backup_status).started_at(c.backup_started);
    b.finished_at(c.backup_finished).created("2023-11-01T00:00:00Z").binds(old_folders).volumes(default_volumes(owner));
    FakeRunner f;
    f.on({"ps"}, FakeRunner::ok(backup + "\n" + owner + "x-preheal-01\nunrelated\n"));
    f.on_exact({"inspect", backup}, FakeRunner::ok(inspect_json(b)));
    // By its id, a container shows what the recovery made of it: running.
    f.on_exact({"inspect", b_id}, FakeRunner::ok(inspect_json(ContainerJson(b).status("running"))));
    std::string n_id;
    if (c.current) {
      ContainerJson cur = *c.current;
      cur.name(owner).binds(new_folders);
      if (auto at = cur.image_.find("SNAPSHOT"); at != std::string::npos)
        cur.image_.replace(at, 8, snapshot_ref(owner, ts));
      n_id = id_for(owner);
      f.on_exact({"inspect", owner}, FakeRunner::ok(inspect_json(cur)));
      f.on_exact({"inspect", n_id}, FakeRunner::ok(inspect_json(ContainerJson(cur).status("running"))));
    } else {
      f.on_exact({"inspect", owner}, FakeRunner::exit_with(1, "[]", "Error: No such object: " + owner));
    }
    platform::ScopedRunner scope(f);
    ::testing::internal::CaptureStderr();
    auto r = recover_interrupted_rebuilds(home.app());
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r.ok()) << r.error();

    std::vector<Args> expected;
    std::vector<state::SharedFolder> folders_after;
    switch (c.outcome) {
      case Case::kNothing:
        break;
      case Case::kPutBack:
        expected = {{"rename", b_id, owner}};
        if (c.backup_status != "running") expected.push_back({"start", b_id});
        folders_after = old_folders;
        break;
      case Case::kUndo:
        expected = {{"rm", "-f", n_id}, {"rename", b_id, owner}};
        if (c.backup_status != "running") expected.push_back({"start", b_id});
        folders_after = old_folders;
        break;
      case Case::kFinish:
        expected = {{"start", n_id}, {"rm", "-f", b_id}};
        folders_after = new_folders;
        break;
      case Case::kDropBackup:
        expected = {{"rm", "-f", b_id}};
        folders_after = new_folders;
        break;
    }
    EXPECT_EQ(changes(f), expected);
    if (c.owner_recorded) {
      EXPECT_EQ(recorded_folders(owner), folders_after);
    }
    EXPECT_EQ(err.find("[rebuild-recovery] " + owner + ": ") != std::string::npos, c.line) << err;
    EXPECT_EQ(f.count({"inspect", owner + "x-preheal-01"}), 0u) << "a leading zero is not the form a rebuild writes";
  }
}

// A recovery whose new container cannot start undoes the rebuild instead.
TEST_F(RecoveryTest, ANewContainerThatWillNotStartIsUndone) {
  record({"box"});
  const std::string backup = "box-preheal-1700000000";
  FakeRunner f;
  f.on({"ps"}, FakeRunner::ok(backup + "\n"));
  f.on_exact({"inspect", backup},
             FakeRunner::ok(inspect_json(ContainerJson(backup).status("exited").started_at("2023-11-14T22:00:00Z")
                                             .finished_at("2023-11-14T22:13:27Z"))));
  const ContainerJson fresh = ContainerJson("box").status("created").started_at("0001-01-01T00:00:00Z")
                                  .created("2023-11-14T22:13:25Z").image(snapshot_ref("box", 1700000000));
  f.on_exact({"inspect", "box"}, FakeRunner::ok(inspect_json(fresh)));
  f.on({"start", id_for("box")}, FakeRunner::exit_with(1, "", "no such image"));
  f.on_exact({"inspect", id_for(backup)}, FakeRunner::ok(inspect_json(ContainerJson(backup).status("running"))));
  platform::ScopedRunner scope(f);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recover_interrupted_rebuilds(home.app()).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(changes(f), (std::vector<Args>{{"start", id_for("box")},
                                           {"rm", "-f", id_for("box")},
                                           {"rename", id_for(backup), "box"},
                                           {"start", id_for(backup)}}));
  EXPECT_NE(err.find("[rebuild-recovery] box: docker start " + id_for("box") + " failed: no such image"),
            std::string::npos)
      << err;
}

// A sandbox that ran before its rebuild runs after the recovery: the
// container left is looked at again by its id and started again when a stop
// that the ended run had given reached it meanwhile; a start that then fails
// is said. One that did not run before is only put back and started, as ever.
TEST_F(RecoveryTest, ASandboxThatRanBeforeItsRebuildRunsAfterTheRecovery) {
  const uint64_t ts = 1700000000;  // 2023-11-14T22:13:20Z
  const std::string before = "2023-11-14T22:00:00Z", stopped = "2023-11-14T22:13:27Z";
  const std::string never = "0001-01-01T00:00:00Z";
  const ContainerJson never_ran =
      ContainerJson().status("created").started_at(never).created("2023-11-14T22:13:25Z").image("SNAPSHOT");
  struct Case {
    const char* what;
    std::string backup_status, backup_finished;
    bool new_container;  // the rebuild's own, never started, holds the name
    bool start_fails = false;
    enum { kBackup, kNew } left;
    int starts;  // of the container left
  };
  const Case cases[] = {
      {"put back, running when looked at", "running", never, false, false, Case::kBackup, 1},
      {"put back, stopped by the rebuild", "exited", stopped, false, false, Case::kBackup, 2},
      {"undone", "running", never, true, false, Case::kBackup, 1},
      {"finished", "exited", stopped, true, false, Case::kNew, 2},
      {"put back, its start again fails", "running", never, false, true, Case::kBackup, 1},
      {"stopped before the rebuild, put back", "exited", before, false, false, Case::kBackup, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string owner = "ran" + std::to_string(n++);
    const std::string backup = owner + "-preheal-" + std::to_string(ts);
    record({owner});
    const std::string b_id = id_for(backup), n_id = id_for(owner);
    const ContainerJson b =
        ContainerJson(backup).status(c.backup_status).started_at(before).finished_at(c.backup_finished);
    FakeRunner f;
    f.on({"ps"}, FakeRunner::ok(backup + "\n"));
    f.on_exact({"inspect", backup}, FakeRunner::ok(inspect_json(b)));
    if (c.new_container) {
      ContainerJson cur = never_ran;
      cur.name(owner).image(snapshot_ref(owner, ts));
      f.on_exact({"inspect", owner}, FakeRunner::ok(inspect_json(cur)));
    } else {
      f.on_exact({"inspect", owner}, FakeRunner::exit_with(1, "[]", "Error: No such object: " + owner));
    }
    // Whichever is left shows stopped by its id: what the ended run's stop
    // did after the recovery's own steps.
    const std::string& left = c.left == Case::kBackup ? b_id : n_id;
    const std::string& left_name = c.left == Case::kBackup ? backup : owner;
    f.on_exact({"inspect", left}, FakeRunner::ok(inspect_json(ContainerJson(left_name).status("exited"))));
    if (c.start_fails) f.on({"start", left}, FakeRunner::exit_with(1, "", "injected start failure"));
    platform::ScopedRunner scope(f);
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(recover_interrupted_rebuilds(home.app()).ok());
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(f.count({"start", left}), static_cast<size_t>(c.starts));
    EXPECT_EQ(f.count({"rm", "-f", c.left == Case::kBackup ? n_id : b_id}), c.new_container ? 1u : 0u);
    EXPECT_EQ(err.find("[rebuild-recovery] " + owner + ": \"" + owner + "\" ran before its rebuild but does not run") !=
                  std::string::npos,
              c.start_fails)
        << err;
  }
}

// A state file that cannot be read says nothing of whose sandboxes these are:
// nothing is touched.
TEST_F(RecoveryTest, AnUnreadableStateFileTouchesNothing) {
  base::testing::write_file(home.state_file(), "{ not json");
  FakeRunner f;
  f.on({"ps"}, FakeRunner::ok("box-preheal-1700000000\n"));
  platform::ScopedRunner scope(f);
  EXPECT_FALSE(recover_interrupted_rebuilds(home.app()).ok());
  EXPECT_EQ(f.count({"ps"}), 0u);
  EXPECT_TRUE(changes(f).empty());
}

// Start-up: passes wait until the backups a crash left are dealt with; a
// backup whose rebuild runs in this process is left alone.
TEST_F(RecoveryTest, StartUpRecoveryRunsBeforeAnyPassAndLeavesARunningRebuildAlone) {
  record({"box", "busy"});
  FakeRunner fake;
  fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
  fake.on({"ps"}, FakeRunner::ok("box-preheal-1700000000\nbusy-preheal-5\nplain\n"));
  fake.on_exact({"inspect", "box-preheal-1700000000"},
                FakeRunner::ok(inspect_json(ContainerJson("box-preheal-1700000000").status("exited"))));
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
  startup_recovery::run(home.app());
  page.join();
  EXPECT_TRUE(passed.load());

  const std::string id = id_for("box-preheal-1700000000");
  EXPECT_EQ(changes(fake), (std::vector<Args>{{"rename", id, "box"}, {"start", id}}));
  EXPECT_EQ(fake.count({"inspect", "busy-preheal-5"}), 0u);
}

// However the recovery ends, the page's passes do not wait for ever.
TEST_F(RecoveryTest, TheGateOpensWhenTheRecoveryThrowsOrTheEngineIsDown) {
  record({"box"});
  for (const bool engine_up : {true, false}) {
    SCOPED_TRACE(engine_up ? "throws" : "engine down");
    FakeRunner fake;
    if (engine_up) {
      fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
      fake.on_call({"ps"}, [](const platform::Command&) -> base::Result<platform::Output> {
        throw std::runtime_error("runner broke");
      });
    } else {
      fake.on({"version"}, FakeRunner::exit_with(1, "", "Cannot connect to the Docker daemon"));
    }
    platform::ScopedRunner scope(fake);
    startup_recovery::arm();
    ::testing::internal::CaptureStderr();
    startup_recovery::run(home.app());
    const std::string err = ::testing::internal::GetCapturedStderr();
    startup_recovery::wait();  // returns: the gate is open
    EXPECT_EQ(fake.count({"rename"}), 0u);
    if (engine_up) {
      EXPECT_NE(err.find("[rebuild-recovery] *: runner broke"), std::string::npos) << err;
    }
  }
}

}  // namespace
}  // namespace docker::container
