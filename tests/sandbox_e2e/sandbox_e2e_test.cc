// One sandbox's whole life on the real engine, each step checked from outside
// the application (the engine's own answers, the ssh client, the files):
// install from the shipped template, SSH in, stop and start, share and
// unshare a host folder, rename, repair a taken port, remove. Built three ways
// (CMakeLists.txt): on the engine selected here, on Podman selected as on a
// machine without docker, and as a desktop user whose uid is not 1000.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include "base/test_engines.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/install.h"
#include "docker/install_test_env.h"
#include "docker/operation_record.h"
#include "docker/probe.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "docker/shared_folders.h"
#include "docker/preflight.h"
#include "platform/fake_runner.h"
#include "platform/process.h"
#include "platform/ssh_test_support.h"
#include "state/ssh_config.h"
#include "state/state.h"
#include "sync/sync.h"

namespace {

namespace fs = std::filesystem;
namespace container = docker::container;
using container::testing::read_file;
using container::testing::TempHome;
using container::testing::write_file;

platform::Output run(platform::Command cmd) {
  cmd.timeout = std::chrono::seconds(120);
  return platform::output_of(platform::runner(), cmd);
}

platform::Output engine(std::vector<std::string> args) {
  platform::Command cmd = docker::cli::engine_cmd(std::move(args));
  return run(cmd);
}

std::string engine_text(std::vector<std::string> args) { return text::decode_trimmed(engine(std::move(args)).out); }

// A listening socket on 127.0.0.1:port, as a foreign program holding the port.
class PortSquatter {
 public:
  // Address reuse, as any server sets it: our own ssh connections through the
  // engine's proxy leave the port in TIME_WAIT. The engine's proxy that just
  // stopped may take a moment to let go of it.
  explicit PortSquatter(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 50 && !ok_; ++i) {
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_, 4) == 0;
      if (!ok_) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ~PortSquatter() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Passes every command to the engine and kills this process as soon as the
// engine has answered the first command of `verb`: the application ended by
// a crash right after that step of an operation.
class KillAfterRunner : public platform::ProcessRunner {
 public:
  explicit KillAfterRunner(std::string verb) : verb_(std::move(verb)) {}
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    auto r = real_->run(cmd);
    if (!cmd.args.empty() && cmd.args[0] == verb_) ::kill(::getpid(), SIGKILL);
    return r;
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_->spawn_detached(cmd); }

