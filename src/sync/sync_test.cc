#include "sync/sync.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <sstream>
#include <thread>

#include "docker/actions.h"
#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "docker/install.h"
#include "platform/fake_runner.h"
#include "state/ssh_config.h"
#include "state/state.h"
#include "sync/mcp.h"
#include "sync/sync_commands.h"
#include "sync/sync_test_env.h"

namespace {

using nlohmann::json;
namespace sync = tarnow::sync;
using platform::FakeRunner;

// A fake engine: the probe answers, `ps` prints `ps_text`, `inspect` knows no
// container unless told, exec reads and writes the fake mcp.json files. Every
// engine command and every event lands in one timeline.
class ReconcileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sync::mcp_seen::clear_for_testing();
    fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
    // Every container is a sandbox, of an id of its own; the timeline names
    // an exec by the sandbox whose id it runs on.
    fake.on_call({"container", "inspect"}, [this](const platform::Command& c) {
      const std::string& name = c.args.back();
      std::lock_guard<std::mutex> lock(mu);
      names_by_id[docker::container::testing::id_for(name)] = name;
      return base::Result<platform::Output>(
          FakeRunner::ok(docker::container::testing::inspect_json(docker::container::testing::ContainerJson(name))));
    });
    fake.on_call({"ps"}, [this](const platform::Command& c) {
      if (after_ps) after_ps();
      note("ps");
      if (while_listing) while_listing();
      std::lock_guard<std::mutex> lock(mu);
      (void)c;
      return base::Result<platform::Output>(FakeRunner::ok(ps_text));
    });
    fake.on_call({"inspect"}, [this](const platform::Command& c) {
      note("inspect " + c.args.at(1));
      std::lock_guard<std::mutex> lock(mu);
      auto it = inspect_answers.find(c.args.at(1));
      if (it != inspect_answers.end()) return it->second;
      return base::Result<platform::Output>(FakeRunner::exit_with(1, "[]", "Error: No such object"));
    });
    fake.on_call({"exec"}, [this](const platform::Command& c) {
      const std::string& target = c.args.at(c.args.at(1) == "-i" ? 4 : 3);
      std::string shown;
      {
        std::lock_guard<std::mutex> lock(mu);
        auto it = names_by_id.find(target);
        shown = it != names_by_id.end() ? it->second : "by name " + target;
      }
      note(std::string(c.args.at(1) == "-i" ? "write " : "read ") + shown);
      return inner.run(c);
    });
    files.install(inner);
    events.on_event = [this](const std::string& name) { note("event " + name); };
  }

  void note(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    timeline.push_back(what);
  }
  std::vector<std::string> take_timeline() {
    std::lock_guard<std::mutex> lock(mu);
    return std::exchange(timeline, {});
  }
  void set_ps(std::string text) {
    std::lock_guard<std::mutex> lock(mu);
    ps_text = std::move(text);
  }
  void answer_inspect(const std::string& name, platform::Output answer) {
    std::lock_guard<std::mutex> lock(mu);
    inspect_answers.insert_or_assign(name, base::Result<platform::Output>(std::move(answer)));
  }
  void store(const std::string& json_text) { synctest::write_file(home.state_file(), json_text); }
  state::AppState stored() {
    auto s = state::load_from(home.state_file());
    EXPECT_TRUE(s) << s.error();
    return s ? *s : state::AppState{};
  }
  const state::VmEntry* entry(const state::AppState& s, const std::string& name) {
    for (const auto& e : s.vms)
      if (e.vm_name == name) return &e;
    return nullptr;
  }
  base::Result<sync::ReconcileSummary> pass() { return sync::reconcile(events.handle()); }

  synctest::TempHome home;
  FakeRunner fake;
  FakeRunner inner;  // the sandbox files behind exec
  platform::ScopedRunner scope{fake};
  docker::container::ScopedQueryRuntime rt{docker::ContainerRuntime::Docker};
  synctest::FakeSandboxFiles files;
  synctest::EventLog events;

  std::function<void()> while_listing;  // runs inside each listing, if set before the passes start
  std::function<void()> after_ps;  // runs while the listing is answered
  std::mutex mu;  // guards the four below
  std::string ps_text;
  std::map<std::string, base::Result<platform::Output>> inspect_answers;
  std::vector<std::string> timeline;
  std::map<std::string, std::string> names_by_id;  // the sandboxes the label look answered for
};

const char* kThreeBoxes = R"({"vms": [
  {"vm_name": "alpha", "key_path": "/k/alpha", "host_alias": "alpha-alias", "last_ip": null},
  {"vm_name": "beta", "key_path": "/k/beta", "host_alias": "beta", "last_ip": "127.0.0.1"}
], "service_api_key": "sk-pass"})";

