// The reconcile pass and the MCP configuration against the real engine, with
// sandboxes installed from the shipped template. Skips when no engine answers
// or the local base image is missing.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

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

class SyncE2e : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!docker::probe::daemon_running()) TARNOW_ENGINE_MISSING("no container engine answers");
    platform::Command probe = docker::cli::engine_cmd({"image", "inspect", "ubuntu:24.04"});
    auto base_image = view.real().run(probe);
    if (!base_image.ok() || !base_image->success()) TARNOW_ENGINE_MISSING("base image ubuntu:24.04 is missing");
    table.emplace();
    tarnow::sync::add_sync_commands(*table);
  }
  void TearDown() override {
    // The sandboxes of this run, their backups and volumes.
    auto names = engine({"ps", "-a", "--filter", "name=^" + prefix, "--format", "{{.Names}}"});
    for (std::string_view n : text::lines(names)) (void)container::destroy_container(std::string(text::trim(n)));
  }

  std::string engine(std::vector<std::string> args) {
    platform::Command cmd = docker::cli::engine_cmd(std::move(args));
    auto r = view.real().run(cmd);
    return r.ok() ? text::decode_lossy(r->out) : std::string();
  }
  std::string install(const std::string& suffix) {
    std::string name = prefix + suffix;
    auto r = container::install_vm(app, {name, "tbsync_key"});
    EXPECT_TRUE(r) << (r ? "" : r.error());
    return name;
  }
  base::Answer command(const std::string& name, json args) {
    return table->find(name)->work(app, base::Args(name, std::move(args)));
  }
  const state::VmEntry* entry(const state::AppState& s, const std::string& name) {
    for (const auto& e : s.vms)
      if (e.vm_name == name) return &e;
    return nullptr;
  }
  std::optional<std::string> stored_ip(const std::string& name) {
    auto s = state::load(app);
    EXPECT_TRUE(s);
    const state::VmEntry* e = s ? entry(*s, name) : nullptr;
    EXPECT_NE(e, nullptr) << name;
    return e ? e->last_ip : std::nullopt;
  }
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

  const std::string prefix = "tbtest-sync-" + std::to_string(::getpid()) + "-";
  synctest::TempHome home;
  synctest::EngineView view{prefix};
  platform::ScopedRunner scope{view};
  synctest::EventLog events;
  base::AppHandle app = events.handle();
  std::optional<base::CommandTable> table;
};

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
  EXPECT_NE(block_of(name).find("    Port " + std::to_string(*port) + "\n"), std::string::npos) << block_of(name);
  bool announced = false;
  for (auto& [event, payload] : events.snapshot())
    if (event == tarnow::sync::IP_CHANGED_EVENT && payload["vm_name"] == name) announced = true;
  EXPECT_TRUE(announced);
}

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
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  auto refused = container::docker_run({"start", name});
  ASSERT_FALSE(refused);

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
  ssh.args = {"-F", home.ssh_config().string(), "-o", "BatchMode=yes", "-o", "ConnectTimeout=10",
              "-o", "UserKnownHostsFile=" + (home.home() / "known_hosts").string(), name, "echo", "reached"};
  auto reached = platform::testing::run_ssh_patiently(view.real(), ssh);
  ASSERT_TRUE(reached) << reached.error();
  EXPECT_EQ(reached->exit_code, 0) << reached->err;
  EXPECT_EQ(text::trimmed(reached->out), "reached");
}

TEST_F(SyncE2e, McpConfigurationKeepsUserEntriesAndNeverOverwritesInvalidJson) {
  const std::string good = install("c");
  const std::string bad = install("d");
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
  const std::string latin1 = "{\"mcpServers\": {\"mine\": {\"command\": \"/opt/caf\xE9/run\"}}}\n";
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
    for (int pass = 0; pass < 2; ++pass) {
      ::testing::internal::CaptureStderr();
      auto summary = command("sync_now", json::object());
      std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(summary) << summary.error();
      EXPECT_NE(err.find("[mcp-sync] " + bad + ": mcp.json hiện có trong sandbox không phải JSON hợp lệ ("),
                std::string::npos)
          << err;
      EXPECT_EQ(err.find(key), std::string::npos);
      EXPECT_EQ(sandbox_bytes(bad, "/home/ubuntu/.kiro/settings/mcp.json"), invalid);
    }
  }

  // The user's text stands as it was, the managed entries put in after "mine".
  const std::string text = sandbox_bytes(good, "/home/ubuntu/.kiro/settings/mcp.json");
  const std::size_t at = user_doc.find("1E2}") + 4;
  EXPECT_EQ(text.substr(0, at), user_doc.substr(0, at)) << text;
  EXPECT_TRUE(text.ends_with(user_doc.substr(at))) << text;
  json doc = json::parse(text);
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

}  // namespace