 private:
  std::string verb_;
  std::unique_ptr<platform::ProcessRunner> real_ = platform::make_posix_runner();
};

// Runs `operation` in a child process that a kill -9 ends right after the
// engine answered its first `verb`.
void crash_after(const std::string& verb, const std::function<void()>& operation) {
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    KillAfterRunner killer(verb);
    platform::set_runner_for_testing(&killer);
    operation();
    ::_exit(0);  // only when the step never came
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the operation was not cut short at " << verb;
}

// The start of the application after such a crash: its recovery, as the
// background task runs it before any pass.
void next_start(const base::AppHandle& app) {
  container::startup_recovery::arm();
  container::startup_recovery::run(app);
}

class SandboxJourney : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef SANDBOX_E2E_PODMAN
    const char* podman = std::getenv("TARNOW_TEST_PODMAN");
    if (!podman || std::string(podman) != "1") TARNOW_ENGINE_MISSING("TARNOW_TEST_PODMAN is not 1");
    if (docker::selection::active_runtime() != docker::ContainerRuntime::Podman)
      TARNOW_ENGINE_MISSING("Podman is not selected: the docker programs could not be hidden (needs root)");
#endif
    if (!docker::probe::daemon_running()) TARNOW_ENGINE_MISSING("no container engine answers");
    if (!engine({"image", "inspect", "ubuntu:24.04"}).success()) TARNOW_ENGINE_MISSING("base image ubuntu:24.04 missing");
    // The desktop-user wrapper gives a copy of the template when the checkout
    // is out of that user's reach.
    const char* shipped = std::getenv("SANDBOX_E2E_SHIPPED_RESOURCES");
    const fs::path shipped_dir = shipped && *shipped ? fs::path(shipped) : fs::path(SHIPPED_RESOURCE_DIR);
    for (const char* f : {"Dockerfile", "entrypoint.sh"}) fs::copy_file(shipped_dir / f, env.resources() / f);
    std::string tag = "tbtest-e2e-" + std::to_string(::getpid());
    name = tag + "-a";
    renamed = tag + "-b";
    loose = tag + "-c";
    known_hosts = (env.home() / "known_hosts").string();
    share = env.home() / "shared proj";  // a space in the host path
    fs::create_directories(share);
    write_file(share / "hello.txt", "from the host\n");
  }

  void TearDown() override {
    if (name.empty()) return;
    // Containers first: a renamed sandbox still holds the volumes of its first name.
    for (const auto& n : {name, renamed}) engine({"rm", "-f", n});
    engine({"rm", "-f", "-v", loose});
    for (const auto& n : {name, renamed}) {
      engine({"volume", "rm", "-f", container::home_volume_name(n)});
      engine({"volume", "rm", "-f", container::sshkeys_volume_name(n)});
    }
    // Snapshots left by our rebuilds (others' are not ours to touch).
    std::string listing = engine_text({"images", container_heal_repo(), "--format", "{{.Repository}}:{{.Tag}}"});
    for (std::string_view line : text::lines(listing)) {
      std::string ref(text::trim(line));
      if (ref.find(":" + name + "-") != std::string::npos || ref.find(":" + renamed + "-") != std::string::npos)
        engine({"rmi", ref});
    }
  }
  static std::string container_heal_repo() { return "tarnow-belfry-heal"; }

  // ssh through the test HOME's configuration only (ssh takes ~ from the
  // password database, so every file is named explicitly).
  platform::Command ssh_cmd(const std::string& alias, const std::string& remote) {
    platform::Command cmd;
    cmd.program = "ssh";
    cmd.args = {"-F", ssh_config::ssh_config_path().string(), "-o", "BatchMode=yes", "-o",
                "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + known_hosts, "-o",
                "GlobalKnownHostsFile=/dev/null", "-o", "ConnectTimeout=10", alias, remote};
    cmd.timeout = std::chrono::seconds(120);
    return cmd;
  }
  platform::Output ssh(const std::string& alias, const std::string& remote) { return run(ssh_cmd(alias, remote)); }
  // ssh that must reach the sandbox, with the patience a sandbox just
  // (re)started may need.
  std::string ssh_out(const std::string& alias, const std::string& remote) {
    auto ran = platform::testing::run_ssh_patiently(platform::runner(), ssh_cmd(alias, remote));
    if (!ran.ok()) {
      ADD_FAILURE() << "ssh " << alias << " " << remote << ": " << ran.error();
      return "";
    }
    EXPECT_TRUE(ran->success()) << "ssh " << alias << " " << remote << ": " << ran->err;
    return text::decode_trimmed(ran->out);
  }
  // After an action that (re)starts the container, wait until sshd answers.
  void wait_ready(const std::string& n) {
    auto port = container::host_port_for(n);
    ASSERT_TRUE(port.has_value()) << n;
    ASSERT_TRUE(container::wait_for_ssh(*port).ok()) << n;
  }
  std::string host_key(const std::string& n) {
    return engine_text({"exec", n, "cat", "/etc/ssh/host_keys/ssh_host_ed25519_key.pub"});
  }
  std::string config_text() { return read_file(ssh_config::ssh_config_path()); }
  // How many Host blocks of `alias` the SSH configuration holds.
  size_t host_blocks(const std::string& alias) {
    const std::string text = "\n" + config_text();
    size_t n = 0;
    for (size_t at = text.find("\nHost " + alias + "\n"); at != std::string::npos;
         at = text.find("\nHost " + alias + "\n", at + 1))
      ++n;
    return n;
  }
  // No record of an operation is left in the application-data folder.
  void expect_no_operation_record() {
    auto folder = container::operation_folder();
    ASSERT_TRUE(folder.ok()) << folder.error();
    EXPECT_TRUE(fs::is_empty(*folder)) << "a record of an operation is left in " << *folder;
  }
  // The owner label the engine shows on the sandbox: its maker's uid.
  std::string owner_of(const std::string& n) {
    return engine_text({"inspect", "--format", "{{index .Config.Labels \"us.halvorix.tarnow.owner\"}}", n});
  }
  // Nothing of the sandbox `n`, seen from outside the application: no
  // container or volume of the name on the engine, no record, no Host block.
  void expect_nothing_of(const std::string& n) {
    EXPECT_FALSE(engine({"inspect", "--type=container", n}).success()) << n << " left behind";
    for (const std::string& v : {container::home_volume_name(n), container::sshkeys_volume_name(n)})
      EXPECT_FALSE(engine({"volume", "inspect", v}).success()) << v << " left behind";
    auto records = state::load(env.app());
    ASSERT_TRUE(records.ok()) << records.error();
    EXPECT_TRUE(records->vms.empty());
    EXPECT_EQ(config_text().find("Host " + n), std::string::npos) << config_text();
  }

  TempHome env;
  std::string name, renamed, loose, known_hosts;
  fs::path share;
};