TEST_F(ReconcileTest, RunsItsStepsInOrderAndIsQuietOnceInLine) {
  store(kThreeBoxes);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n"
         "beta|exited|\n"
         "gamma|running|127.0.0.1:20003->22/tcp\n");
  sync::mcp_seen::insert("beta");
  // The address events come after the save: the page reloads from the file.
  std::vector<std::optional<std::string>> alpha_ip_at_event;
  events.on_event = [this, &alpha_ip_at_event](const std::string& name) {
    note("event " + name);
    if (name == sync::IP_CHANGED_EVENT) alpha_ip_at_event.push_back(entry(stored(), "alpha")->last_ip);
  };

  auto summary = pass();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(take_timeline(), (std::vector<std::string>{"ps", "inspect beta", "event vm-ip-changed",
                                                       "event vm-ip-changed", "read alpha", "write alpha",
                                                       "event vm-mcp-synced", "read gamma", "write gamma",
                                                       "event vm-mcp-synced"}));
  EXPECT_EQ(summary->updated, 2u);
  EXPECT_EQ(summary->changes,
            (std::vector<sync::IpChange>{{"alpha", "alpha-alias", std::nullopt, "127.0.0.1"},
                                         {"gamma", "gamma", std::nullopt, "127.0.0.1"}}));
  EXPECT_EQ(alpha_ip_at_event, (std::vector<std::optional<std::string>>{"127.0.0.1", "127.0.0.1"}));

  auto ev = events.snapshot();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].second, json({{"vm_name", "alpha"}, {"host_alias", "alpha-alias"}, {"old_ip", nullptr},
                                {"new_ip", "127.0.0.1"}}));
  EXPECT_EQ(ev[2].second, json("alpha"));
  EXPECT_EQ(ev[3].second, json("gamma"));

  state::AppState after = stored();
  EXPECT_EQ(entry(after, "alpha")->last_ip, "127.0.0.1");
  EXPECT_EQ(entry(after, "beta")->last_ip, std::nullopt);
  EXPECT_EQ(entry(after, "gamma"), nullptr);  // the pass records no new sandbox
  EXPECT_TRUE(sync::mcp_seen::contains("alpha"));
  EXPECT_FALSE(sync::mcp_seen::contains("beta"));

  std::string config = synctest::read_file(home.ssh_config());
  EXPECT_NE(config.find("Host alpha-alias\n    HostName 127.0.0.1\n    Port 20001\n    User ubuntu\n"
                        "    IdentityFile /k/alpha\n"),
            std::string::npos)
      << config;
  EXPECT_NE(config.find("Host gamma\n    HostName 127.0.0.1\n    Port 20003\n    User ubuntu\n    IdentityFile " +
                        state::default_key_path() + "\n"),
            std::string::npos)
      << config;
  EXPECT_EQ(config.find("Host beta"), std::string::npos);

  // Second pass: alpha is in line; gamma, unknown to the state file, is
  // reported again; nothing is written and no MCP check runs.
  std::string before = synctest::read_file(home.state_file());
  auto second = pass();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->changes, (std::vector<sync::IpChange>{{"gamma", "gamma", std::nullopt, "127.0.0.1"}}));
  EXPECT_EQ(take_timeline(), (std::vector<std::string>{"ps", "inspect beta", "event vm-ip-changed"}));
  EXPECT_EQ(synctest::read_file(home.state_file()), before);
  // The page receives the records' own key order.
  EXPECT_EQ(sync::to_json(*second).dump(),
            R"({"updated":1,"changes":[{"vm_name":"gamma","host_alias":"gamma","old_ip":null,"new_ip":"127.0.0.1"}]})");
}

