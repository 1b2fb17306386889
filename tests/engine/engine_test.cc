// The container queries and probes against the real engines: labelled
// containers made with the engine's own CLI in each state (created, running,
// exited, paused), read back through docker::container and docker::probe.
// Docker runs when one answers; Podman when TARNOW_TEST_PODMAN=1 (set by
// scripts/engine.sh). Every name carries the process id, and each test removes
// what it made, so runs in parallel do not meet.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/test_engines.h"
#include "base/test_home.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/probe.h"
#include "docker/names.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "platform/process.h"
#include "sync/mcp.h"

namespace {

// The rebuild locks that removals take live beside the state file: this
// program's go to a home of its own, never the user's.
struct OwnHome : ::testing::Environment {
  // Runs once before the first test and once after the last, so every test shares one temporary
  // home, and the optional lets TearDown end it at that point.
  void SetUp() override { home.emplace("tbtest-engine-locks"); }
  void TearDown() override { home.reset(); }
  std::optional<base::testing::TempHome> home;
};
// Registering at namespace scope is enough for gtest to run this environment; the pointer is kept
// only so the call happens during static initialisation.
const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

namespace fs = std::filesystem;
using docker::ContainerRuntime;
namespace container = docker::container;
namespace probe = docker::probe;
using Strings = std::vector<std::string>;

// Every container, tag and snapshot here starts from this image; engine_missing skips the tests
// when it is not already local, so nothing is pulled.
const char* kBaseImage = "ubuntu:24.04";

// Any runtime other than Podman maps to the docker CLI.
const char* cli_name(ContainerRuntime rt) { return rt == ContainerRuntime::Podman ? "podman" : "docker"; }

// An error result means only that the command could not be run; a nonzero exit comes back as a
// normal output that callers check themselves.
base::Result<platform::Output> engine_cli(ContainerRuntime rt, Strings args) {
  platform::Command cmd;
  cmd.program = cli_name(rt);
  cmd.args = std::move(args);
  cmd.timeout = std::chrono::seconds(120);
  return platform::runner().run(cmd);
}

// Runs the engine's CLI and returns its trimmed standard output; a failure
// fails the test.
std::string must(ContainerRuntime rt, Strings args) {
  // The printable command is built before args is moved into engine_cli, so failure messages can
  // still show it.
  std::string line = cli_name(rt);
  for (const auto& a : args) line += " " + a;
  auto r = engine_cli(rt, std::move(args));
  // ADD_FAILURE rather than a fatal assertion, because this helper returns a value; the test goes
  // on with an empty string.
  if (!r.ok()) {
    ADD_FAILURE() << line << ": " << r.error();
    return "";
  }
  // A nonzero exit is recorded but the decoded output is still returned, so the caller sees
  // whatever the engine printed.
  if (!r->success()) ADD_FAILURE() << line << ": exit " << r->exit_code << ": " << r->err;
  return text::decode_trimmed(r->out);
}

// Whether the engine answers and holds the base image.
std::optional<std::string> engine_missing(ContainerRuntime rt) {
  // Podman is opt-in: without TARNOW_TEST_PODMAN=1 its half of every parameterised test is skipped
  // even where Podman is installed.
  if (rt == ContainerRuntime::Podman) {
    const char* want = std::getenv("TARNOW_TEST_PODMAN");
    if (!want || std::string(want) != "1") return "TARNOW_TEST_PODMAN is not 1";
  }
  platform::Command cmd;
  cmd.program = cli_name(rt);
  // Asking for the server version makes the CLI reach its daemon, so a CLI with no daemon behind
  // it counts as not answering.
  cmd.args = {"version", "--format", "{{.Server.Version}}"};
  cmd.timeout = std::chrono::seconds(10);
  auto v = platform::runner().run(cmd);
  if (!v.ok() || !v->success()) return std::string(cli_name(rt)) + " does not answer";
  // The base image must already be present; a missing image is reported here rather than failing
  // later inside Made::box.
  auto img = engine_cli(rt, {"image", "inspect", kBaseImage});
  if (!img.ok() || !img->success()) return std::string("no ") + kBaseImage + " image";
  return std::nullopt;
}

// Binding port 0 on loopback makes the kernel pick an unused port, which getsockname reads back
// before the socket is closed and the engine publishes it.
uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port comes back in network order and is converted to host order for the engine's -p
  // option.
  return ntohs(a.sin_port);
}

