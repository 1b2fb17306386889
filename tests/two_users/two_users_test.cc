// Two desktop users on one Docker engine, each with a HOME of its own. Root's
// application (the first user) makes a sandbox, shares a folder with it and
// configures its MCP servers. The application of another user (a uid other
// than 1000 in the docker group: this program again, run as that user through
// tests/sandbox_e2e/as_desktop_user.sh) neither lists that sandbox nor writes
// a Host block or MCP configuration for it, refuses every command that would
// change it, and its pruning leaves the first user's snapshots; a sandbox made
// before the owner label stays everybody's. Afterwards nothing of the first
// user's has changed, and root's application neither lists nor changes the
// second user's sandbox. Neither user's install mounts the volumes the other
// left behind. Checked from outside the application: the engine's answers,
// the files inside the sandbox and the volumes, the first user's files byte
// for byte.
#include <pwd.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <set>

#include "app/commands.h"
#include "base/dispatcher.h"
#include "base/test_engines.h"
#include "base/test_home.h"
#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/install.h"
#include "docker/names.h"
#include "docker/probe.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"
#include "platform/process.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace {

namespace fs = std::filesystem;
namespace container = docker::container;
using base::testing::read_file;
using nlohmann::json;
using Args = std::vector<std::string>;

// What the first half hands the second.
constexpr const char* kFirstEnv = "TWO_USERS_FIRST";          // the first user's sandbox
constexpr const char* kLegacyEnv = "TWO_USERS_LEGACY";        // one made before the owner label
constexpr const char* kOwnEnv = "TWO_USERS_OWN";              // the name of the second user's own
constexpr const char* kSnapshotsEnv = "TWO_USERS_SNAPSHOTS";  // the first user's unused snapshots, ","-joined

const char* kBaseImage = "ubuntu:24.04";

platform::Output engine(Args args) {
  platform::Command cmd = docker::cli::engine_cmd(std::move(args));
  cmd.timeout = std::chrono::seconds(120);
  return platform::output_of(platform::runner(), cmd);
}

std::string engine_text(Args args) { return text::decode_trimmed(engine(std::move(args)).out); }

bool image_exists(const std::string& ref) { return engine({"image", "inspect", ref}).success(); }

std::string owner_of(const std::string& name) {
  return engine_text({"inspect", "--format", "{{index .Config.Labels \"us.halvorix.tarnow.owner\"}}", name});
}

// The uid of the account as_desktop_user.sh ran the second half as (it
// makes the account with whatever uid is free, or uses the one there).
std::string desktop_uid() {
  const char* user = std::getenv("TARNOW_DESKTOP_USER");
  const struct passwd* account = ::getpwnam(user && *user ? user : "tarnow-desktop");
  return account ? std::to_string(account->pw_uid) : "no account";
}

std::string refused(const std::string& name) {
  std::string message = container::OTHER_USER_MESSAGE;
  return message.replace(message.find("{}"), 2, name);
}

// One command of the application as the page calls it, and its answer.
base::Answer call(const base::CommandTable& table, const base::AppHandle& app, const std::string& name, json args) {
  auto done = std::make_shared<std::promise<base::Answer>>();
  auto answer = done->get_future();
  if (!base::command_dispatcher(table, app, name, std::move(args),
                                [done](const base::Answer& a) { done->set_value(a); }))
    return base::err("not handled: " + name);
  if (answer.wait_for(std::chrono::minutes(5)) != std::future_status::ready) return base::err("no answer: " + name);
  return answer.get();
}

std::set<std::string> listed_names(const base::CommandTable& table, const base::AppHandle& app) {
  std::set<std::string> names;
  auto vms = call(table, app, "list_vms", json::object());
  EXPECT_TRUE(vms.ok()) << vms.error();
  if (vms.ok())
    for (const auto& vm : *vms) names.insert(vm.at("vm_name").get<std::string>());
  return names;
}

// A HOME of its own with the shipped image template, and the service API key stored.
struct User {
  explicit User(const std::string& key) {
    const char* copy = std::getenv("SANDBOX_E2E_SHIPPED_RESOURCES");  // the desktop-user wrapper's copy
    const fs::path shipped = copy && *copy ? fs::path(copy) : fs::path(SHIPPED_RESOURCE_DIR);
    for (const char* f : {"Dockerfile", "entrypoint.sh"}) fs::copy_file(shipped / f, home.resources() / f);
    EXPECT_TRUE(state::update(app, [&](state::AppState& s) -> base::Status {
                  s.service_api_key = key;
                  return {};
                }).ok());
  }
  base::testing::TempHome home{"tbtest-two-users"};
  base::AppHandle app = home.app();
  base::CommandTable table = app::build_command_table();
};