// Every pass leaves each running sandbox's block in the file; a file that
// already holds exactly that text (blocks, order, mode 600) is not rewritten.
// A removal or a rename that ends while a pass runs (after its listing):
// the pass must not write the old name's block back.
TEST_F(ReconcileTest, ASandboxRemovedOrRenamedAfterTheListingGetsNoBlockBack) {
  const struct {
    const char* what;
    std::function<void(const base::AppHandle&)> meanwhile;
    std::vector<std::string> aliases;  // Host blocks afterwards
    const char* gone;                  // the container name no change may be reported for
  } cases[] = {
      {"removed",
       [](const base::AppHandle& app) {
         ASSERT_TRUE(state::remove_vm(app, "alpha"));
         ASSERT_TRUE(ssh_config::remove_host_alias("alpha-alias"));
       },
       {"gamma"},
       "alpha"},
      {"renamed",
       [](const base::AppHandle& app) {
         ASSERT_TRUE(state::update(app, [](state::AppState& s) -> base::Status {
           s.vms[0].vm_name = s.vms[0].host_alias = "alpha2";
           return {};
         }));
         ASSERT_TRUE(ssh_config::remove_host_alias("alpha-alias"));
         ASSERT_TRUE(ssh_config::upsert_host("alpha2", "127.0.0.1", 20001, "ubuntu", "/k/alpha"));
       },
       {"alpha2", "gamma"},
       "alpha"},
      {"a container the state file never knew, removed",
       [](const base::AppHandle& app) { ASSERT_TRUE(docker::container::remove_vm(app, "gamma")); },
       {"alpha-alias"},
       "gamma"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    store(kThreeBoxes);
    std::filesystem::remove(home.ssh_config());
    ASSERT_TRUE(ssh_config::upsert_host("alpha-alias", "127.0.0.1", 20001, "ubuntu", "/k/alpha"));
    set_ps("alpha|running|127.0.0.1:20001->22/tcp\ngamma|running|127.0.0.1:20003->22/tcp\n");
    const base::AppHandle app = events.handle();
    after_ps = [&] { c.meanwhile(app); };
    auto summary = pass();
    after_ps = nullptr;
    ASSERT_TRUE(summary) << summary.error();
    std::vector<std::string> aliases;
    std::istringstream config(synctest::read_file(home.ssh_config()));
    for (std::string line; std::getline(config, line);)
      if (line.rfind("Host ", 0) == 0) aliases.push_back(line.substr(5));
    EXPECT_EQ(aliases, c.aliases);
    for (const auto& change : summary->changes) EXPECT_NE(change.vm_name, c.gone);
  }
}

// A backup container (a rebuild's, here or in another process) is no
// sandbox of its own: the pass writes it no Host block, runs no MCP exec in
// it, reports no address, and leaves its sandbox, whose rebuild is under way
// or was cut short, unrepaired. A recorded sandbox that only looks like a
// backup is a sandbox like any other, and its look-alike owner is repaired.
TEST_F(ReconcileTest, BackupContainersAreLeftOutOfThePassEntirely) {
  store(R"({"vms": [
    {"vm_name": "x", "key_path": "/k/x", "host_alias": "x", "last_ip": null},
    {"vm_name": "x-preheal-1", "key_path": "/k/x1", "host_alias": "x-preheal-1", "last_ip": null}
  ], "service_api_key": "sk-pass"})");
  set_ps("gamma|created|\n"
         "gamma-preheal-1700000000|running|127.0.0.1:20003->22/tcp\n"
         "x|exited|\n"
         "x-preheal-1|running|127.0.0.1:20004->22/tcp\n");
  auto summary = pass();
  ASSERT_TRUE(summary) << summary.error();
  auto timeline = take_timeline();
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "inspect gamma"), 0) << "its rebuild knows its folders";
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "inspect x"), 1) << "a look-alike name proves nothing";
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "read gamma-preheal-1700000000"), 0);
  EXPECT_EQ(std::count(timeline.begin(), timeline.end(), "read x-preheal-1"), 1);
  EXPECT_EQ(summary->changes, (std::vector<sync::IpChange>{{"x-preheal-1", "x-preheal-1", std::nullopt, "127.0.0.1"}}));
  const std::string config = synctest::read_file(home.ssh_config());
  EXPECT_EQ(config.find("gamma"), std::string::npos) << config;
  EXPECT_NE(config.find("Host x-preheal-1\n"), std::string::npos) << config;
}

// On an engine that another user shares: that user's sandboxes are neither
// repaired nor written into this user's SSH configuration, get no address and
// no MCP configuration (it would carry this user's key), whatever the state
// file says; this user's own and those made before the owner label are.
TEST_F(ReconcileTest, AnotherUsersSandboxesAreLeftOutOfThePassEntirely) {
  const std::string me = std::to_string(::geteuid());
  const std::string other = std::to_string(::geteuid() + 1);
  store(R"({"vms": [
    {"vm_name": "theirs", "key_path": "/k/theirs", "host_alias": "theirs", "last_ip": "127.0.0.1"}
  ], "service_api_key": "sk-pass"})");
  set_ps("mine|running|127.0.0.1:20001->22/tcp|" + me + "\n" +
         "old|running|127.0.0.1:20002->22/tcp|\n" +
         "theirs|exited||" + other + "\n" +
         "theirs-up|running|127.0.0.1:20004->22/tcp|" + other + "\n");
  auto summary = pass();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(take_timeline(), (std::vector<std::string>{"ps", "event vm-ip-changed", "event vm-ip-changed",
                                                       "read mine", "write mine", "event vm-mcp-synced",
                                                       "read old", "write old", "event vm-mcp-synced"}))
      << "nothing of the other user's is inspected, repaired or configured";
  EXPECT_EQ(summary->changes, (std::vector<sync::IpChange>{{"mine", "mine", std::nullopt, "127.0.0.1"},
                                                           {"old", "old", std::nullopt, "127.0.0.1"}}));
  const std::string config = synctest::read_file(home.ssh_config());
  EXPECT_EQ(config.find("theirs"), std::string::npos) << config;
  EXPECT_NE(config.find("Host mine\n"), std::string::npos) << config;
  EXPECT_EQ(entry(stored(), "theirs")->last_ip, "127.0.0.1");  // not cleared: not seen at all
}