// Containers and volumes of one test, removed when it ends.
class Made {
 public:
  // The serial is shared by every Made in the process, so two in one test still differ; e.g. the
  // third Made in process 4242 gets the prefix tbtest-engine-4242-3.
  explicit Made(ContainerRuntime rt) : rt_(rt) {
    static int serial = 0;
    prefix_ = "tbtest-engine-" + std::to_string(::getpid()) + "-" + std::to_string(++serial);
  }
  // Containers go first because a volume or image they still use would not be removed; every
  // result is ignored, so anything a test already removed is passed over silently.
  ~Made() {
    for (const auto& n : containers_) {
      Strings rm = {"rm", "-f"};
      // Podman's -t 0 sets no grace period before the container is killed, so teardown does not
      // wait on sleep infinity.
      if (rt_ == ContainerRuntime::Podman) rm.insert(rm.end(), {"-t", "0"});
      rm.push_back(n);
      (void)engine_cli(rt_, rm);
    }
    for (const auto& v : volumes_) (void)engine_cli(rt_, {"volume", "rm", "-f", v});
    // rmi runs without -f, so only the tags this test made are removed.
    for (const auto& i : images_) (void)engine_cli(rt_, {"rmi", i});
  }
  std::string name(const std::string& what) const { return prefix_ + "-" + what; }
  // Makes a labelled container `what` in `state` ("created", "running",
  // "exited", "paused") that publishes 22/tcp on `port`; extra options go
  // before the image.
  std::string box(const std::string& what, const std::string& state, uint16_t port, Strings extra = {},
                  bool labelled = true) {
    // The name is recorded before the engine call, so the destructor removes the container even if
    // creating it fails partway.
    std::string n = name(what);
    containers_.push_back(n);
    // The state "created" uses create, so the container never starts; every other state uses run.
    Strings args = {state == "created" ? "create" : "run"};
    // Running and paused containers are detached so the call returns; an exited one runs in the
    // foreground, so the call returns only once it has exited.
    if (state == "running" || state == "paused") args.push_back("-d");
    args.insert(args.end(), {"--name", n, "-p", "127.0.0.1:" + std::to_string(port) + ":22"});
    // Without this label the container is not a sandbox, which lets the tests make plain and
    // foreign containers.
    if (labelled) args.insert(args.end(), {"--label", container::SANDBOX_LABEL});
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(kBaseImage);
    // sleep infinity keeps running and paused containers alive; true makes an exited one end at
    // once.
    if (state == "exited") args.push_back("true"); else args.insert(args.end(), {"sleep", "infinity"});
    must(rt_, args);
    // A container is paused only after run -d has started it.
    if (state == "paused") must(rt_, {"pause", n});
    return n;
  }
  std::string volume(const std::string& what) {
    std::string v = name(what);
    volumes_.push_back(v);
    must(rt_, {"volume", "create", v});
    return v;
  }
  // Gives the base image a second, test-owned reference that can be removed without touching the
  // base image itself.
  std::string tag(const std::string& what) {
    std::string t = name(what) + ":x";
    images_.push_back(t);
    must(rt_, {"tag", kBaseImage, t});
    return t;
  }
  // Commits the container `from` as a rebuild's snapshot image, with the
  // commit options given (a label, say); its reference.
  std::string snapshot(const std::string& from, const std::string& what, Strings options = {}) {
    // Placed under HEAL_REPOSITORY with a -1 suffix, so prune_heal_snapshots treats it as one of
    // its snapshots, which the two-user test relies on.
    std::string ref = std::string(container::HEAL_REPOSITORY) + ":" + name(what) + "-1";
    images_.push_back(ref);
    Strings args = {"commit"};
    args.insert(args.end(), options.begin(), options.end());
    // The commit options go first; the source container and target reference come last, as commit
    // takes them.
    args.insert(args.end(), {from, ref});
    must(rt_, args);
    return ref;
  }