// A configuration made read-only is found out before anything is made: the
// install is refused with the message naming the file, and once the file can
// be written the same name installs, with the Host block naming the key it
// was made with.
TEST_F(SandboxJourney, AnInstallThatCannotWriteTheSshConfigMakesNothingAndLeavesTheNameFree) {
  base::AppHandle app = env.app();
  const fs::path config = ssh_config::ssh_config_path();
  const std::string mine = "Host mine\n    HostName example.com\n";
  write_file(config, mine);
  fs::permissions(config, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  auto refused = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_FALSE(refused.ok());
  std::string message = ssh_config::READ_ONLY_MESSAGE;
  EXPECT_EQ(refused.error(), message.replace(message.find("{}"), 2, config.string()));
  expect_nothing_of(name);
  EXPECT_EQ(read_file(config), mine);

  fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  auto installed = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_TRUE(installed.ok()) << installed.error();
  const std::string key = (env.home() / "tarnow_belfry").string();
  const std::string text = config_text();
  const size_t block = text.find("Host " + name + "\n");
  ASSERT_NE(block, std::string::npos) << text;
  EXPECT_NE(text.find("    IdentityFile " + key + "\n", block), std::string::npos) << text;
  EXPECT_EQ(text.find(mine), 0u) << text;
  EXPECT_EQ(ssh_out(name, "id -un"), "ubuntu");
  ASSERT_TRUE(container::remove_vm(app, name).ok());
  expect_nothing_of(name);
}

// A step that fails once the container runs: the home volume of the name,
// left from before, holds a file where the key goes. The install removes the
// container and the host-key volume it made, and says so; the home volume,
// which it did not make, stays as it was, and so does the key pair that
// every sandbox shares.
TEST_F(SandboxJourney, AnInstallWhoseKeyCannotBeInjectedRemovesWhatItMadeAndNothingElse) {
  base::AppHandle app = env.app();
  const std::string home_volume = container::home_volume_name(name);
  ASSERT_TRUE(engine({"volume", "create", home_volume}).success());
  auto filled = engine({"run", "--rm", "-v", home_volume + ":/h", "ubuntu:24.04", "sh", "-c", "echo mine > /h/.ssh"});
  ASSERT_TRUE(filled.success()) << filled.err;

  auto failed = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_FALSE(failed.ok());
  const std::string& message = failed.error();
  EXPECT_TRUE(message.starts_with("không thể cập nhật /home/ubuntu/.ssh/authorized_keys: ")) << message;
  EXPECT_NE(message.find("\nTạo sandbox \"" + name + "\" dừng ở bước đưa khóa SSH vào sandbox. Đã gỡ container "),
            std::string::npos)
      << message;
  EXPECT_NE(message.find(", volume " + container::sshkeys_volume_name(name) + " mà lần tạo này đã tạo."),
            std::string::npos)
      << message;
  EXPECT_EQ(message.find(home_volume), std::string::npos) << message;

  EXPECT_FALSE(engine({"inspect", "--type=container", name}).success()) << "the container is left";
  EXPECT_FALSE(engine({"volume", "inspect", container::sshkeys_volume_name(name)}).success());
  EXPECT_EQ(engine_text({"run", "--rm", "-v", home_volume + ":/h", "ubuntu:24.04", "cat", "/h/.ssh"}), "mine");
  EXPECT_TRUE(state::load(app)->vms.empty());
  EXPECT_EQ(config_text().find("Host " + name), std::string::npos) << config_text();
  EXPECT_TRUE(fs::exists(env.home() / "tarnow_belfry.pub"));
}

// An installation killed right after the engine's create, or right after its
// start (the container runs then, without the key): a pass before the next
// start writes no Host block for the name, and the next start removes what
// the installation made, so that nothing of it is listed and the name is free.
TEST_F(SandboxJourney, AnInstallCutShortBeforeItsKeyIsInIsUndoneAtTheNextStart) {
  base::AppHandle app = env.app();
  for (const char* verb : {"create", "start"}) {
    SCOPED_TRACE(std::string("killed after ") + verb);
    crash_after(verb, [&] { (void)container::install_vm(app, {name, "own_key"}); });
    ASSERT_TRUE(engine({"inspect", "--type=container", name}).success()) << "the crash came before the create";
    ASSERT_TRUE(tarnow::sync::reconcile(app).ok());
    EXPECT_EQ(host_blocks(name), 0u) << config_text();

    next_start(app);
    expect_nothing_of(name);
    expect_no_operation_record();
  }
}

// An installation killed right after its key went in is completed by the
// next start, with its own key and one Host block; a rename killed right
// after the engine's rename ends under the new name alone; a removal killed
// right after the engine's rm is finished. Before each start, a pass writes
// no block for the names under change.
TEST_F(SandboxJourney, AnInstallRenameAndRemovalCutShortAreFinishedAtTheNextStart) {
  base::AppHandle app = env.app();
  const std::string key = (env.home() / "own_key").string();

  crash_after("exec", [&] { (void)container::install_vm(app, {name, "own_key"}); });
  ASSERT_TRUE(tarnow::sync::reconcile(app).ok());
  EXPECT_EQ(host_blocks(name), 0u) << config_text();
  next_start(app);
  expect_no_operation_record();
  ASSERT_EQ(host_blocks(name), 1u) << config_text();
  const std::string text = config_text();
  EXPECT_NE(text.find("    IdentityFile " + key + "\n", text.find("Host " + name + "\n")), std::string::npos) << text;
  auto stored = state::load(app);
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->vms.size(), 1u);
  EXPECT_EQ(stored->vms[0].vm_name, name);
  EXPECT_EQ(stored->vms[0].key_path, key);
  wait_ready(name);
  EXPECT_EQ(ssh_out(name, "id -un"), "ubuntu");

  crash_after("rename", [&] { (void)container::rename_vm(app, name, renamed); });
  ASSERT_TRUE(tarnow::sync::reconcile(app).ok());
  EXPECT_EQ(host_blocks(renamed), 0u) << config_text();
  next_start(app);
  expect_no_operation_record();
  EXPECT_EQ(host_blocks(name), 0u) << config_text();
  EXPECT_EQ(host_blocks(renamed), 1u) << config_text();
  stored = state::load(app);
  ASSERT_TRUE(stored.ok()) << stored.error();
  ASSERT_EQ(stored->vms.size(), 1u);
  EXPECT_EQ(stored->vms[0].vm_name, renamed);
  EXPECT_EQ(stored->vms[0].host_alias, renamed);
  EXPECT_EQ(ssh_out(renamed, "id -un"), "ubuntu");

  crash_after("rm", [&] { (void)container::remove_vm(app, renamed); });
  ASSERT_TRUE(tarnow::sync::reconcile(app).ok());
  next_start(app);
  expect_no_operation_record();
  expect_nothing_of(renamed);
  expect_nothing_of(name);  // the volumes keep the first name
}

