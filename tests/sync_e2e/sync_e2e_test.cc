// The reconcile pass and the MCP configuration against the real engine, with
// sandboxes installed from the shipped template. Skips when no engine answers
// or the local base image is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>

#include "app/commands.h"
#include "base/test_engines.h"
#include "docker/actions.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/install.h"
#include "docker/probe.h"
#include "platform/ssh_test_support.h"
#include "state/state.h"
#include "sync/mcp.h"
#include "sync/sync.h"
#include "sync/sync_test_env.h"
#include "tests/sync_e2e/engine_view.h"

namespace {

using nlohmann::json;
namespace container = docker::container;

// Each test gets its own temporary home, event log and command table, and runs under the prefix
// built from this process id. Members are built in declaration order, so `prefix` exists before
// `view` takes it and `view` exists before `scope` is given it; moving these declarations would
// hand an empty or unbuilt object on.
class SyncE2e : public ::testing::Test {
 protected:
  // Both checks go through `view.real()`, the unfiltered runner. The command table is filled only
  // after both checks.
  void SetUp() override {
    if (!docker::probe::daemon_running()) TARNOW_ENGINE_MISSING("no container engine answers");
    platform::Command probe = docker::cli::engine_cmd({"image", "inspect", "ubuntu:24.04"});
    auto base_image = view.real().run(probe);
    if (!base_image.ok() || !base_image->success()) TARNOW_ENGINE_MISSING("base image ubuntu:24.04 is missing");
    table.emplace();
    tarnow::sync::add_sync_commands(*table);
  }
  // `-a` includes stopped containers, and `name=^prefix` matches only this run's sandboxes, so
  // containers from other runs on the same engine are left alone. Destroy failures are ignored so
  // that one bad sandbox does not stop the others from being removed.
  void TearDown() override {
    // The sandboxes of this run, their backups and volumes.
    auto names = engine({"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}"});
    for (std::string_view n : text::lines(names)) (void)container::destroy_container(std::string(text::trim(n)));
  }

  // This runs on the real runner, so `ps` output here is not cut down by `view`. It checks only
  // that the command ran, not its exit code; on a run error it yields an empty string. The output
  // is decoded lossily, which is why byte comparisons use `sandbox_bytes` instead.
  std::string engine(std::vector<std::string> args) {
    platform::Command cmd = docker::cli::engine_cmd(std::move(args));
    auto r = view.real().run(cmd);
    return r.ok() ? text::decode_lossy(r->out) : std::string();
  }
  // The prefix makes the sandbox visible to `view` and to `TearDown`. A failed install is a
  // non-fatal expectation, so the name is still returned.
  std::string install(const std::string& suffix) {
    std::string name = prefix + suffix;
    auto r = container::install_vm(app, {name, "tbsync_key"});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return name;
  }
  // Runs the registered command with the fixture's handle, so its events land in `events` and its
  // state lives under the temporary home.
  base::Answer command(const std::string& name, json args) {
    return table->find(name)->work(app, base::Args(name, std::move(args)));
  }
  // Linear search that returns the first entry with a matching name, or nullptr.
  const state::VmEntry* entry(const state::AppState& s, const std::string& name) {
    for (const auto& e : s.vms)
      if (e.vm_name == name) return &e;
    return nullptr;
  }
  // Reloads state on each call, so it sees what the last command wrote. It yields nullopt both for
  // an entry without an address and for a failed load or lookup; the latter also fails the test.
  std::optional<std::string> stored_ip(const std::string& name) {
    auto s = state::load(app);
    EXPECT_TRUE(s);
    const state::VmEntry* e = s ? entry(*s, name) : nullptr;
    EXPECT_NE(e, nullptr) << name;
    return e ? e->last_ip : std::nullopt;
  }
  // Matching `Host alias\n` exactly keeps `a` from matching `Host ab`. For example, `Host a\n
  // Port 5\n    User u\nHost b\n` gives `Host a\n    Port 5\n    User u`, which stops before the
  // newline that precedes the next Host.
  std::string block_of(const std::string& alias) {
    std::string config = synctest::read_file(home.ssh_config());
    auto at = config.find("Host " + alias + "\n");
    if (at == std::string::npos) return "";
    auto end = config.find("\nHost ", at + 1);
    return config.substr(at, end == std::string::npos ? std::string::npos : end - at);
  }
  std::string sandbox_file(const std::string& name, const std::string& script) {
    return engine({"exec", name, "bash", "-c", script});
  }
  // The file's bytes as they are, not decoded.
  std::string sandbox_bytes(const std::string& name, const std::string& path) {
    platform::Command cmd = docker::cli::engine_cmd({"exec", name, "cat", path});
    auto r = view.real().run(cmd);
    return r.ok() ? r->out : std::string();
  }