 private:
  ContainerRuntime rt_;
  std::string prefix_;
  Strings containers_, volumes_, images_;
};

// Each test runs once per engine listed in INSTANTIATE_TEST_SUITE_P.
class EngineQueries : public ::testing::TestWithParam<ContainerRuntime> {
 protected:
  void SetUp() override {
    // The reason from engine_missing is handed to TARNOW_ENGINE_MISSING before the engine is
    // pinned.
    if (auto why = engine_missing(GetParam())) TARNOW_ENGINE_MISSING(*why);
    // Pins the query runtime to this test's engine for the fixture's life, so the container:: and
    // mcp:: calls below go to it.
    pin_.emplace(GetParam());
  }
  ContainerRuntime rt() const { return GetParam(); }
  std::optional<container::ScopedQueryRuntime> pin_;
};

TEST_P(EngineQueries, ListsLabelledContainersInEveryState) {
  Made made(rt());
  // Each container gets its own port, so the ssh_port read back shows which container it belongs
  // to.
  uint16_t pc = free_port(), pr = free_port(), pe = free_port(), pp = free_port();
  std::string created = made.box("created", "created", pc);
  std::string running = made.box("running", "running", pr);
  std::string exited = made.box("exited", "exited", pe);
  std::string paused = made.box("paused", "paused", pp);
  std::string unlabelled = made.box("plain", "created", free_port(), {}, false);

  // The listing is keyed by container name.
  auto all = container::get_all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  ASSERT_EQ(all->count(running), 1u);
  // Only the running container reports an IP; its port is the one box published.
  EXPECT_EQ(all->at(running), (container::VmInfo{"Running", {"127.0.0.1"}, pr}));
  // A paused container is listed as Suspended with no IPs.
  EXPECT_EQ(all->at(paused).status, "Suspended");
  EXPECT_TRUE(all->at(paused).ips.empty());
  for (const auto& [n, port] : {std::pair{created, pc}, std::pair{exited, pe}}) {
    ASSERT_EQ(all->count(n), 1u) << n;
    EXPECT_EQ(all->at(n).status, "Stopped") << n;
    EXPECT_TRUE(all->at(n).ips.empty()) << n;
    // Docker lists ports only while a container runs; Podman in every state.
    std::optional<uint16_t> listed = rt() == ContainerRuntime::Podman ? std::optional<uint16_t>(port) : std::nullopt;
    EXPECT_EQ(all->at(n).ssh_port, listed) << n;
  }
  // A container without the sandbox label is never listed.
  EXPECT_EQ(all->count(unlabelled), 0u);

  // While the guard lives, the names marked in flight are left out of the listing; the unmarked
  // created container still appears.
  auto guard = container::mark_inflight({running, exited});
  auto hidden = container::get_all_info();
  ASSERT_TRUE(hidden.ok());
  EXPECT_EQ(hidden->count(running), 0u);
  EXPECT_EQ(hidden->count(exited), 0u);
  EXPECT_EQ(hidden->count(created), 1u);
}