#ifndef SANDBOX_E2E_DESKTOP_USER
TEST_F(SandboxJourney, FromInstallToRemoval) {
  base::AppHandle app = env.app();

  // The machine check shows the engine that every step below drives.
  auto check = detect::preflight(app);
  ASSERT_TRUE(check.ok()) << check.error();
  EXPECT_EQ(check->runtime, docker::cli::executable_name(docker::selection::active_runtime()));
  EXPECT_TRUE(check->docker_installed);
  ASSERT_TRUE(check->docker.has_value());
#ifdef SANDBOX_E2E_PODMAN
  EXPECT_EQ(check->docker->rfind("Podman", 0), 0u) << *check->docker;
#endif

  // Install builds the shipped template on the local base: a comment of our
  // own makes its hash new, so the build really runs here.
  std::string dockerfile = read_file(env.resources() / "Dockerfile");
  write_file(env.resources() / "Dockerfile", dockerfile + "# " + name + "\n");
  auto ip = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_TRUE(ip.ok()) << ip.error();
  EXPECT_EQ(*ip, "127.0.0.1");
  auto hash = container::template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh");
  ASSERT_TRUE(hash.ok());
  // The image the container runs (the tag itself may move on: other installs share it).
  std::string image_id = engine_text({"inspect", "--format", "{{.Image}}", name});
  EXPECT_EQ(engine_text({"image", "inspect", "--format",
                         "{{ index .Config.Labels \"us.halvorix.tarnow.template\" }}", image_id}),
            *hash);
  EXPECT_EQ(engine_text({"inspect", "--format", "{{.State.Status}}", name}), "running");
  EXPECT_EQ(owner_of(name), std::to_string(::geteuid()));
  EXPECT_FALSE(read_file(env.home() / "tarnow_belfry.pub").empty());

  // Right after the answer, ssh by the alias works on the first try.
  auto first = ssh(name, "true");
  ASSERT_TRUE(first.success()) << first.err;
  EXPECT_EQ(ssh_out(name, "id -un"), "ubuntu");
  EXPECT_EQ(ssh_out(name, "echo $HOME"), "/home/ubuntu");
  // Run by root, the sandbox user keeps the image's ids.
  if (::getuid() == 0) {
    EXPECT_EQ(ssh_out(name, "id -u; id -g"), "1000\n1000");
  }
  auto stored = state::load(app);
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->vms.size(), 1u);
  EXPECT_EQ(stored->vms[0].key_path, (env.home() / "tarnow_belfry").string());

  // The server takes keys only: no root login, no password.
  {
    platform::Command root;
    root.program = "ssh";
    root.args = {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                 "UserKnownHostsFile=/dev/null", "-i", (env.home() / "tarnow_belfry").string(), "-p",
                 std::to_string(*container::host_port_for(name)), "root@127.0.0.1", "true"};
    EXPECT_FALSE(run(root).success()) << "root logged in";
    EXPECT_NE(engine_text({"exec", name, "sshd", "-T", "-f", "/etc/ssh/sandbox_sshd_config"}).find(
                  "passwordauthentication no"),
              std::string::npos);
  }

  // Injection again: each non-blank line once, existing keys kept.
  ASSERT_TRUE(container::inject_pubkey(name, "ssh-ed25519 AAAAextra one\n\nssh-ed25519 AAAAextra two\n").ok());
  ASSERT_TRUE(container::inject_pubkey(name, "ssh-ed25519 AAAAextra one\n").ok());
  EXPECT_EQ(engine_text({"exec", name, "bash", "-c", "wc -l < /home/ubuntu/.ssh/authorized_keys"}), "3");
  EXPECT_EQ(engine_text({"exec", name, "cat", "/root/inbox/authorized_keys"}), "ssh-ed25519 AAAAextra one");

  // A file in the home directory survives a stop and a start.
  ssh_out(name, "echo kept > ~/keep.txt");
  std::string keys_before = host_key(name);
  ASSERT_FALSE(keys_before.empty());
  ASSERT_TRUE(container::vm_action(name, "stop").ok());
  EXPECT_EQ(engine_text({"inspect", "--format", "{{.State.Status}}", name}), "exited");
  ASSERT_TRUE(container::vm_action(name, "start").ok());
  wait_ready(name);
  EXPECT_EQ(ssh_out(name, "cat ~/keep.txt"), "kept");

  // Sharing a host folder rebuilds the container: the file is visible inside,
  // the home directory and the host keys stay (accept-new would refuse a new key).
  auto added = container::add_shared_folder(app, name, share.string(), std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->vm_path, "/home/ubuntu/shared proj");
  wait_ready(name);
  EXPECT_EQ(ssh_out(name, "cat '/home/ubuntu/shared proj/hello.txt'"), "from the host");
  EXPECT_EQ(ssh_out(name, "cat ~/keep.txt"), "kept");
  EXPECT_EQ(host_key(name), keys_before);
  EXPECT_EQ(owner_of(name), std::to_string(::geteuid())) << "the rebuild carries the owner label";

  // Unsharing it: gone inside, home kept.
  ASSERT_TRUE(container::remove_shared_folder(app, name, "/home/ubuntu/shared proj").ok());
  wait_ready(name);
  EXPECT_EQ(ssh_out(name, "test -e '/home/ubuntu/shared proj/hello.txt' && echo there || echo gone"), "gone");
  EXPECT_EQ(ssh_out(name, "cat ~/keep.txt"), "kept");

  // Rename: the new alias works, the old block is gone.
  ASSERT_TRUE(container::rename_vm(app, name, renamed).ok());
  EXPECT_EQ(ssh_out(renamed, "cat ~/keep.txt"), "kept");
  EXPECT_EQ(owner_of(renamed), std::to_string(::geteuid()));
  std::string config = config_text();
  EXPECT_NE(config.find("Host " + renamed), std::string::npos) << config;
  EXPECT_EQ(config.find("Host " + name + "\n"), std::string::npos) << config;

  // Port repair: a foreign listener takes the port while the sandbox is stopped;
  // starting it moves it to a new port and ssh works once its block is rewritten.
  auto old_port = container::host_port_for(renamed);
  ASSERT_TRUE(old_port.has_value());
  ASSERT_TRUE(container::vm_action(renamed, "stop").ok());
  {
    PortSquatter squatter(*old_port);
    ASSERT_TRUE(squatter.ok()) << "could not take port " << *old_port;
    ASSERT_TRUE(container::vm_action(renamed, "start").ok());
    auto new_port = container::host_port_for(renamed);
    ASSERT_TRUE(new_port.has_value());
    EXPECT_NE(*new_port, *old_port);
    ASSERT_TRUE(container::wait_for_ssh(*new_port).ok());
    ASSERT_TRUE(ssh_config::upsert_host(renamed, "127.0.0.1", *new_port, "ubuntu",
                                        (env.home() / "tarnow_belfry").string())
                    .ok());
    EXPECT_EQ(ssh_out(renamed, "cat ~/keep.txt"), "kept");
    EXPECT_EQ(host_key(renamed), keys_before);
  }

  // Removal leaves no container, volume, Host block or record.
  auto volumes_line = engine_text({"inspect", "--format",
                                   "{{range .Mounts}}{{if eq .Type \"volume\"}}{{.Name}} {{end}}{{end}}", renamed});
  ASSERT_FALSE(volumes_line.empty());
  ASSERT_TRUE(container::remove_vm(app, renamed).ok());
  EXPECT_FALSE(engine({"inspect", "--type=container", renamed}).success());
  for (std::string_view v : {container::home_volume_name(name), container::sshkeys_volume_name(name),
                             container::home_volume_name(renamed), container::sshkeys_volume_name(renamed)})
    EXPECT_FALSE(engine({"volume", "inspect", std::string(v)}).success()) << v << " left behind";
  config = config_text();
  EXPECT_EQ(config.find("Host " + renamed), std::string::npos) << config;
  EXPECT_TRUE(state::load(app)->vms.empty());
}