TEST_F(ReconcileTest, HostBlocksAreRewrittenUnlessAlreadyInLine) {
  store(kThreeBoxes);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\ngamma|running|127.0.0.1:20003->22/tcp\n");
  auto inode = [&] {
    struct stat st {};
    ::stat(home.ssh_config().c_str(), &st);
    return st.st_ino;
  };
  ASSERT_TRUE(pass());
  const std::string in_line = synctest::read_file(home.ssh_config());
  const auto first = inode();

  ASSERT_TRUE(pass());
  EXPECT_EQ(inode(), first);  // nothing to change: no write
  EXPECT_EQ(synctest::read_file(home.ssh_config()), in_line);

  std::filesystem::permissions(home.ssh_config(), std::filesystem::perms(0644));
  ASSERT_TRUE(pass());
  EXPECT_EQ(inode(), first) << "the user's own mode is no reason to rewrite";
  EXPECT_EQ(std::filesystem::status(home.ssh_config()).permissions(), std::filesystem::perms(0644));
  EXPECT_EQ(synctest::read_file(home.ssh_config()), in_line);

  // A block that went is appended again; the one that stayed is not moved.
  ASSERT_TRUE(ssh_config::remove_host_alias("alpha-alias"));
  ASSERT_TRUE(pass());
  const std::string again = synctest::read_file(home.ssh_config());
  EXPECT_EQ(again, ssh_config::removed_text(in_line, "alpha-alias") +
                       ssh_config::host_block("alpha-alias", "127.0.0.1", 20001, "ubuntu", "/k/alpha"));

  // The user's lines after the blocks stay where they are, and the blocks too.
  const std::string users = again + "Host mine\n    HostName example.org";
  synctest::write_file(home.ssh_config(), users);
  ASSERT_TRUE(pass());
  EXPECT_EQ(synctest::read_file(home.ssh_config()), users);
}

TEST_F(ReconcileTest, EmptyViewChangesNothing) {
  store(kThreeBoxes);
  std::string before = synctest::read_file(home.state_file());
  set_ps("");
  auto summary = pass();
  ASSERT_TRUE(summary);
  EXPECT_EQ(*summary, sync::ReconcileSummary{});
  EXPECT_EQ(synctest::read_file(home.state_file()), before);
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_FALSE(std::filesystem::exists(home.ssh_config()));
}

TEST_F(ReconcileTest, DamagedStateFileFailsEveryPassAndWritesNothing) {
  const std::string damaged = "{\"vms\": [}";
  store(damaged);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n");
  for (int i = 0; i < 2; ++i) {
    auto r = pass();
    ASSERT_FALSE(r);
    auto direct = state::load_from(home.state_file());
    ASSERT_FALSE(direct);
    EXPECT_EQ(r.error(), direct.error());
  }
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(synctest::read_file(home.state_file()), damaged);
  EXPECT_FALSE(std::filesystem::exists(home.ssh_config()));
  EXPECT_TRUE(events.snapshot().empty());
}

TEST_F(ReconcileTest, FailingHostBlockWriteStopsThePassBeforeSaveEventsAndMcp) {
  store(kThreeBoxes);
  // Visited in name order: alpha (stopped) first, then beta, whose block fails.
  set_ps("alpha|exited|\nbeta|running|127.0.0.1:20002->22/tcp\n");
  sync::mcp_seen::insert("alpha");
  synctest::write_file(home.home() / ".ssh", "not a directory");  // the config's folder cannot be made
  std::string before = synctest::read_file(home.state_file());

  auto r = pass();
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(synctest::read_file(home.state_file()), before);
  EXPECT_TRUE(events.snapshot().empty());
  for (const auto& step : take_timeline()) EXPECT_EQ(step.rfind("read", 0), std::string::npos) << step;
  EXPECT_FALSE(sync::mcp_seen::contains("beta"));
  EXPECT_FALSE(sync::mcp_seen::contains("alpha"));  // removed before the failure, stays removed

  // Through the commands the same text comes back.
  base::CommandTable table;
  tarnow::sync::add_sync_commands(table);
  auto answer = table.find("sync_now")->work(events.handle(), base::Args("sync_now", json::object()));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), r.error());
}