TEST_P(EngineQueries, ReadsStatePortsAndSharedFoldersOfOneContainer) {
  Made made(rt());
  // The folder name holds a space and a comma, so the bind mount's source must come back whole
  // from inspect.
  fs::path share = fs::temp_directory_path() / (made.name("share") + " a,b");
  fs::create_directories(share);
  std::string home = made.volume("home");
  std::string only_volume = made.volume("vol");
  uint16_t pr = free_port(), pc = free_port();
  std::string running =
      made.box("running", "running", pr, {"-v", home + ":/home/ubuntu", "-v", share.string() + ":/work/share"});
  std::string created = made.box("created", "created", pc);
  std::string exited = made.box("exited", "exited", free_port());
  std::string paused = made.box("paused", "paused", free_port());
  // Never created, so every query below sees a missing container.
  const std::string missing = made.name("missing");

  EXPECT_EQ(container::vm_state(running), "Running");
  EXPECT_EQ(container::vm_state(created), "Stopped");
  EXPECT_EQ(container::vm_state(exited), "Stopped");
  EXPECT_EQ(container::vm_state(paused), "Suspended");
  // A missing container gives nullopt rather than a state word.
  EXPECT_EQ(container::vm_state(missing), std::nullopt);

  EXPECT_EQ(container::container_exists(running).value(), true);
  EXPECT_EQ(container::container_exists(missing).value(), false);
  // A volume name and an image reference are not containers, even though the engine knows them.
  EXPECT_EQ(container::container_exists(only_volume).value(), false);
  EXPECT_EQ(container::container_exists(kBaseImage).value(), false);

  EXPECT_EQ(container::host_port_for(running), pr);
  // The created container has its port configured but not bound, so host_port_for finds none;
  // configured_host_port reads it from the inspect document instead.
  EXPECT_EQ(container::host_port_for(created), std::nullopt);
  EXPECT_EQ(container::host_port_for(missing), std::nullopt);

  // inspect prints a JSON array with one element per name, hence at(0).
  auto doc = nlohmann::json::parse(must(rt(), {"inspect", created}));
  EXPECT_EQ(container::configured_host_port(doc.at(0)), pc);

  auto mounts = container::inspect_bind_mounts(running);
  ASSERT_TRUE(mounts.ok()) << mounts.error();
  // The home volume is not listed: only the bind-mounted host folder counts as a shared folder.
  EXPECT_EQ(*mounts, (std::vector<state::SharedFolder>{{share.string(), "/work/share"}}));
  auto none = container::inspect_bind_mounts(missing);
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Made does not track host folders, so the test removes its own.
  fs::remove_all(share);
}

TEST_P(EngineQueries, ExecRunsBashAsTheSandboxUser) {
  Made made(rt());
  std::string box = made.box("exec", "running", free_port());
  std::string stopped = made.box("stopped", "created", free_port());
  // The expected output below has ubuntu as the user and /home/ubuntu as HOME, so that user is
  // made with a home and bash as its shell.
  must(rt(), {"exec", box, "useradd", "-m", "-s", "/bin/bash", "ubuntu"});

  // The script writes to both streams and exits 3; the result is still ok, with the exit code and
  // each stream kept apart.
  auto cap = container::exec_capture_output(box, "echo \"$HOME $(whoami)\"; echo oops >&2; exit 3");
  ASSERT_TRUE(cap.ok()) << cap.error();
  EXPECT_EQ(cap->exit_code, 3);
  EXPECT_EQ(cap->out, "/home/ubuntu ubuntu\n");
  EXPECT_EQ(cap->err, "oops\n");

  // The explicit length keeps the bytes after the embedded NUL, which a plain C string would drop;
  // the input also holds a byte that is not valid UTF-8.
  const std::string bytes = std::string("{\"k\": \"v\"}\n\xff\x00tail", 16);
  // Empty input must work too: cat then sees end of file at once.
  for (const std::string& input : Strings{bytes, ""}) {
    auto echoed = container::exec_with_stdin(box, "cat; echo -n end", input);
    ASSERT_TRUE(echoed.ok()) << echoed.error();
    EXPECT_EQ(echoed->exit_code, 0);
    // echo -n end marks where cat stopped, so the output is exactly the input followed by end; for
    // empty input, just end.
    EXPECT_EQ(echoed->out, input + "end");
  }

  // Exec into a container that was never started gives an ok result with a nonzero exit, not an
  // error.
  auto into_stopped = container::exec_capture_output(stopped, "true");
  ASSERT_TRUE(into_stopped.ok());
  EXPECT_NE(into_stopped->exit_code, 0);
}