  // With pid 4242 this is `tbtest-sync-4242-`, so concurrent runs on a shared engine never share
  // names.
  const std::string prefix = "tbtest-sync-" + std::to_string(::getpid()) + "-";
  synctest::TempHome home;
  synctest::EngineView view{prefix};
  platform::ScopedRunner scope{view};
  synctest::EventLog events;
  base::AppHandle app = events.handle();
  // Optional so it can be built in `SetUp`, after the engine checks.
  std::optional<base::CommandTable> table;
};

// Stopping clears the stored address without counting as an update. Starting restores it as one
// change whose old address is null.
TEST_F(SyncE2e, StopAndStartCarryTheAddressAndHostBlock) {
  const std::string name = install("a");
  ASSERT_EQ(stored_ip(name), "127.0.0.1");

  auto stopped = command("vm_action", {{"name", name}, {"action", "stop"}});
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["updated"], 0);
  EXPECT_EQ(stored_ip(name), std::nullopt);

  auto started = command("vm_action", {{"name", name}, {"action", "start"}});
  ASSERT_TRUE(started) << started.error();
  ASSERT_EQ((*started)["updated"], 1);
  EXPECT_EQ((*started)["changes"][0]["vm_name"], name);
  EXPECT_TRUE((*started)["changes"][0]["old_ip"].is_null());
  EXPECT_EQ(stored_ip(name), "127.0.0.1");
  auto port = container::host_port_for(name);
  ASSERT_TRUE(port);
  // The Port line must carry the published port with four spaces of indent.
  EXPECT_NE(block_of(name).find("    Port " + std::to_string(*port) + "\n"), std::string::npos) << block_of(name);
  bool announced = false;
  for (auto& [event, payload] : events.snapshot())
    if (event == tarnow::sync::IP_CHANGED_EVENT && payload["vm_name"] == name) announced = true;
  EXPECT_TRUE(announced);
}

// A port held by someone else makes a plain start fail; the reconcile pass must move the sandbox
// to a new port, rewrite its host block and leave it reachable over ssh.
TEST_F(SyncE2e, StoppedSandboxWhosePortWasTakenIsRepairedAndReachable) {
  const std::string name = install("b");
  auto old_port = container::host_port_for(name);
  ASSERT_TRUE(old_port);
  ASSERT_TRUE(container::docker_run({"stop", name}));

  // A foreign listener takes the port; the engine's own start now fails.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(*old_port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Bound on loopback to the old port while the sandbox is stopped.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  // This confirms the precondition: the engine itself cannot start the sandbox now.
  auto refused = container::docker_run({"start", name});
  ASSERT_FALSE(refused);

  // The listener is still open during the pass, so the repair cannot reuse the old port.
  auto summary = command("sync_now", json::object());
  ::close(fd);
  ASSERT_TRUE(summary) << summary.error();
  auto new_port = container::host_port_for(name);
  ASSERT_TRUE(new_port);
  EXPECT_NE(*new_port, *old_port);
  EXPECT_EQ(stored_ip(name), "127.0.0.1");
  ASSERT_NE(block_of(name).find("    Port " + std::to_string(*new_port) + "\n"), std::string::npos) << block_of(name);

  platform::Command ssh;
  ssh.program = "ssh";
  // BatchMode makes ssh fail instead of prompting, and the separate known_hosts file keeps the
  // user's own file untouched.
  ssh.args = {"-F", home.ssh_config().string(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
              "-o", "UserKnownHostsFile=" + (home.home() / "known_hosts").string(), name, "echo", "reached"};
  auto reached = platform::testing::run_ssh_patiently(view.real(), ssh);
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->exit_code, 0) << reached->err;
  EXPECT_EQ(text::trimmed(reached->out), "reached");
}