TEST_F(ReconcileTest, StopClearsAddressWithoutEventAndStartReportsOnce) {
  store(kThreeBoxes);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n");
  ASSERT_TRUE(pass());
  ASSERT_TRUE(sync::mcp_seen::contains("alpha"));
  events.events.clear();

  set_ps("alpha|exited|\n");
  auto stopped = pass();
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->updated, 0u);
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_EQ(entry(stored(), "alpha")->last_ip, std::nullopt);
  EXPECT_FALSE(sync::mcp_seen::contains("alpha"));

  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n");
  take_timeline();
  auto started = pass();
  ASSERT_TRUE(started);
  EXPECT_EQ(started->updated, 1u);
  EXPECT_EQ(take_timeline(), (std::vector<std::string>{"ps", "event vm-ip-changed", "read alpha",
                                                       "event vm-mcp-synced"}));  // entries present: no write
}

TEST_F(ReconcileTest, RunningWithoutPortGetsAddressButNoBlockNorChange) {
  store(kThreeBoxes);
  set_ps("alpha|running|\n");
  auto r = pass();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->updated, 0u);
  EXPECT_EQ(entry(stored(), "alpha")->last_ip, "127.0.0.1");
  EXPECT_FALSE(std::filesystem::exists(home.ssh_config()));
}

TEST_F(ReconcileTest, NoKeyMeansNoMcpWorkUntilOneIsStored) {
  for (const char* key : {"null", "\"\""}) {
    store(std::string(R"({"vms": [], "service_api_key": )") + key + "}");
    set_ps("gamma|running|127.0.0.1:20003->22/tcp\n");
    take_timeline();
    ASSERT_TRUE(pass());
    EXPECT_EQ(take_timeline(), (std::vector<std::string>{"ps", "event vm-ip-changed"})) << key;
    EXPECT_FALSE(sync::mcp_seen::contains("gamma"));
  }
  store(R"({"vms": [], "service_api_key": "sk-late"})");
  ASSERT_TRUE(pass());
  EXPECT_TRUE(sync::mcp_seen::contains("gamma"));
  EXPECT_NE(files.get("gamma").value_or("").find("Bearer sk-late"), std::string::npos);
}

TEST_F(ReconcileTest, FailuresOfOneSandboxAreLinesOnStandardError) {
  store(R"({"vms": [], "service_api_key": "sk-hidden-key"})");
  set_ps("bad|running|127.0.0.1:20004->22/tcp\ngood|running|127.0.0.1:20005->22/tcp\nstopped|exited|\n");
  files.set("bad", "{\"x\": \"Bearer sk-hidden-key");
  {
    std::lock_guard<std::mutex> lock(mu);
    inspect_answers.emplace("stopped", base::Result<platform::Output>(base::err("No such file or directory")));
  }
  for (int i = 0; i < 2; ++i) {
    ::testing::internal::CaptureStderr();
    auto r = pass();
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(r) << r.error();
    EXPECT_NE(err.find("[port-heal] stopped: No such file or directory\n"), std::string::npos) << err;
    EXPECT_NE(err.find("[mcp-sync] bad: mcp.json hiện có trong sandbox không phải JSON hợp lệ ("), std::string::npos)
        << err;
    EXPECT_EQ(err.find("sk-hidden"), std::string::npos) << err;
    EXPECT_FALSE(sync::mcp_seen::contains("bad"));
  }
  EXPECT_TRUE(sync::mcp_seen::contains("good"));
  EXPECT_EQ(files.writes("good"), 1);
  EXPECT_EQ(files.get("bad"), "{\"x\": \"Bearer sk-hidden-key");
}

TEST_F(ReconcileTest, VmActionRunsThePassOnlyAfterASuccessfulAction) {
  store(kThreeBoxes);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n");
  answer_inspect("alpha", FakeRunner::ok(docker::container::testing::inspect_json(
                              docker::container::testing::ContainerJson("alpha").status("exited"))));
  base::CommandTable table;
  tarnow::sync::add_sync_commands(table);
  const base::CommandSpec* vm_action = table.find("vm_action");
  ASSERT_NE(vm_action, nullptr);

  auto rejected = vm_action->work(events.handle(), base::Args("vm_action", {{"name", "alpha"}, {"action", "Start"}}));
  ASSERT_FALSE(rejected);
  EXPECT_EQ(rejected.error(), "Unsupported action: Start");
  EXPECT_EQ(fake.count({"ps"}), 0u);

  auto done = vm_action->work(events.handle(), base::Args("vm_action", {{"name", "alpha"}, {"action", "start"}}));
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(fake.count({"start", docker::container::testing::id_for("alpha")}), 1u);
  EXPECT_EQ((*done)["updated"], 1);
  EXPECT_EQ((*done)["changes"][0]["vm_name"], "alpha");
}