TEST_P(EngineQueries, McpReadRefusesWhatASandboxCouldUseToExhaustOrHangIt) {
  Made made(rt());
  std::string box = made.box("mcp", "running", free_port());
  // Adds ubuntu only when it is missing, so the command succeeds either way.
  must(rt(), {"exec", box, "bash", "-c", "id ubuntu >/dev/null 2>&1 || useradd -m -s /bin/bash ubuntu"});
  const std::string kNotRegular = "docker exec failed: /home/ubuntu/.kiro/settings/mcp.json is not a regular file";
  struct Case {
    const char* name;
    const char* make;  // run as ubuntu in ~/.kiro/settings
    std::string error;
  } cases[] = {
      {"link to /dev/zero", "ln -s /dev/zero mcp.json", kNotRegular},
      {"fifo", "mkfifo mcp.json", kNotRegular},
      {"directory", "mkdir mcp.json", kNotRegular},
      {"larger than the limit", "head -c 3000000 /dev/zero | tr '\\0' ' ' > mcp.json", mcp::TOO_LARGE_MESSAGE},
      {"number out of range", "echo '{\"n\": 1e999}' > mcp.json",
       "mcp.json hiện có trong sandbox không phải JSON hợp lệ (number out of range at line 1 column 11). Để tránh "
       "ghi đè, sandbox này sẽ không được đồng bộ tự động."},
      {"deep nesting", "head -c 100000 /dev/zero | tr '\\0' '[' > mcp.json",
       "mcp.json hiện có trong sandbox không phải JSON hợp lệ (EOF while parsing a list at line 1 column 100000). "
       "Để tránh ghi đè, sandbox này sẽ không được đồng bộ tự động."},
      {"not UTF-8", "printf '{\"p\": \"/opt/caf\\351/run\"}' > mcp.json",
       "mcp.json hiện có trong sandbox không phải JSON hợp lệ (invalid UTF-8 at line 1 column 16). "
       "Để tránh ghi đè, sandbox này sẽ không được đồng bộ tự động."},
  };
  // Each case replaces mcp.json with one that vm_read_mcp must refuse.
  for (const auto& tc : cases) {
    must(rt(), {"exec", "--user", "ubuntu", box, "bash", "-c",
                std::string("mkdir -p ~/.kiro/settings && cd ~/.kiro/settings && rm -rf mcp.json && ") + tc.make});
    // Timing each read shows a refusal comes quickly rather than after blocking on a fifo or
    // reading /dev/zero without end.
    auto began = std::chrono::steady_clock::now();
    auto read = mcp::vm_read_mcp(box);
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30)) << tc.name;
    ASSERT_FALSE(read.ok()) << tc.name;
    // The error must match exactly, so each kind of bad file keeps its own message.
    EXPECT_EQ(read.error(), tc.error) << tc.name;
  }
  // A regular file, and a link to one, are read as before.
  must(rt(), {"exec", "--user", "ubuntu", box, "bash", "-c",
              "cd ~/.kiro/settings && rm -rf mcp.json && echo '{\"a\": 1}' > real.json && ln -s real.json mcp.json"});
  // A symlink to a regular file passes the same check that refused links to /dev/zero.
  auto linked = mcp::vm_read_mcp(box);
  ASSERT_TRUE(linked.ok()) << linked.error();
  EXPECT_EQ((*linked)->text, "{\"a\": 1}\n");
}