// What the second user's application could have changed of the first
// user's sandbox, as the engine and the sandbox itself tell it.
std::string facts_of(const std::string& name) {
  // The engine gives the mounts in no fixed order.
  const std::string listed = engine_text(
      {"inspect", "--format", "{{range .Mounts}}{{.Type}} {{.Name}} {{.Source}} {{.Destination}} {{.RW}}\n{{end}}", name});
  std::vector<std::string_view> mounts = text::lines(listed);
  std::sort(mounts.begin(), mounts.end());
  std::string sorted;
  for (auto m : mounts) sorted += std::string(m) + "\n";
  return engine_text({"inspect", "--format",
                      "{{.Id}} {{json .Config.Labels}} {{json .Config.Env}} {{.State.Status}} {{.State.StartedAt}} "
                      "{{json .HostConfig.PortBindings}}",
                      name}) +
         "\n" + sorted +
         engine_text({"exec", name, "sh", "-c",
                      "stat -c '%n %u:%g %a' /home/ubuntu /home/ubuntu/.ssh /home/ubuntu/.ssh/authorized_keys "
                      "/home/ubuntu/.kiro/settings/mcp.json; cat /home/ubuntu/.ssh/authorized_keys "
                      "/home/ubuntu/.kiro/settings/mcp.json; ls -A /home/ubuntu"});
}

// Everything the test made on the engine, removed at its end whatever happened.
struct EngineCleanup {
  std::string tag;
  std::vector<std::string> containers;
  ~EngineCleanup() {
    for (const auto& n : containers) engine({"rm", "-f", n});
    for (const auto& n : containers)
      for (const auto& v : {container::home_volume_name(n), container::sshkeys_volume_name(n)})
        engine({"volume", "rm", "-f", v});
    const std::string listing =
        engine_text({"images", container::HEAL_REPOSITORY, "--format", "{{.Repository}}:{{.Tag}}"});
    for (std::string_view line : text::lines(listing))
      if (line.find(":" + tag + "-") != std::string_view::npos) engine({"rmi", std::string(text::trim(line))});
  }
};

// Runs the second user's half (the tests that `filter` names) as that user;
// exactly one test of it must pass.
void run_second_half(const std::string& filter) {
  platform::Command second;
  second.program = AS_DESKTOP_USER;
  second.args = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + filter};
  second.timeout = std::chrono::minutes(10);
  auto ran = platform::runner().run(second);
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_TRUE(ran->success()) << ran->out << ran->err;
  EXPECT_NE(ran->out.find("[  PASSED  ] 1 test."), std::string::npos) << "the second user's half did not run:\n"
                                                                       << ran->out << ran->err;
}

// What these tests need and this run lacks, if anything: root, who is the
// first user and starts the second, and one Docker engine with the base image.
std::optional<std::string> what_two_users_lack() {
  if (::geteuid() != 0) return "needs root, who is the first user and starts the second";
  if (!docker::probe::daemon_running()) return "no container engine answers";
  if (docker::selection::active_runtime() != docker::ContainerRuntime::Docker)
    return "Docker is not the selected engine (only Docker is one engine for several users)";
  if (!engine({"image", "inspect", kBaseImage}).success()) return "base image ubuntu:24.04 missing";
  return std::nullopt;
}