// Passes from the loop, sync_now and vm_action running while installations,
// renames and shared-folder changes save their own cycles: no entry and no
// Host block may be lost.
TEST_F(ReconcileTest, ConcurrentPassesLoseNoEntryNorHostBlock) {
  store(R"({"vms": [], "service_api_key": "sk-stress"})");
  std::string listing;
  for (int i = 0; i < 4; ++i) listing += "run" + std::to_string(i) + "|running|127.0.0.1:2100" + std::to_string(i) + "->22/tcp\n";
  set_ps(listing + "off|exited|\n");
  answer_inspect("run0", FakeRunner::ok(docker::container::testing::inspect_json(
                             docker::container::testing::ContainerJson("run0"))));
  ASSERT_TRUE(state::add_vm(events.handle(), {"off", "/k/off", "off", "127.0.0.1", {}}));

  base::CommandTable table;
  tarnow::sync::add_sync_commands(table);
  const base::CommandSpec* sync_now = table.find("sync_now");
  const base::CommandSpec* vm_action = table.find("vm_action");
  base::AppHandle app = events.handle();
  std::atomic<bool> stop{false};
  std::atomic<int> failed_passes{0};
  std::vector<std::thread> passes;
  for (int t = 0; t < 3; ++t) {
    passes.emplace_back([&, t] {
      docker::container::ScopedQueryRuntime pin(docker::ContainerRuntime::Docker);
      while (!stop) {
        base::Answer a = t == 0   ? base::Answer(sync::reconcile(app) ? json(1) : json(0))
                        : t == 1 ? sync_now->work(app, base::Args("sync_now", json::object()))
                                 : vm_action->work(app, base::Args("vm_action", {{"name", "run0"}, {"action", "restart"}}));
        if (!a || *a == json(0)) ++failed_passes;
      }
    });
  }
  const int kInstalls = 25;
  std::thread installer([&] {
    for (int i = 0; i < kInstalls; ++i) {
      std::string name = "new" + std::to_string(i);
      ASSERT_TRUE(ssh_config::upsert_host(name, "127.0.0.1", uint16_t(22000 + i), "ubuntu", "/k/" + name));
      ASSERT_TRUE(state::add_vm(app, {name, "/k/" + name, name, "127.0.0.1", {}}));
    }
  });
  std::thread renamer([&] {
    for (int i = 0; i < kInstalls; ++i) {
      ASSERT_TRUE(state::update(app, [&](state::AppState& s) -> base::Status {
        for (auto& e : s.vms)
          if (e.vm_name == "off") e.host_alias = "off-" + std::to_string(i);
        return {};
      }));
      ASSERT_TRUE(state::update(app, [&](state::AppState& s) -> base::Status {
        for (auto& e : s.vms)
          if (e.vm_name == "off") e.mounts.push_back({"/host/" + std::to_string(i), "/mnt/" + std::to_string(i)});
        return {};
      }));
    }
  });
  installer.join();
  renamer.join();
  stop = true;
  for (auto& t : passes) t.join();

  EXPECT_EQ(failed_passes.load(), 0);
  state::AppState after = stored();
  std::string config = synctest::read_file(home.ssh_config());
  for (int i = 0; i < kInstalls; ++i) {
    std::string name = "new" + std::to_string(i);
    EXPECT_NE(entry(after, name), nullptr) << name;
    EXPECT_NE(config.find("Host " + name + "\n"), std::string::npos) << name;
  }
  for (int i = 0; i < 4; ++i) EXPECT_NE(config.find("Host run" + std::to_string(i) + "\n"), std::string::npos);
  const state::VmEntry* off = entry(after, "off");
  ASSERT_NE(off, nullptr);
  EXPECT_EQ(off->host_alias, "off-" + std::to_string(kInstalls - 1));
  EXPECT_EQ(off->mounts.size(), size_t(kInstalls));
  EXPECT_EQ(off->last_ip, std::nullopt);
}