TEST_P(EngineQueries, OnlyContainersWithTheLabelAreTreatedAsSandboxes) {
  Made made(rt());
  std::string ours = made.box("ours", "running", free_port());
  // Carries a label of its own and not the sandbox label, so it is a foreign container that is
  // running.
  std::string foreign = made.box("foreign", "running", free_port(), {"--label", "us.halvorix.tarnow=0"}, false);
  std::string plain = made.box("plain", "created", free_port(), {}, false);
  // The result is a Result holding an optional target; a sandbox gives ok with a target present.
  auto sandbox = container::inspect_exec_target(ours);
  ASSERT_TRUE(sandbox.ok() && *sandbox) << (sandbox.ok() ? "none" : sandbox.error());
  // The target's id is the engine's full container id.
  EXPECT_EQ((*sandbox)->id, must(rt(), {"inspect", "--format", "{{.Id}}", ours}));
  auto missing = container::inspect_exec_target(made.name("missing"));  // each command reports that itself
  ASSERT_TRUE(missing.ok()) << missing.error();
  // A missing container is ok with no target, leaving each command to report that itself.
  EXPECT_FALSE(*missing);
  for (const std::string& name : {foreign, plain}) {
    auto s = container::inspect_exec_target(name);
    // A container that exists but is not a sandbox is an error, not an empty target.
    ASSERT_FALSE(s.ok()) << name;
    EXPECT_EQ(s.error(), "Container \"" + name + "\" không phải sandbox của ứng dụng này nên không được thay đổi.");
  }
  // The sandbox commands leave it as it was.
  for (const char* action : {"delete", "stop"}) {
    // vm_action refuses before touching a foreign container.
    auto s = container::vm_action(foreign, action);
    ASSERT_FALSE(s.ok()) << action;
    EXPECT_NE(s.error().find("không phải sandbox"), std::string::npos) << s.error();
  }
  // Still running shows that neither stop nor delete reached the engine.
  EXPECT_EQ(must(rt(), {"inspect", "--format", "{{.State.Running}}", foreign}), "true");
}

// On an engine that several desktop users share: another user's sandboxes (an
// owner label with another uid; the two-user test runs real users) are
// neither listed nor changed, and their snapshot images, like those made
// before the owner label, are left by this user's pruning.
TEST_P(EngineQueries, AnotherUsersSandboxesAndSnapshotsAreLeftAlone) {
  Made made(rt());
  // The running uid plus one can never be this user's own uid.
  const std::string other = std::to_string(::geteuid() + 1);
  const std::string mine = made.box("mine", "running", free_port(), {"--label", container::owner_label()});
  // No owner label, as sandboxes made before that label have; it still counts as this user's.
  const std::string old = made.box("old", "running", free_port());
  const std::string theirs = made.box("theirs", "running", free_port(), {"--label", container::owner_label(other)});

  auto all = container::get_all_info();
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(all->count(mine), 1u);
  EXPECT_EQ(all->count(old), 1u);
  // Another owner's container is hidden from the listing and from the size totals below.
  EXPECT_EQ(all->count(theirs), 0u);
  const auto sizes = container::sandbox_sizes().containers;  // of the engine the test pinned
  EXPECT_EQ(sizes.count(mine), 1u);
  EXPECT_EQ(sizes.count(old), 1u);
  EXPECT_EQ(sizes.count(theirs), 0u);

  // Both an owned sandbox and one without an owner label are valid exec targets.
  for (const std::string& name : {mine, old}) {
    auto target = container::inspect_exec_target(name);
    EXPECT_TRUE(target.ok() && *target) << name << ": " << (target.ok() ? "none" : target.error());
  }
  const std::string refused = "Sandbox \"" + theirs + "\" thuộc về một người dùng khác trên máy này nên không được thay đổi.";
  std::vector<std::string> errors;
  // Each result is turned into a string, "(done)" on success, so the single comparison below shows
  // which operations slipped through.
  for (const char* action : {"stop", "restart", "delete"}) {
    auto s = container::vm_action(theirs, action);
    errors.push_back(s.ok() ? "(done)" : s.error());
  }
  // Writing MCP settings into another user's sandbox must be refused like the other changes.
  auto mcp = mcp::ensure_for_vm(theirs, "sk-not-theirs");
  errors.push_back(mcp.ok() ? "(done)" : mcp.error());
  auto read = container::inspect_record(theirs);
  ASSERT_TRUE(read.ok() && *read) << (read.ok() ? "gone" : read.error());
  // Rebuilding reads the record first, which the other user's container allows, then refuses the
  // rebuild itself.
  auto rebuilt = container::recreate_with_mounts(**read, {});
  errors.push_back(rebuilt.ok() ? "(done)" : rebuilt.error());
  // All five operations must give the same refusal message.
  EXPECT_EQ(errors, std::vector<std::string>(5, refused));
  EXPECT_EQ(must(rt(), {"inspect", "--format", "{{.State.Running}}", theirs}), "true");
  // No .kiro folder appears, so ensure_for_vm wrote nothing before refusing.
  EXPECT_EQ(must(rt(), {"exec", theirs, "sh", "-c", "test -e /home/ubuntu/.kiro && echo there || echo none"}), "none");

  // This user's snapshot that no container uses goes; the others stay.
  const std::string my_snapshot = made.snapshot(mine, "mine", {"--change", "LABEL " + container::owner_label()});
  const std::string their_snapshot = made.snapshot(theirs, "theirs", {"--change", "LABEL " + container::owner_label(other)});
  const std::string old_snapshot = made.snapshot(old, "old");
  // No container uses any of the three, so only the owner label decides what is pruned.
  container::prune_heal_snapshots();
  // An image exists when inspect on it succeeds.
  auto exists = [&](const std::string& ref) {
    auto r = engine_cli(rt(), {"image", "inspect", ref});
    return r.ok() && r->success();
  };
  EXPECT_FALSE(exists(my_snapshot));
  EXPECT_TRUE(exists(their_snapshot));
  EXPECT_TRUE(exists(old_snapshot));
}