// The good sandbox's file must keep its exact text, with the managed entries added. The bad
// sandbox's invalid file must never be rewritten.
TEST_F(SyncE2e, McpConfigurationKeepsUserEntriesAndNeverOverwritesInvalidJson) {
  const std::string good = install("c");
  const std::string bad = install("d");
  // Made unique so it can be searched for in stderr.
  const std::string key = "sk-e2e-" + std::to_string(::getpid());
  ASSERT_TRUE(state::update(app, [&](state::AppState& s) -> base::Status {
    s.service_api_key = key;
    return {};
  }));
  // Values a rebuilt document would rewrite (12345678901234567890123 as
  // 1.2345678901234568e+22, 1E2 as 100.0, a duplicate key dropped) and a
  // file that is no UTF-8 (a Latin-1 path), which must not come back with U+FFFD.
  const std::string user_doc =
      "{\"theme\": \"dark\", \"big\": 12345678901234567890123, \"theme\": \"light\",\n"
      "  \"mcpServers\": {\"mine\": {\"command\": \"my-tool\", \"weight\": 1E2}}}\n";
  const std::string broken = "{\"mcpServers\": {";
  // \xE9 on its own is not valid UTF-8, so this file is valid JSON in every other respect yet
  // still must be refused.
  const std::string latin1 = "{\"mcpServers\": {\"mine\": {\"command\": \"/opt/caf\xE9/run\"}}}\n";
  // Writes through stdin as the sandbox user; `mkdir -p` creates the settings directory on first
  // use.
  auto put = [&](const std::string& name, const std::string& text) {
    platform::Command cmd = docker::cli::engine_cmd(
        {"exec", "-i", "--user", "ubuntu", name, "bash", "-c", "mkdir -p ~/.kiro/settings && cat > ~/.kiro/settings/mcp.json"});
    cmd.stdin_data = text;
    auto r = view.real().run(cmd);
    ASSERT_TRUE(r && r->success());
  };
  put(good, user_doc);
  for (const std::string& invalid : {broken, latin1}) {
    put(bad, invalid);
    // The second pass checks that the refusal repeats and the file stays untouched after a pass
    // has already run.
    for (int pass = 0; pass < 2; ++pass) {
      ::testing::internal::CaptureStderr();
      auto summary = command("sync_now", json::object());
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_NE(err.find("[mcp-sync] " + bad + ": mcp.json hiện có trong sandbox không phải JSON hợp lệ ("),
                std::string::npos)
          << err;
      // The API key must never appear in the warning.
      EXPECT_EQ(err.find(key), std::string::npos);
      EXPECT_EQ(sandbox_bytes(bad, "/home/ubuntu/.kiro/settings/mcp.json"), invalid);
    }
  }

  // The user's text stands as it was, the managed entries put in after "mine".
  const std::string text = sandbox_bytes(good, "/home/ubuntu/.kiro/settings/mcp.json");
  // `at` points just past the close of `mine`'s object, so the remainder is `}}\n`. Everything
  // before `at` must be byte-identical, and the managed entries must sit between the two parts.
  const std::size_t at = user_doc.find("1E2}") + 4;
  EXPECT_EQ(text.substr(0, at), user_doc.substr(0, at)) << text;
  EXPECT_TRUE(text.ends_with(user_doc.substr(at))) << text;
  json doc = json::parse(text);
  // Only the parse normalises `1E2` to 100.0; the stored text keeps it as written.
  EXPECT_EQ(doc["mcpServers"]["mine"], json({{"command", "my-tool"}, {"weight", 100.0}}));
  for (const auto& row : mcp::MANAGED_MCP_SERVERS)
    EXPECT_EQ(doc["mcpServers"][row.id], mcp::build_template(row, key, false)) << row.id;
  EXPECT_EQ(text::trimmed(sandbox_file(good, "stat -c '%a %U' /home/ubuntu/.kiro/settings/mcp.json")), "600 ubuntu");

  int synced = 0;
  for (auto& [event, payload] : events.snapshot())
    if (event == tarnow::sync::MCP_SYNCED_EVENT) {
      EXPECT_EQ(payload, json(good));
      ++synced;
    }
  EXPECT_EQ(synced, 1);  // verified once for as long as it runs
}