TEST_F(ReconcileTest, CallersDuringAPassShareTheOneNextPassInsteadOfStartingMore) {
  store(kThreeBoxes);
  set_ps("alpha|running|127.0.0.1:20001->22/tcp\n");
  std::mutex gate_mu;
  std::condition_variable gate_cv;
  bool released = false;
  std::atomic<int> listing{0}, peak{0}, listings{0};
  while_listing = [&] {
    int now = ++listing;
    peak = std::max(peak.load(), now);
    ++listings;
    std::unique_lock<std::mutex> lock(gate_mu);
    gate_cv.wait(lock, [&] { return released; });
    --listing;
  };
  base::AppHandle app = events.handle();
  constexpr int kCallers = 6;
  std::vector<std::thread> callers;
  std::atomic<int> answered{0};
  auto call = [&] {
    docker::container::ScopedQueryRuntime pin(docker::ContainerRuntime::Docker);
    if (sync::reconcile(app)) ++answered;
  };
  callers.emplace_back(call);
  while (listings.load() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  for (int i = 1; i < kCallers; ++i) callers.emplace_back(call);
  while (sync::reconcile_waiters() < kCallers - 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(listings.load(), 1);  // they all queue up behind the first pass
  {
    std::lock_guard<std::mutex> lock(gate_mu);
    released = true;
  }
  gate_cv.notify_all();
  for (auto& t : callers) t.join();
  EXPECT_EQ(answered.load(), kCallers);  // every caller got an outcome
  EXPECT_EQ(listings.load(), 2);         // the first pass and the one they shared
  EXPECT_EQ(peak.load(), 1);             // never two at once
}

TEST_F(ReconcileTest, AStoredRecordThatWouldInjectIntoTheSshConfigGetsNoBlockAndThePassGoesOn) {
  store(R"({"vms": [
    {"vm_name": "bad", "key_path": "/k/k\nProxyCommand=touch${IFS}x", "host_alias": "bad", "last_ip": null},
    {"vm_name": "good", "key_path": "/k/good", "host_alias": "good", "last_ip": null}
  ]})");
  set_ps("bad|running|127.0.0.1:20001->22/tcp\ngood|running|127.0.0.1:20002->22/tcp\n");
  ::testing::internal::CaptureStderr();
  auto summary = pass();
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(err, "[ssh-config] bad: Không thể ghi cấu hình SSH: giá trị IdentityFile chứa ký tự không được phép.\n");
  std::string config = synctest::read_file(home.ssh_config());
  EXPECT_NE(config.find("Host good\n"), std::string::npos);
  EXPECT_EQ(config.find("Host bad"), std::string::npos);
  EXPECT_EQ(config.find("ProxyCommand"), std::string::npos);
  EXPECT_EQ(entry(stored(), "good")->last_ip, std::optional<std::string>("127.0.0.1"));
}

// A record whose key path, alias, host or user is blank (the state reader
// takes it) gets no block: such a block ("IdentityFile " and nothing after
// it) is one no later pass recognises, so each pass appended one more. The
// pass says so in one line and goes on; the file stays the same pass after pass.
TEST_F(ReconcileTest, ARecordWithABlankValueGetsNoBlockOnAnyPass) {
  const struct {
    const char* record;
    const char* line;
  } cases[] = {
      {R"({"vm_name": "bad", "key_path": "", "host_alias": "bad", "last_ip": null})",
       "[ssh-config] bad: Không thể ghi cấu hình SSH: giá trị IdentityFile đang trống.\n"},
      {R"({"vm_name": "bad", "key_path": " \t", "host_alias": "bad", "last_ip": null})",
       "[ssh-config] bad: Không thể ghi cấu hình SSH: giá trị IdentityFile đang trống.\n"},
      {R"({"vm_name": "bad", "key_path": "/k/bad", "host_alias": "", "last_ip": null})",
       "[ssh-config] bad: Không thể ghi cấu hình SSH: giá trị Host đang trống.\n"},
      {R"({"vm_name": "bad", "key_path": "/k/bad", "host_alias": "\u00a0", "last_ip": null})",
       "[ssh-config] bad: Không thể ghi cấu hình SSH: giá trị Host đang trống.\n"},
  };
  set_ps("bad|running|127.0.0.1:20001->22/tcp\ngood|running|127.0.0.1:20002->22/tcp\n");
  for (const auto& c : cases) {
    std::filesystem::remove(home.ssh_config());
    store(std::string(R"({"vms": [)") + c.record +
          R"(, {"vm_name": "good", "key_path": "/k/good", "host_alias": "good", "last_ip": null}]})");
    std::string first;
    for (int n = 0; n < 4; ++n) {
      ::testing::internal::CaptureStderr();
      auto summary = pass();
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_EQ(err, c.line) << c.record;
      const std::string config = synctest::read_file(home.ssh_config());
      if (n == 0) first = config;
      EXPECT_EQ(config, first) << c.record << " pass " << n;
    }
    EXPECT_EQ(first, ssh_config::host_block("good", "127.0.0.1", 20002, "ubuntu", "/k/good")) << c.record;
    EXPECT_EQ(entry(stored(), "bad")->last_ip, std::optional<std::string>("127.0.0.1"));
  }
}