TEST_P(EngineQueries, DockerRunReportsTheEnginesErrorAndRemoveImageIgnoresIt) {
  Made made(rt());
  std::string box = made.box("run", "running", free_port());
  // docker_run passes its arguments to the pinned engine; the pause is then seen through vm_state.
  EXPECT_TRUE(container::docker_run({"pause", box}).ok());
  EXPECT_EQ(container::vm_state(box), "Suspended");
  EXPECT_TRUE(container::docker_run({"unpause", box}).ok());

  const std::string missing = made.name("missing");
  auto failed = container::docker_run({"start", missing});
  ASSERT_FALSE(failed.ok());
  // The message starts with docker and the full command whichever engine is pinned, followed by
  // the engine's own reason.
  const std::string head = "docker start " + missing + " failed: ";
  EXPECT_EQ(failed.error().substr(0, head.size()), head);
  EXPECT_GT(failed.error().size(), head.size());  // the engine's reason follows
  // The engine's "no such container" answer is classed as NotFound.
  EXPECT_EQ(failed.error_kind(), base::ErrorKind::NotFound) << failed.error();
  // The engine's trailing newline is trimmed from the message.
  EXPECT_NE(failed.error().back(), '\n');

  // A tag nothing uses goes; an image a container uses stays.
  std::string tag = made.tag("img");
  // remove_image returns nothing, so each outcome is checked through inspect.
  container::remove_image(tag);
  EXPECT_FALSE(engine_cli(rt(), {"image", "inspect", tag})->success());
  // The base image is used by this test's running container, so its removal fails and is passed
  // over.
  container::remove_image(kBaseImage);
  EXPECT_TRUE(engine_cli(rt(), {"image", "inspect", kBaseImage})->success());
}

TEST_P(EngineQueries, ProbeReportsTheRunningEngine) {
  // The version is read straight from the CLI, for comparison with what the probe reports.
  std::string version = must(rt(), {"version", "--format", "{{.Server.Version}}"});
  // e.g. Docker with server 27.0.1 should read "Docker 27.0.1", the display word and the version
  // joined by a space.
  EXPECT_EQ(probe::detect_version_for(rt()), std::string(probe::display_word(rt())) + " " + version);
  EXPECT_TRUE(probe::ensure_daemon_running_for(rt()).ok());
}