// Runs every command through the real engine; the first look at `name`'s
// labels before work inside it is answered as the engine gave it, and then,
// before the work, the sandbox moves aside and `intruder` takes the name.
class SwapAtTheLabelLook : public platform::ProcessRunner {
 public:
  // `inner` is held by reference and must outlive this object.
  SwapAtTheLabelLook(platform::ProcessRunner& inner, std::string name, std::string intruder)
      : inner_(inner), name_(std::move(name)), intruder_(std::move(intruder)) {}
  // The command runs first, so the look gets the original container's answer; the swap happens
  // after it.
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    auto r = inner_.run(cmd);
    const bool look = cmd.args.size() == 3 && cmd.args[0] == "container" && cmd.args[1] == "inspect" &&
                      cmd.args[2] == name_;
    // Swaps only on the first look; later looks pass straight through.
    if (look && !swapped_) {
      swapped_ = true;
      // The sandbox must move away first; renaming the intruder first would fail because the name
      // is still taken.
      for (const std::vector<std::string>& step : {std::vector<std::string>{"rename", name_, name_ + "-away"},
                                                   std::vector<std::string>{"rename", intruder_, name_}}) {
        // Sent through `inner_`, not `this`, so the renames cannot trigger another swap.
        auto moved = inner_.run(docker::cli::engine_cmd(step));
        EXPECT_TRUE(moved && moved->success()) << step[1];
      }
    }
    return r;
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return inner_.spawn_detached(cmd); }
  bool swapped() const { return swapped_; }

 private:
  platform::ProcessRunner& inner_;
  std::string name_, intruder_;
  bool swapped_ = false;  // one thread runs the commands
};

// A container that takes the sandbox's name between the look at its labels
// and the work inside it (another user's, labelled for another uid) gets
// nothing: the pass's and the command's reads and writes of mcp.json run on
// the id the look gave, in the sandbox that moved aside.
TEST_F(SyncE2e, AContainerThatTakesTheNameAfterTheLabelLookGetsNoKey) {
  const std::string name = install("race");
  const std::string key = "sk-race-" + std::to_string(::getpid());
  ASSERT_TRUE(state::update(app, [&](state::AppState& s) -> base::Status {
    s.service_api_key = key;
    return {};
  }));
  const std::string intruder = prefix + "intruder";
  // Any uid other than ours marks the container as another user's.
  const std::string other_uid = std::to_string(::geteuid() + 1);
  // Another user's container: the application's removal at the end leaves it.
  struct RemovedAtEnd {
    std::function<void()> remove;
    ~RemovedAtEnd() { remove(); }
  } removed{[&] { engine({"rm", "-f", intruder}); }};
  // Sleep keeps the container running without starting its services. Non-empty output is the new
  // id, which shows the run succeeded.
  ASSERT_FALSE(engine({"run", "-d", "--name", intruder, "--label", container::SANDBOX_LABEL, "--label",
                       container::owner_label(other_uid), "--entrypoint", "sleep", container::SANDBOX_IMAGE,
                       "infinity"})
                   .empty());
  // Ids survive renames, so these still name the right containers after the swap.
  const std::string sandbox_id = text::trimmed(engine({"inspect", "--format", "{{.Id}}", name}));
  const std::string intruder_id = text::trimmed(engine({"inspect", "--format", "{{.Id}}", intruder}));
  // Path, owner, mode and size for every file, sorted, so any write inside the intruder shows up
  // as a difference.
  const std::string listing = "find /home/ubuntu -printf '%p %U %m %s\\n' | sort";
  const std::string intruder_files = sandbox_file(intruder_id, listing);

  const struct {
    const char* what;
    std::function<base::Answer()> work;
    std::string written;  // what the sandbox's file then holds
  } rounds[] = {
      {"the reconcile pass", [&] { return command("sync_now", json::object()); }, "Bearer " + key},
      {"set_vm_mcp_enabled",
       [&] {
         return command("set_vm_mcp_enabled",
                        {{"name", name}, {"serverId", "halvorix-userdb"}, {"enabled", false}});
       },
       "\"disabled\": true"},
  };
  // Each round gets a fresh swapper, so each swaps exactly once. Wrapping `view` keeps the listing
  // filter in force.
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.what);
    SwapAtTheLabelLook swap(view, name, intruder);
    platform::ScopedRunner through(swap);
    auto answer = round.work();
    ASSERT_TRUE(swap.swapped()) << "no look at the labels";
    ASSERT_TRUE(answer) << answer.error();
    // After the swap the name resolves to the intruder, so the work must have used the id from the
    // look.
    EXPECT_EQ(text::trimmed(engine({"inspect", "--format", "{{.Id}}", name})), intruder_id);
    EXPECT_EQ(sandbox_file(intruder_id, listing), intruder_files) << "the other container's files changed";
    EXPECT_EQ(sandbox_file(intruder_id, "cat /home/ubuntu/.kiro/settings/mcp.json 2>&1 || true").find(key),
              std::string::npos);
    EXPECT_NE(sandbox_bytes(sandbox_id, "/home/ubuntu/.kiro/settings/mcp.json").find(round.written),
              std::string::npos);
    // Back as they were, for the next round.
    engine({"rename", name, intruder});
    engine({"rename", name + "-away", name});
  }
}

}  // namespace