TEST(TwoUsers, ASecondUserNeitherListsNorChangesTheFirstUsersSandboxes) {
  if (auto why = what_two_users_lack()) TARNOW_ENGINE_MISSING(*why);

  const std::string tag = "tbtest-two-" + std::to_string(::getpid());
  const std::string first = tag + "-a", legacy = tag + "-old", own = tag + "-b";
  EngineCleanup cleanup{tag, {first, legacy, own}};
  User root_user("sk-first-user");
  const auto& table = root_user.table;
  const base::AppHandle& app = root_user.app;

  // The first user's sandbox, rebuilt once by a shared folder, its MCP servers configured.
  auto answer = call(table, app, "install_vm", {{"opts", {{"vm_name", first}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  const fs::path proj = root_user.home.home() / "proj";
  fs::create_directories(proj);
  answer = call(table, app, "add_shared_folder", {{"name", first}, {"hostPath", proj.string()}, {"vmPath", nullptr}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(owner_of(first), "0") << "the rebuild carries the owner label";
  answer = call(table, app, "sync_now", json::object());
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_NE(engine_text({"exec", first, "cat", "/home/ubuntu/.kiro/settings/mcp.json"}).find("Bearer sk-first-user"),
            std::string::npos);

  // A sandbox made before the owner label, as an earlier version made them.
  ASSERT_TRUE(engine({"run", "-d", "--name", legacy, "--label", container::SANDBOX_LABEL, kBaseImage, "sleep",
                      "infinity"})
                  .success());
  // The first user's snapshots that no container uses: one of a rebuild under
  // way (between its commit and its create), and one made before the label.
  const std::string first_snapshot = std::string(container::HEAL_REPOSITORY) + ":" + tag + "-a-1";
  const std::string old_snapshot = std::string(container::HEAL_REPOSITORY) + ":" + tag + "-old-1";
  ASSERT_TRUE(engine({"commit", "--change", "LABEL " + container::owner_label(), first, first_snapshot}).success());
  ASSERT_TRUE(engine({"commit", legacy, old_snapshot}).success());

  const std::string facts = facts_of(first);
  const std::string state_before = read_file(root_user.home.state_file());
  const std::string config_before = read_file(root_user.home.ssh_config());

  {
    base::testing::ScopedEnv e1(kFirstEnv, first), e2(kLegacyEnv, legacy), e3(kOwnEnv, own),
        e4(kSnapshotsEnv, first_snapshot + "," + old_snapshot);
    run_second_half("SecondUser.*");
  }

  // Nothing of the first user's changed.
  EXPECT_EQ(facts_of(first), facts);
  EXPECT_EQ(read_file(root_user.home.state_file()), state_before);
  EXPECT_EQ(read_file(root_user.home.ssh_config()), config_before);
  EXPECT_TRUE(image_exists(first_snapshot));
  EXPECT_TRUE(image_exists(old_snapshot));

  // Root's application neither lists nor changes the second user's sandbox.
  ASSERT_EQ(owner_of(own), desktop_uid());
  const auto names = listed_names(table, app);
  EXPECT_TRUE(names.count(first));
  EXPECT_TRUE(names.count(legacy));
  EXPECT_FALSE(names.count(own));
  for (const auto& [command, args] : std::vector<std::pair<std::string, json>>{
           {"remove_vm", {{"name", own}}},
           {"vm_action", {{"name", own}, {"action", "stop"}}},
           {"rename_vm", {{"name", own}, {"newName", own + "-x"}}},
       }) {
    answer = call(table, app, command, args);
    ASSERT_FALSE(answer.ok()) << command;
    EXPECT_EQ(answer.error(), refused(own)) << command;
  }
  EXPECT_EQ(engine_text({"inspect", "--format", "{{.State.Status}}", own}), "running");

  answer = call(table, app, "remove_vm", {{"name", first}});
  EXPECT_TRUE(answer.ok()) << answer.error();
}

constexpr const char* kLeftEnv = "TWO_USERS_LEFT";        // the first user's sandbox whose volumes were left
constexpr const char* kTheirsEnv = "TWO_USERS_THEIRS";    // the name whose volumes the second user leaves

// What a volume holds and whose it says it is, read through a container of
// the base image that mounts it read-only.
std::string volume_facts(const std::string& volume) {
  return engine_text({"volume", "inspect", "--format", "{{json .Labels}}", volume}) + "\n" +
         engine_text({"run", "--rm", "-v", volume + ":/v:ro", kBaseImage, "sh", "-c",
                      "cd /v && find . -printf '%p %U:%G %m %s\\n' | sort && cat keep.txt 2>/dev/null"});
}

std::string volume_owner(const std::string& volume) {
  return engine_text(
      {"volume", "inspect", "--format", "{{index .Labels \"us.halvorix.tarnow.owner\"}}", volume});
}

std::string refused_volume(const std::string& volume, const std::string& name) {
  std::string message = container::OTHER_USERS_VOLUME_MESSAGE;
  message.replace(message.find("{}"), 2, volume);
  return message.replace(message.find("{}"), 2, name);
}

// A removal cut short after the container's `rm` leaves the sandbox's two
// volumes, labelled for the user who made them. Another user's install of the
// same name never mounts them: it is refused with one clear message and the
// volumes stay as they were, for root over the desktop user's and for the
// desktop user over root's. The user's own install of the name mounts its
// own home again.
TEST(TwoUsers, AnInstallNeverMountsTheVolumesAnotherUserLeft) {
  if (auto why = what_two_users_lack()) TARNOW_ENGINE_MISSING(*why);

  const std::string tag = "tbtest-vols-" + std::to_string(::getpid());
  const std::string left = tag + "-a", theirs = tag + "-b";
  EngineCleanup cleanup{tag, {left, theirs}};
  User root_user("sk-first-user");
  const auto& table = root_user.table;
  const base::AppHandle& app = root_user.app;

  auto answer = call(table, app, "install_vm", {{"opts", {{"vm_name", left}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  ASSERT_TRUE(engine({"exec", "--user", "ubuntu", left, "sh", "-c", "echo first-users-secret > ~/keep.txt"}).success());
  // The removal cut short after the container's rm: the volumes stay.
  ASSERT_TRUE(engine({"rm", "-f", left}).success());
  const std::string home = container::home_volume_name(left), keys = container::sshkeys_volume_name(left);
  EXPECT_EQ(volume_owner(home), "0");
  EXPECT_EQ(volume_owner(keys), "0");
  const std::string home_facts = volume_facts(home), keys_facts = volume_facts(keys);
  ASSERT_NE(home_facts.find("first-users-secret"), std::string::npos) << home_facts;

  {
    base::testing::ScopedEnv e1(kLeftEnv, left), e2(kTheirsEnv, theirs);
    run_second_half("SecondUserOverLeftVolumes.*");
  }
  EXPECT_EQ(volume_facts(home), home_facts);
  EXPECT_EQ(volume_facts(keys), keys_facts);

  // The second user's left volumes are not root's to mount either.
  const std::string their_home = container::home_volume_name(theirs);
  const std::string their_owner = volume_owner(their_home);
  ASSERT_FALSE(their_owner.empty());
  ASSERT_NE(their_owner, "0");
  const std::string their_facts = volume_facts(their_home);
  answer = call(table, app, "install_vm", {{"opts", {{"vm_name", theirs}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), refused_volume(their_home, theirs));
  EXPECT_FALSE(engine({"container", "inspect", theirs}).success()) << "a container was made";
  EXPECT_EQ(volume_facts(their_home), their_facts);

  // Root's own install of its name mounts its own home again.
  answer = call(table, app, "install_vm", {{"opts", {{"vm_name", left}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(engine_text({"exec", left, "cat", "/home/ubuntu/keep.txt"}), "first-users-secret");
}

// The second user's half of the test above: run only by it, as that user.
TEST(SecondUserOverLeftVolumes, NeverMountsTheFirstUsersAndLeavesItsOwn) {
  const char* left_env = std::getenv(kLeftEnv);
  if (!left_env) GTEST_SKIP() << "the second user's half of TwoUsers, which runs it as that user";
  ASSERT_NE(::geteuid(), 0u);
  const std::string left = left_env, theirs = std::getenv(kTheirsEnv);
  User user("sk-second-user");
  auto answer = call(user.table, user.app, "install_vm", {{"opts", {{"vm_name", left}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(), refused_volume(container::home_volume_name(left), left));
  EXPECT_FALSE(engine({"container", "inspect", left}).success()) << "a container was made";

  // Its own sandbox, whose removal is cut short the same way.
  answer = call(user.table, user.app, "install_vm", {{"opts", {{"vm_name", theirs}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(volume_owner(container::home_volume_name(theirs)), std::to_string(::geteuid()));
  ASSERT_TRUE(engine({"rm", "-f", theirs}).success());
}

// The second user's half: run only by the test above, as that user.
TEST(SecondUser, NeitherListsNorChangesTheFirstUsersSandbox) {
  const char* first_env = std::getenv(kFirstEnv);
  if (!first_env) GTEST_SKIP() << "the second user's half of TwoUsers, which runs it as that user";
  ASSERT_NE(::geteuid(), 0u);
  const std::string first = first_env, legacy = std::getenv(kLegacyEnv), own = std::getenv(kOwnEnv);
  User user("sk-second-user");
  const auto& table = user.table;
  const base::AppHandle& app = user.app;

  // Its list and its pass leave the first user's sandbox out; the one made
  // before the owner label is everybody's, as before.
  auto names = listed_names(table, app);
  EXPECT_FALSE(names.count(first));
  EXPECT_TRUE(names.count(legacy));
  auto sizes = call(table, app, "sandbox_sizes", json::object());
  ASSERT_TRUE(sizes.ok());
  EXPECT_FALSE(sizes->at("containers").contains(first)) << sizes->dump();
  auto pass = call(table, app, "sync_now", json::object());
  ASSERT_TRUE(pass.ok()) << pass.error();
  EXPECT_EQ(pass->dump().find(first), std::string::npos) << pass->dump();
  EXPECT_EQ(read_file(user.home.ssh_config()).find(first), std::string::npos);

  // Every command that would change it is refused with one clear message.
  const fs::path mine = user.home.home() / "mine";
  fs::create_directories(mine);
  const std::vector<std::pair<std::string, json>> commands = {
      {"add_shared_folder", {{"name", first}, {"hostPath", mine.string()}, {"vmPath", nullptr}}},
      {"remove_shared_folder", {{"name", first}, {"vmPath", "/home/ubuntu/proj"}}},
      {"rename_vm", {{"name", first}, {"newName", first + "-x"}}},
      {"reauthorize_vm", {{"name", first}}},
      {"remove_vm", {{"name", first}}},
      {"vm_action", {{"name", first}, {"action", "stop"}}},
      {"vm_action", {{"name", first}, {"action", "restart"}}},
      {"vm_action", {{"name", first}, {"action", "start"}}},
      {"vm_action", {{"name", first}, {"action", "delete"}}},
      {"ensure_vm_mcp", {{"name", first}}},
      {"set_vm_mcp_enabled", {{"name", first}, {"serverId", "halvorix-generate-image"}, {"enabled", false}}},
  };
  for (const auto& [command, args] : commands) {
    auto answer = call(table, app, command, args);
    ASSERT_FALSE(answer.ok()) << command << " " << args.dump();
    EXPECT_EQ(answer.error(), refused(first)) << command << " " << args.dump();
  }
  EXPECT_EQ(read_file(user.home.ssh_config()).find(first), std::string::npos);

  // The one made before the owner label is changed as before: stopped and
  // started again by this user's application, whoever made it.
  for (const char* action : {"stop", "start"}) {
    auto answer = call(table, app, "vm_action", {{"name", legacy}, {"action", action}});
    EXPECT_TRUE(answer.ok()) << action << ": " << answer.error();
    EXPECT_EQ(engine_text({"inspect", "--format", "{{.State.Status}}", legacy}),
              std::string(action) == "stop" ? "exited" : "running");
  }

  // Its own sandbox is its own: listed, and its rebuild prunes its own unused
  // snapshot but none of the first user's.
  auto installed = call(table, app, "install_vm", {{"opts", {{"vm_name", own}, {"key_name", "tarnow_belfry"}}}});
  ASSERT_TRUE(installed.ok()) << installed.error();
  EXPECT_EQ(owner_of(own), std::to_string(::geteuid()));
  const std::string own_snapshot = std::string(container::HEAL_REPOSITORY) + ":" + own + "-0";
  ASSERT_TRUE(engine({"commit", "--change", "LABEL " + container::owner_label(), own, own_snapshot}).success());
  auto shared = call(table, app, "add_shared_folder", {{"name", own}, {"hostPath", mine.string()}, {"vmPath", nullptr}});
  ASSERT_TRUE(shared.ok()) << shared.error();
  EXPECT_FALSE(image_exists(own_snapshot));
  std::string snapshots = std::getenv(kSnapshotsEnv);
  for (size_t at = 0; at <= snapshots.size();) {
    const size_t comma = std::min(snapshots.find(',', at), snapshots.size());
    const std::string ref = snapshots.substr(at, comma - at);
    EXPECT_TRUE(image_exists(ref)) << ref << " of the first user is gone";
    at = comma + 1;
  }
  names = listed_names(table, app);
  EXPECT_TRUE(names.count(own));
  EXPECT_FALSE(names.count(first));
  pass = call(table, app, "sync_now", json::object());
  ASSERT_TRUE(pass.ok()) << pass.error();
  const std::string config = read_file(user.home.ssh_config());
  EXPECT_NE(config.find("Host " + own + "\n"), std::string::npos) << config;
  EXPECT_EQ(config.find(first), std::string::npos) << config;
}

}  // namespace