// A backup left by a rebuild mounts the sandbox's own volumes. Removing it must
// leave them (Podman's forced volume removal would also delete the sandbox
// that mounts them); the sandbox's own removal then takes them.
TEST_P(EngineQueries, RemovingALeftOverBackupKeepsTheVolumesTheSandboxMounts) {
  Made made(rt());
  // Both the live sandbox and its backup mount these two volumes.
  const std::string home = made.volume("home"), keys = made.volume("keys");
  const Strings mounts = {"-v", home + ":/home/ubuntu", "-v", keys + ":/etc/ssh/host_keys"};
  const std::string live = made.box("live", "running", free_port(), mounts);
  // Named like a backup left by a rebuild: the live name with a -preheal-1 suffix.
  const std::string backup = made.box("live-preheal-1", "exited", free_port(), mounts);
  // As if its rebuild ran: an application starting meanwhile leaves the backup alone.
  auto rebuilding = docker::container::RebuildLock::acquire(live);
  ASSERT_TRUE(rebuilding.ok()) << rebuilding.error();
  // Dereferences the result directly, assuming the CLI itself can be run.
  auto volume_exists = [&](const std::string& v) { return engine_cli(rt(), {"volume", "inspect", v})->success(); };

  // The backup goes, but the volumes it shares with the live sandbox must stay.
  ASSERT_TRUE(container::destroy_container(backup).ok());
  EXPECT_FALSE(*container::container_exists(backup));
  ASSERT_TRUE(*container::container_exists(live)) << "the live sandbox went with its backup's volumes";
  EXPECT_EQ(container::vm_state(live), "Running");
  EXPECT_TRUE(volume_exists(home));
  EXPECT_TRUE(volume_exists(keys));

  // Removing the sandbox itself also takes the volumes it mounts.
  ASSERT_TRUE(container::destroy_container(live).ok());
  EXPECT_FALSE(*container::container_exists(live));
  EXPECT_FALSE(volume_exists(home));
  EXPECT_FALSE(volume_exists(keys));
}

// Test names end in the engine's display word rather than a parameter index.
INSTANTIATE_TEST_SUITE_P(Engines, EngineQueries, ::testing::Values(ContainerRuntime::Docker, ContainerRuntime::Podman),
                         [](const auto& p) { return std::string(probe::display_word(p.param)); });

// Needs Docker to be present so that DOCKER_HOST, not a missing CLI, is what makes the daemon
// unreachable.
TEST(EngineDown, ListingIsEmptyAndChangesAreRefused) {
  if (auto why = engine_missing(ContainerRuntime::Docker)) TARNOW_ENGINE_MISSING(*why);
  // A process-named socket path under the temp directory on which nothing listens.
  std::string sock = "unix://" + (fs::temp_directory_path() / ("tbtest-nodaemon-" + std::to_string(::getpid()))).string();
  // ScopedEnv sets DOCKER_HOST only for this test, so the CLI calls below reach no daemon.
  base::testing::ScopedEnv host("DOCKER_HOST", sock);
  container::ScopedQueryRuntime pin(ContainerRuntime::Docker);
  auto all = container::get_all_info();
  auto version = probe::detect_version_for(ContainerRuntime::Docker);
  auto ensure = probe::ensure_daemon_running_for(ContainerRuntime::Docker);
  auto run = container::docker_run({"ps"});

  // With no daemon, the listing is ok and empty rather than an error.
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE(all->empty());
  EXPECT_EQ(version, std::nullopt);
  ASSERT_FALSE(ensure.ok());
  // The daemon check gives the fixed DOCKER_NOT_RUNNING message, while docker_run reports the
  // command that failed.
  EXPECT_EQ(ensure.error(), probe::DOCKER_NOT_RUNNING);
  ASSERT_FALSE(run.ok());
  EXPECT_NE(run.error().find("docker ps failed: "), std::string::npos);
}

}  // namespace