// A sandbox removed and made again under its name gets its port back with
// new host keys: ssh through its block with the user's own known_hosts
// (hashed, as Debian's ssh writes it, its other host keys learnt at the
// second connection) reaches it, the
// removal having taken out the lines of the old keys, and nothing else.
TEST_F(SandboxJourney, ASandboxMadeAgainUnderItsNameIsReachedWithTheUsersKnownHosts) {
  base::AppHandle app = env.app();
  const fs::path user_known_hosts = env.home() / ".ssh" / "known_hosts";
  fs::create_directories(user_known_hosts.parent_path());
  const std::string theirs =
      "github.com ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl\n"
      "# my own hosts\r\n"
      "@cert-authority *.example.org ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOgbh8Qu1y1Os0H6+l9r7zkXCY8nCpHeLmgzYT1yjLsd\n";
  write_file(user_known_hosts, theirs);
  auto through_block = [&] {
    platform::Command cmd;
    cmd.program = "ssh";
    cmd.args = {"-F", ssh_config::ssh_config_path().string(), "-o", "BatchMode=yes", "-o",
                "UserKnownHostsFile=" + user_known_hosts.string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                "HashKnownHosts=yes", "-o", "UpdateHostKeys=yes", "-o", "ConnectTimeout=10", name, "hostname"};
    return run(cmd);
  };

  auto made = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_TRUE(made.ok()) << made.error();
  const auto port = container::host_port_for(name);
  ASSERT_TRUE(port.has_value());
  const std::string first_key = host_key(name);
  for (int i = 0; i < 2; ++i) {
    auto o = through_block();
    ASSERT_TRUE(o.success()) << o.err;
  }
  const std::string learnt = read_file(user_known_hosts);
  ASSERT_GT(learnt.size(), theirs.size());
  EXPECT_EQ(learnt.substr(0, theirs.size()), theirs);
  const std::string added = learnt.substr(theirs.size());
  std::vector<std::string> hashed;
  for (std::string_view line : text::lines(added)) hashed.emplace_back(line);
  EXPECT_EQ(hashed.size(), 2u) << learnt;
  for (const auto& line : hashed) EXPECT_EQ(line.rfind("|1|", 0), 0u) << line;

  auto removed = container::remove_vm(app, name);
  ASSERT_TRUE(removed.ok()) << removed.error();
  EXPECT_EQ(read_file(user_known_hosts), theirs);

  auto again_made = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_TRUE(again_made.ok()) << again_made.error();
  EXPECT_EQ(container::host_port_for(name), port) << "the name's port was not given back";
  EXPECT_NE(host_key(name), first_key);
  auto again = through_block();
  EXPECT_TRUE(again.success()) << again.err;
  EXPECT_EQ(text::decode_trimmed(again.out), name);

  // A stopped sandbox's keys are read from it all the same.
  ASSERT_TRUE(container::vm_action(name, "stop").ok());
  ASSERT_TRUE(container::remove_vm(app, name).ok());
  EXPECT_EQ(read_file(user_known_hosts), theirs);
  expect_nothing_of(name);
}