// A pass that runs while an install is under way sees the new container
// running, with no record yet. Its block would name the default key (not the
// one the install makes) and, when the install then fails and removes the
// container, would stay for a sandbox that never was: the pass leaves the
// name to the install, and an install that fails leaves no block at all.
TEST(ReconcileDuringInstall, APassWritesNoBlockForASandboxWhoseInstallIsUnderWay) {
  synctest::TempHome home;
  synctest::write_file(home.resources() / "Dockerfile", "FROM ubuntu:24.04\n");
  synctest::write_file(home.resources() / "entrypoint.sh", "#!/bin/bash\n");
  const std::string hash =
      *docker::container::template_hash(home.resources() / "Dockerfile", home.resources() / "entrypoint.sh");
  const std::string id = std::string(60, 'e') + "0123";
  const std::string mine = docker::container::own_uid();
  std::atomic<bool> made{false};
  std::optional<base::Result<sync::ReconcileSummary>> during;
  std::string config_during;
  base::AppHandle app = home.app();

  FakeRunner fake;
  fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
  fake.on({"image", "inspect"}, FakeRunner::ok(hash + "\n"));
  fake.on({"inspect", "--type=container"}, FakeRunner::exit_with(1, "[]", "Error: No such container: box"));
  // The sandbox's volumes are there once the install made them.
  std::atomic<bool> volumes_made{false};
  fake.on_call({"volume", "create"}, [&](const platform::Command&) {
    volumes_made = true;
    return base::Result<platform::Output>(FakeRunner::ok());
  });
  fake.on_call({"volume", "inspect"}, [&](const platform::Command&) {
    return base::Result<platform::Output>(
        volumes_made ? FakeRunner::ok(mine + "\n")
                     : FakeRunner::exit_with(1, "[]", "Error response from daemon: no such volume"));
  });
  fake.on({"ps", "-a", "--filter", "volume="}, FakeRunner::ok());
  fake.on_call({"ps"}, [&](const platform::Command&) {
    return base::Result<platform::Output>(
        FakeRunner::ok(made ? "box|running|127.0.0.1:20001->22/tcp|" + mine + "\n" : ""));
  });
  fake.on({"container", "inspect"}, FakeRunner::ok(docker::container::testing::inspect_json(
                                        docker::container::testing::ContainerJson("box").id(id).owner(mine))));
  fake.on_call({"-t", "ed25519"}, [](const platform::Command& c) -> base::Result<platform::Output> {
    synctest::write_file(c.args[3], "PRIVATE\n");
    synctest::write_file(c.args[3] + ".pub", "ssh-ed25519 AAAA k\n");
    return FakeRunner::ok();
  });
  fake.on_call({"create"}, [&](const platform::Command&) {
    made = true;
    return base::Result<platform::Output>(FakeRunner::ok(id + "\n"));
  });
  // The key's injection fails, after a pass has run while the container ran.
  fake.on_call({"exec", "-i", id, "bash"}, [&](const platform::Command&) {
    during = sync::reconcile(app);
    if (std::filesystem::exists(home.ssh_config())) config_during = synctest::read_file(home.ssh_config());
    return base::Result<platform::Output>(FakeRunner::exit_with(1, "", "install: invalid user\n"));
  });
  fake.on_call({"rm", "-fv", id}, [&](const platform::Command&) {
    made = false;
    return base::Result<platform::Output>(FakeRunner::ok());
  });
  platform::ScopedRunner scope(fake);
  docker::container::ScopedQueryRuntime rt(docker::ContainerRuntime::Docker);

  auto installed = docker::container::install(app, docker::container::InstallOpts{"box", "tarnow_belfry"});
  ASSERT_FALSE(installed.ok());
  EXPECT_TRUE(installed.error().starts_with("không thể cập nhật /home/ubuntu/.ssh/authorized_keys")) << installed.error();
  EXPECT_EQ(fake.count({"rm", "-fv", id}), 1u);
  ASSERT_TRUE(during.has_value()) << "no pass ran during the install";
  ASSERT_TRUE(*during) << during->error();
  EXPECT_EQ(config_during.find("Host box"), std::string::npos) << config_during;
  const std::string after =
      std::filesystem::exists(home.ssh_config()) ? synctest::read_file(home.ssh_config()) : std::string();
  EXPECT_EQ(after.find("Host box"), std::string::npos) << after;
  auto stored = state::load(app);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_TRUE(stored->vms.empty());

  // Once the name is no operation's, a pass treats a container of it as
  // before: a sandbox without a record gets its block.
  made = true;
  ASSERT_TRUE(sync::reconcile(app));
  EXPECT_NE(synctest::read_file(home.ssh_config()).find("Host box\n"), std::string::npos);
}

}  // namespace