TEST_F(SandboxJourney, ASecondInstallOfTheNameIsRefusedAndTheListShowsTheSandbox) {
  base::AppHandle app = env.app();
  ASSERT_TRUE(container::install_vm(app, {name, "tarnow_belfry"}).ok());
  auto again = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Đã có sandbox tên \"" + name + "\". Vui lòng chọn tên khác.");

  auto vms = container::list_vms(app);
  ASSERT_TRUE(vms.ok()) << vms.error();
  bool listed = false;
  for (const auto& v : *vms)
    if (v.vm_name == name) {
      listed = true;
      EXPECT_EQ(v.last_ip, std::optional<std::string>("127.0.0.1"));
      EXPECT_EQ(v.key_path, (env.home() / "tarnow_belfry").string());
    }
  EXPECT_TRUE(listed);
  EXPECT_TRUE(container::sandbox_sizes().containers.count(name));

  auto suggestion = container::suggest_name(app, name);
  ASSERT_TRUE(suggestion.ok());
  EXPECT_EQ(*suggestion, name + "-2");  // the pid-based names are ours alone
  ASSERT_TRUE(container::remove_vm(app, name).ok());
}

// The entry script gives ubuntu the ids a container carries, the home's files
// follow, and a folder mounted below the home keeps its owners (here uid 1000,
// ubuntu's old one, which must not be taken for ubuntu's own files).
TEST_F(SandboxJourney, TheEntryScriptGivesUbuntuTheCarriedIdsAndLeavesSharedFoldersAlone) {
  if (::getuid() != 0) GTEST_SKIP() << "giving the folder to uid 1000 needs root";
  base::AppHandle app = env.app();
  ASSERT_TRUE(container::ensure_image(app).ok());
  ASSERT_EQ(::chown(share.c_str(), 1000, 1000), 0);
  ASSERT_EQ(::chown((share / "hello.txt").c_str(), 1000, 1000), 0);
  auto made = engine({"create", "--name", loose, "-e", "SANDBOX_UID=1001", "-e", "SANDBOX_GID=1002", "-v",
                      "/home/ubuntu", "-v", share.string() + ":/home/ubuntu/shared proj", "tarnow-belfry:local"});
  ASSERT_TRUE(made.success()) << made.err;
  ASSERT_TRUE(engine({"start", loose}).success());
  // sshd runs once the entry script is done with the ids.
  std::string ready;
  for (int i = 0; i < 100 && ready.empty(); ++i) {
    ready = engine_text({"exec", loose, "sh", "-c", "[ \"$(cat /proc/1/comm)\" = sshd ] && echo up || true"});
    if (ready.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(ready, "up");
  EXPECT_EQ(engine_text({"exec", loose, "sh", "-c", "id -u ubuntu; id -g ubuntu"}), "1001\n1002");
  EXPECT_EQ(engine_text({"exec", loose, "sh", "-c",
                         "find /home/ubuntu -path '/home/ubuntu/shared proj' -prune -o ! -user 1001 -print"}),
            "");
  EXPECT_EQ(engine_text({"exec", loose, "stat", "-c", "%u:%g", "/home/ubuntu"}), "1001:1002");
  for (const fs::path& p : {share, share / "hello.txt"}) {
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 1000u) << p;
    EXPECT_EQ(st.st_gid, 1000u) << p;
  }
}
#endif

#ifdef SANDBOX_E2E_DESKTOP_USER
// Run as a desktop user whose uid is not 1000 (as_desktop_user.sh): ubuntu
// works as that user, so a private folder of the user (mode 700) shared with
// the sandbox is read and written inside, and what is made there is the user's.
TEST_F(SandboxJourney, ADesktopUsersPrivateFolderIsReadAndWrittenAsTheUser) {
  if (::getuid() == 0) TARNOW_ENGINE_MISSING("run by root, not by a desktop user");
  const uid_t uid = ::getuid();
  const gid_t gid = ::getgid();
  base::AppHandle app = env.app();
  const fs::path mine = env.home() / "private";
  fs::create_directories(mine);
  write_file(mine / "notes.txt", "only mine\n");
  fs::permissions(mine / "notes.txt", fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  fs::permissions(mine, fs::perms::owner_all, fs::perm_options::replace);

  auto ip = container::install_vm(app, {name, "tarnow_belfry"});
  ASSERT_TRUE(ip.ok()) << ip.error();
  const std::string ids = std::to_string(uid) + ":" + std::to_string(gid);
  EXPECT_EQ(ssh_out(name, "echo $(id -u):$(id -g)"), ids);
  EXPECT_EQ(ssh_out(name, "stat -c %u:%g ~ ~/.ssh ~/.ssh/authorized_keys | sort -u"), ids);

  // Sharing rebuilds the container from a snapshot: the ids go with it.
  auto added = container::add_shared_folder(app, name, mine.string(), std::nullopt);
  ASSERT_TRUE(added.ok()) << added.error();
  EXPECT_EQ(added->vm_path, "/home/ubuntu/private");
  wait_ready(name);
  EXPECT_EQ(ssh_out(name, "echo $(id -u):$(id -g)"), ids);
  EXPECT_EQ(owner_of(name), std::to_string(uid)) << "the rebuild carries the owner label";
  EXPECT_EQ(ssh_out(name, "cat ~/private/notes.txt"), "only mine");

  // Made inside: the user's on the host, readable and changeable there.
  ssh_out(name, "echo from inside > ~/private/made.txt && mkdir ~/private/dir && touch ~/private/dir/inner");
  for (const char* rel : {"made.txt", "dir", "dir/inner"}) {
    struct stat st {};
    ASSERT_EQ(::stat((mine / rel).c_str(), &st), 0) << rel;
    EXPECT_EQ(st.st_uid, uid) << rel;
    EXPECT_EQ(st.st_gid, gid) << rel;
  }
  EXPECT_EQ(read_file(mine / "made.txt"), "from inside\n");
  write_file(mine / "made.txt", "changed on the host\n");
  EXPECT_EQ(ssh_out(name, "cat ~/private/made.txt"), "changed on the host");
  EXPECT_EQ(ssh_out(name, "echo more >> ~/private/notes.txt && cat ~/private/notes.txt"), "only mine\nmore");

  // The folder itself is as the user left it.
  struct stat st {};
  ASSERT_EQ(::stat(mine.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, uid);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  ASSERT_TRUE(container::remove_vm(app, name).ok());
}
#endif

}  // namespace
