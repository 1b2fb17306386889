/*
 * Tests sandbox installation against a scripted engine. FakeRunner rules, made active through
 * ScopedRunner, answer each engine and ssh-keygen command by its argument prefix. TempHome
 * supplies a throwaway home, resource directory, SSH configuration and state file, and
 * LoopbackServer stands in for the sshd behind the published port. The pure helpers (the key
 * script, option reading, FNV-1a, the template hash) are checked by value, ensure_image and
 * wait_for_ssh by the commands and connections they make, and install by the order of its steps,
 * by what each failure leaves behind and by the exact text of its messages. One test runs an
 * install on a second thread while a rebuild lock is held.
 */
#include "docker/install.h"
#include "docker/rebuild_lock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "docker/container.h"
#include "docker/install_test_env.h"
#include "docker/sandbox_commands.h"
#include "platform/fake_runner.h"
#include "platform/process.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using platform::FakeRunner;
using testing::LoopbackServer;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

// The id the scripted engine's create prints for the container it made.
const std::string kMadeId = std::string(60, 'f') + "0123";

// Prefix match on an argument list: true when `args` begins with every element of `prefix` in
// order, so an empty prefix matches any call. Used to pick calls out of the runner's log
// regardless of the arguments that follow.
bool starts_with(const std::vector<std::string>& args, const std::vector<std::string>& prefix) {
  return args.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), args.begin());
}

// The byte count pins the script exactly, so any edit to INJECT_KEY_SCRIPT must update 504 here.
// It travels as the single last argument after `bash -c`, which is why it must hold no newline.
TEST(InjectKeyScript, IsOneLineOf504Bytes) {
  // Compares against `504u` because size() is unsigned.
  EXPECT_EQ(INJECT_KEY_SCRIPT.size(), 504u);
  EXPECT_EQ(INJECT_KEY_SCRIPT.find('\n'), std::string_view::npos);
  EXPECT_TRUE(INJECT_KEY_SCRIPT.starts_with("set -e; key=\"$(cat)\"; install -d -m 700"));
  EXPECT_NE(INJECT_KEY_SCRIPT.find("printf '%s\\n' \"$key\" | while IFS= read -r line;"), std::string_view::npos);
  EXPECT_TRUE(INJECT_KEY_SCRIPT.ends_with("> /root/inbox/authorized_keys) || true"));
}

// Each case gives either the record it must read or the exact error text; `want` being empty
// selects the error branch.
TEST(ReadInstallOpts, AcceptsTheObjectAndTheArrayForm) {
  using nlohmann::json;
  struct Case {
    json in;
    std::optional<InstallOpts> want;
    std::string error;
  } cases[] = {
      {json{{"vm_name", "box"}, {"key_name", "k"}}, InstallOpts{"box", "k"}, ""},
      {json{{"vm_name", "box"}, {"key_name", "k"}, {"extra", 1}}, InstallOpts{"box", "k"}, ""},
      {json::array({"box", "k"}), InstallOpts{"box", "k"}, ""},
      {json::object(), std::nullopt, "missing field `vm_name`"},
      {json{{"vm_name", "box"}}, std::nullopt, "missing field `key_name`"},
      {json{{"key_name", "k"}}, std::nullopt, "missing field `vm_name`"},
      {json{{"vm_name", 5}, {"key_name", "k"}}, std::nullopt, "invalid type: integer `5`, expected a string"},
      {json{{"vm_name", "box"}, {"key_name", nullptr}}, std::nullopt, "invalid type: null, expected a string"},
      {json::array(), std::nullopt, "invalid length 0, expected struct InstallOpts with 2 elements"},
      {json::array({"box"}), std::nullopt, "invalid length 1, expected struct InstallOpts with 2 elements"},
      {json::array({"box", "k", "x"}), std::nullopt, "invalid length 3, expected fewer elements in array"},
      {json::array({true, "k"}), std::nullopt, "invalid type: boolean `true`, expected a string"},
      {json("box"), std::nullopt, "invalid type: string \"box\", expected struct InstallOpts"},
      {json(7), std::nullopt, "invalid type: integer `7`, expected struct InstallOpts"},
  };
  // ASSERT inside the loop ends the whole test at the first failing case; the dumped JSON says
  // which case it was.
  for (const auto& c : cases) {
    auto r = read_install_opts(c.in);
    if (c.want) {
      ASSERT_TRUE(r.ok()) << c.in.dump() << ": " << r.error();
      EXPECT_EQ(*r, *c.want) << c.in.dump();
    } else {
      ASSERT_FALSE(r.ok()) << c.in.dump();
      EXPECT_EQ(r.error(), c.error) << c.in.dump();
    }
  }
}

// The first three expectations are the algorithm's published test vectors; hex16 renders each hash
// as 16 lower-case digits.
TEST(Fnv1a64, MatchesThePublishedVectors) {
  EXPECT_EQ(hex16(fnv1a64("")), "cbf29ce484222325");
  EXPECT_EQ(hex16(fnv1a64("a")), "af63dc4c8601ec8c");
  EXPECT_EQ(hex16(fnv1a64("foobar")), "85944171f73967e8");
  // Continuing from the hash of "foo" over "bar" must equal hashing "foobar" in one pass, which is
  // what lets template_hash feed its inputs piece by piece.
  EXPECT_EQ(hex16(fnv1a64("bar", fnv1a64("foo"))), "85944171f73967e8");  // continued
  // A small value is zero-padded on the left to the full 16 digits.
  EXPECT_EQ(hex16(0x1), "0000000000000001");
}

// Every call to hash_of rewrites both template files in the same temporary resource directory and
// hashes them again.
TEST(TemplateHash, CoversBothFilesAndTheirOrder) {
  TempHome env;
  fs::path d = env.resources() / "Dockerfile", e = env.resources() / "entrypoint.sh";
  auto hash_of = [&](const std::string& dockerfile, const std::string& entrypoint) {
    write_file(d, dockerfile);
    write_file(e, entrypoint);
    auto h = template_hash(d, e);
    EXPECT_TRUE(h.ok());
    return h.ok() ? *h : std::string();
  };
  // With both files empty only the two 0xFF separators are hashed, so the result equals the hash
  // of those two bytes alone.
  EXPECT_EQ(hash_of("", ""), hex16(fnv1a64(std::string("\xff\xff", 2))));
  std::string base = hash_of("FROM x\n", "#!/bin/sh\n");
  EXPECT_EQ(base.size(), 16u);
  EXPECT_EQ(hash_of("FROM x\n", "#!/bin/sh\n"), base);
  EXPECT_NE(hash_of("FROM y\n", "#!/bin/sh\n"), base);  // one byte
  EXPECT_NE(hash_of("#!/bin/sh\n", "FROM x\n"), base);  // swapped
  // Without the separator, "ab"+"" and "a"+"b" would feed the same bytes and collide; the 0xFF
  // after each file keeps them apart.
  EXPECT_NE(hash_of("ab", ""), hash_of("a", "b"));       // the separator counts

  // With the entrypoint deleted, the read error comes back as the OS text with its errno, not as a
  // hash.
  fs::remove(e);
  auto missing = template_hash(d, e);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
}

// Fixture for ensure_image. SetUp writes a known template and stores its expected hash. It also
// scripts `build` to inspect the context directory during the call, because ensure_image deletes
// that directory once the build returns.
class EnsureImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(env.resources() / "Dockerfile", "FROM ubuntu:24.04\n");
    write_file(env.resources() / "entrypoint.sh", "#!/bin/bash\nexec sshd -D\n");
    hash = *template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh");
    // The build checks its context while it runs: exactly the two template files.
    fake.on_call({"build"}, [this](const platform::Command& c) -> base::Result<platform::Output> {
      // The build context is the last argument of the build command.
      context = c.args.back();
      size_t files = 0;
      // Counts the context's entries; the comma expression with `(void)entry` only silences the
      // unused-variable warning.
      for (auto& entry : fs::directory_iterator(context)) ++files, (void)entry;
      // The context passes only if it holds exactly two entries and both have the template's exact
      // bytes.
      context_ok = files == 2 && read_file(context / "Dockerfile") == "FROM ubuntu:24.04\n" &&
                   read_file(context / "entrypoint.sh") == "#!/bin/bash\nexec sshd -D\n";
      // Reads the `build_answer` member at call time, so a test can change the build's outcome
      // after SetUp has registered this rule.
      return build_answer;
    });
  }
  // Number of build commands the fake has seen so far.
  size_t builds() const { return fake.count({"build"}); }

  TempHome env;
  FakeRunner fake;
  // Declared after `fake`, so it is destroyed first and the fake is never left active once it is
  // gone.
  platform::ScopedRunner scope{fake};
  std::string hash;
  fs::path context;
  bool context_ok = false;
  // Default is a successful build; tests that need a failure overwrite it before calling
  // ensure_image.
  platform::Output build_answer = FakeRunner::ok();
};

// The label read back as the current hash plus a newline counts as current, so the trailing
// newline must be trimmed before the comparison.
TEST_F(EnsureImageTest, ACurrentLabelBuildsNothing) {
  fake.on({"image", "inspect"}, FakeRunner::ok(hash + "\n"));
  // ensure_image takes the resource directory from the app handle.
  ASSERT_TRUE(ensure_image(env.app()).ok());
  EXPECT_EQ(builds(), 0u);
  std::vector<std::vector<std::string>> calls;  // the engine selection may ask its own questions first
  // Only image commands are kept, since calls made by engine selection would otherwise show up in
  // the list.
  for (auto& a : fake.arg_lists())
    if (!a.empty() && a[0] == "image") calls.push_back(a);
  ASSERT_EQ(calls.size(), 1u);
  // The exact inspect: a Go template reading the template label from the image's config, followed
  // by the image tag.
  EXPECT_EQ(calls[0], (std::vector<std::string>{"image", "inspect", "--format",
                                                "{{ index .Config.Labels \"us.halvorix.tarnow.template\" }}",
                                                "tarnow-belfry:local"}));
}

// Any inspect result that is not the current hash leads to a build. That includes a foreign hash,
// the template's `<no value>` output, an empty line, a missing image and an engine that cannot
// even be started.
TEST_F(EnsureImageTest, AnyOtherInspectAnswerBuildsInAPrivateContext) {
  struct Case {
    const char* what;
    std::function<void(FakeRunner&)> inspect;
  } cases[] = {
      {"other label", [](FakeRunner& f) { f.on({"image", "inspect"}, FakeRunner::ok("0123456789abcdef\n")); }},
      {"no value", [](FakeRunner& f) { f.on({"image", "inspect"}, FakeRunner::ok("<no value>\n")); }},
      {"empty", [](FakeRunner& f) { f.on({"image", "inspect"}, FakeRunner::ok("\n")); }},
      {"no image", [](FakeRunner& f) { f.on({"image", "inspect"}, FakeRunner::exit_with(1, "[]", "No such image")); }},
      {"no engine", [](FakeRunner& f) { f.fail_start({"image", "inspect"}, "No such file or directory"); }},
  };
  for (const auto& c : cases) {
    // A fresh runner per case, made active by the inner scope for this iteration; the fixture's
    // build rule is not in it, so the case registers its own.
    FakeRunner one;
    platform::ScopedRunner inner(one);
    c.inspect(one);
    std::vector<std::string> build_args;
    one.on_call({"build"}, [&](const platform::Command& cmd) -> base::Result<platform::Output> {
      build_args = cmd.args;
      context = cmd.args.back();
      context_ok = fs::exists(context / "Dockerfile") && fs::exists(context / "entrypoint.sh");
      return FakeRunner::ok();
    });
    ASSERT_TRUE(ensure_image(env.app()).ok()) << c.what;
    // Six arguments: build, -t, the image tag, --label, the label key=hash, and the context path
    // last.
    ASSERT_EQ(build_args.size(), 6u) << c.what;
    EXPECT_EQ(std::vector<std::string>(build_args.begin(), build_args.end() - 1),
              (std::vector<std::string>{"build", "-t", "tarnow-belfry:local", "--label",
                                        "us.halvorix.tarnow.template=" + hash}))
        << c.what;
    EXPECT_TRUE(context_ok) << c.what;
    // The temporary context must be gone after every build, whatever the inspect had answered.
    EXPECT_FALSE(fs::exists(context)) << c.what << ": the build context is left behind";
  }
}

TEST_F(EnsureImageTest, TheContextHoldsExactlyTheTemplate) {
  // A failed inspect is enough to force a build; the fixture's build rule then checks the context.
  fake.on({"image", "inspect"}, FakeRunner::exit_with(1));
  ASSERT_TRUE(ensure_image(env.app()).ok());
  EXPECT_EQ(builds(), 1u);
  EXPECT_TRUE(context_ok);
  EXPECT_FALSE(fs::exists(context));
}

TEST_F(EnsureImageTest, AFailedBuildReportsItsErrorAndCleansUp) {
  fake.on({"image", "inspect"}, FakeRunner::exit_with(1));
  // The build's stderr has surrounding blanks and a newline; the expected message shows it trimmed
  // and appended after the fixed prefix.
  build_answer = FakeRunner::exit_with(1, "", "  step 2 failed: no network\n");
  auto s = ensure_image(env.app());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "docker build thất bại: step 2 failed: no network");
  // The context is removed on the failure path as well.
  EXPECT_FALSE(fs::exists(context));
}

// The template check runs before any engine command: with one file missing, the message lists both
// expected paths and the fake logs no call at all.
TEST_F(EnsureImageTest, AMissingTemplateFileNamesBothPaths) {
  fs::remove(env.resources() / "entrypoint.sh");
  auto s = ensure_image(env.app());
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "Không tìm thấy Dockerfile / entrypoint.sh trong gói cài đặt.\nDockerfile: " +
                           (env.resources() / "Dockerfile").string() +
                           "\nentrypoint.sh: " + (env.resources() / "entrypoint.sh").string());
  EXPECT_TRUE(fake.calls().empty());
}

// Four attempts with a 500 ms connect and greeting limit and a 10 ms pause between attempts keep
// these tests short.
constexpr SshWaitOpts kQuickWait{4, std::chrono::milliseconds(500), std::chrono::milliseconds(10)};

TEST(WaitForSsh, NeedsTheServersIdentificationLine) {
  {
    // A default loopback server answers the first connection as a ready sshd, so exactly one
    // connection is made.
    LoopbackServer sshd;
    EXPECT_TRUE(wait_for_ssh(sshd.port(), kQuickWait).ok());
    EXPECT_EQ(sshd.connections(), 1);
  }
  {
    // A server whose greeting carries these extra lines still counts as ready.
    LoopbackServer chatty(0, "a banner line\r\nanother\r\n");
    EXPECT_TRUE(wait_for_ssh(chatty.port(), kQuickWait).ok());
  }
  {
    // A port proxy that accepts before sshd runs behind it: ready on the third try.
    LoopbackServer late(2);
    EXPECT_TRUE(wait_for_ssh(late.port(), kQuickWait).ok());
    EXPECT_EQ(late.connections(), 3);
  }
}

TEST(WaitForSsh, GivesUpAfterItsAttemptsNamingThePort) {
  // The server keeps silent for far more connections than the wait makes, so every attempt fails
  // on the missing greeting.
  LoopbackServer proxy_only(1000);
  auto s = wait_for_ssh(proxy_only.port(), kQuickWait);
  ASSERT_FALSE(s.ok());
  // The failure message includes the port that was waited on.
  EXPECT_EQ(s.error(), "sshd không phản hồi trên cổng " + std::to_string(proxy_only.port()) + " sau khi chờ");
  // Each attempt opens exactly one connection: four attempts, four connections.
  EXPECT_EQ(proxy_only.connections(), kQuickWait.attempts);

  uint16_t closed_port;
  {
    // The server goes out of scope here, so its port is closed when the wait runs and every
    // connect fails.
    LoopbackServer gone;
    closed_port = gone.port();
  }
  EXPECT_FALSE(wait_for_ssh(closed_port, kQuickWait).ok());
}

// The installation against a scripted engine, with a loopback "sshd" on the
// port the engine reports and the key pair made by a scripted ssh-keygen.
class InstallTest : public ::testing::Test {
 protected:
  // Scripts a successful install. The engine reports a version, the image label is current (so
  // nothing is built), no container has the name, create prints kMadeId and the port query points
  // at the loopback sshd.
  void SetUp() override {
    write_file(env.resources() / "Dockerfile", "FROM ubuntu:24.04\n");
    write_file(env.resources() / "entrypoint.sh", "#!/bin/bash\n");
    std::string hash = *template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh");
    fake.on({"version"}, FakeRunner::ok("20.10.24\n"));
    fake.on({"image", "inspect"}, FakeRunner::ok(hash + "\n"));
    fake.on({"inspect", "--type=container"}, FakeRunner::exit_with(1, "[]", "Error: No such container"));
    fake.on({"port"}, FakeRunner::ok("127.0.0.1:" + std::to_string(sshd.port()) + "\n"));
    fake.on({"create"}, FakeRunner::ok(kMadeId + "\n"));
    // Stands in for ssh-keygen: args[3] is the path after `-f`, and the rule writes the private
    // key there and the public key beside it with `.pub`.
    fake.on_call({"-t", "ed25519"}, [](const platform::Command& c) -> base::Result<platform::Output> {
      const std::string& key = c.args[3];
      write_file(key, "PRIVATE\n");
      write_file(key + ".pub", "ssh-ed25519 AAAA k\n");
      return FakeRunner::ok();
    });
  }
  // Installs under `name` with `key_name` defaulting to the product key name, which is also the
  // key file's name in the home folder.
  base::Status run(const std::string& name, const std::string& key_name = "tarnow_belfry") {
    return install(env.app(), InstallOpts{name, key_name});
  }
  // True when any logged call starts with `prefix`.
  bool ran(const std::vector<std::string>& prefix) const { return fake.count(prefix) > 0; }
  // Dereferences the load without checking it, so this must only be called when the state file is
  // readable.
  std::vector<state::VmEntry> stored() const { return state::load(env.app())->vms; }

  TempHome env;
  LoopbackServer sshd;
  FakeRunner fake;
  platform::ScopedRunner scope{fake};
};

// End-to-end success: checks the order of steps, each command's arguments, one SSH probe, the Host
// block and the stored record.
TEST_F(InstallTest, MakesTheKeyStartsInjectsWaitsThenWritesBlockAndRecord) {
  ASSERT_TRUE(run("box").ok());
  std::string key = (env.home() / "tarnow_belfry").string();

  std::vector<std::vector<std::string>> engine_steps;
  // Expected order: the name check, key generation, create, start by id, key injection, then the
  // port query by id.
  const std::vector<std::vector<std::string>> wanted = {
      {"inspect", "--type=container", "box"}, {"-t", "ed25519"}, {"create", "--name", "box"},
      {"start", kMadeId}, {"exec", "-i", kMadeId, "bash", "-c"}, {"port", kMadeId, "22/tcp"}};
  // A subsequence walk: `at` advances only when the next wanted prefix matches, so unrelated calls
  // in between are allowed, but a step out of order leaves `at` short.
  auto calls = fake.arg_lists();
  size_t at = 0;
  for (const auto& c : calls)
    if (at < wanted.size() && starts_with(c, wanted[at])) ++at;
  EXPECT_EQ(at, wanted.size()) << "steps out of order or missing";

  for (const auto& c : fake.calls()) {
    // Inspects the single ssh-keygen call.
    if (starts_with(c.args, {"-t", "ed25519"})) {
      // Made beside the key under a temporary name, then moved into place.
      std::vector<std::string> args = c.args;
      // The path generated into lies in a temporary folder directly inside the home folder, whose
      // name starts with a dot, the key name and `.keygen-`.
      const fs::path made = args.at(3);
      EXPECT_EQ(made.parent_path().parent_path(), env.home());
      EXPECT_EQ(made.parent_path().filename().string().rfind(".tarnow_belfry.keygen-", 0), 0u) << made;
      // With the temporary path swapped for the final key path, the rest must match: ed25519, no
      // passphrase, and the key name as the comment.
      args[3] = key;
      EXPECT_EQ(args, (std::vector<std::string>{"-t", "ed25519", "-f", key, "-N", "", "-C", "tarnow_belfry"}));
    }
    if (starts_with(c.args, {"exec", "-i"})) {
      EXPECT_EQ(c.args.back(), std::string(INJECT_KEY_SCRIPT));
      EXPECT_EQ(c.stdin_data, std::optional<std::string>("ssh-ed25519 AAAA k\n"));  // not trimmed
    }
    if (starts_with(c.args, {"create"})) {
      // The image tag is the last argument of create.
      EXPECT_EQ(c.args.back(), "tarnow-belfry:local");
    }
  }
  // The SSH wait succeeded on its first connection.
  EXPECT_EQ(sshd.connections(), 1);

  std::string config = read_file(env.home() / ".ssh" / "config");
  EXPECT_NE(config.find("Host box"), std::string::npos) << config;
  EXPECT_NE(config.find("Port " + std::to_string(sshd.port())), std::string::npos) << config;
  EXPECT_NE(config.find(key), std::string::npos) << config;

  auto vms = stored();
  ASSERT_EQ(vms.size(), 1u);
  // The record holds the name, the private key path, the Host alias (the sandbox name) and the
  // loopback address.
  EXPECT_EQ(vms[0], (state::VmEntry{"box", key, "box", std::string("127.0.0.1"), {}}));
}

// An existing pair is used as it is: no ssh-keygen call, and the whole .pub text is sent, blank
// line included. The injection script itself skips empty lines.
TEST_F(InstallTest, ReusesAnExistingKeyPair) {
  write_file(env.home() / "tarnow_belfry", "PRIVATE\n");
  write_file(env.home() / "tarnow_belfry.pub", "ssh-ed25519 OLD k\n\nssh-ed25519 SECOND k\n");
  ASSERT_TRUE(run("box").ok());
  EXPECT_FALSE(ran({"-t", "ed25519"}));
  for (const auto& c : fake.calls()) {
    if (starts_with(c.args, {"exec", "-i"})) {
      EXPECT_EQ(c.stdin_data, std::optional<std::string>("ssh-ed25519 OLD k\n\nssh-ed25519 SECOND k\n"));
    }
  }
}

// Each case breaks one step and checks that the message starts with that step's error and that a
// given later step never ran.
TEST_F(InstallTest, FailuresStopTheSequenceWithTheirMessage) {
  struct Case {
    const char* what;
    std::string name, key_name;
    std::function<void(FakeRunner&, const TempHome&)> arrange;
    std::string error;
    // Matched by prefix, like every other step check in this test.
    std::vector<std::string> not_run;  // a later step that must not have run
  } cases[] = {
      {"option-like name", "-rf", "tarnow_belfry", [](FakeRunner&, const TempHome&) {}, INVALID_NAME_MESSAGE,
       {"version"}},
      {"name taken", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) { f.on({"inspect", "--type=container"}, FakeRunner::ok("[{}]")).times(1); },
       "Đã có sandbox tên \"box\". Vui lòng chọn tên khác.", {"create"}},
      // A sandbox renamed from "box" still mounts the volumes named after "box".
      {"volumes of the name held by a renamed sandbox", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) {
         // A `ps -a` filtered by the volume lists the containers using it; a name other than "box"
         // means a renamed sandbox still holds the data.
         f.on({"ps", "-a", "--filter", "volume=tarnow-belfry-home-box"}, FakeRunner::ok("work\n"));
       },
       "Dữ liệu của sandbox \"work\" vẫn mang tên \"box\". Vui lòng chọn tên khác.", {"-t", "ed25519"}},
      // A name too long for the string's inline buffer, on the second volume,
      // after lines that name nobody else: the holder is read from the
      // engine's decoded answer, which must outlive the loop over its lines.
      {"host keys held by a renamed sandbox of a long name", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) {
         // The sandbox's own name and blank lines name nobody else, so the check moves on to the
         // second volume.
         f.on({"ps", "-a", "--filter", "volume=tarnow-belfry-home-box"}, FakeRunner::ok("box\n\n"));
         // CRLF line ends must be stripped, or the holder's name would carry a trailing carriage
         // return.
         f.on({"ps", "-a", "--filter", "volume=tarnow-belfry-sshkeys-box"},
              FakeRunner::ok("box\r\nthe-renamed-workspace-of-box\r\n"));
       },
       "Dữ liệu của sandbox \"the-renamed-workspace-of-box\" vẫn mang tên \"box\". Vui lòng chọn tên khác.",
       {"-t", "ed25519"}},
      {"private key without .pub", "box", "k1",
       [](FakeRunner&, const TempHome& e) { write_file(e.home() / "k1", "PRIVATE\n"); }, "public key not found at ",
       {"-t", "ed25519"}},
      {"ssh-keygen fails", "box", "k2",
       [](FakeRunner& f, const TempHome&) { f.on({"-t", "ed25519"}, FakeRunner::exit_with(1)).times(1); },
       "ssh-keygen failed", {"create"}},
      // The key name becomes a path in the Host block: nothing that leaves the home
      // folder, ends the directive or quotes it.
      {"key name leaves the home folder", "box", "../k", [](FakeRunner&, const TempHome&) {},
       INVALID_KEY_NAME_MESSAGE, {"inspect", "--type=container"}},
      {"key name with a line feed", "box", "k\nProxyCommand=touch${IFS}x", [](FakeRunner&, const TempHome&) {},
       INVALID_KEY_NAME_MESSAGE, {"inspect", "--type=container"}},
      {"key name with a quote", "box", "k\"x", [](FakeRunner&, const TempHome&) {}, INVALID_KEY_NAME_MESSAGE,
       {"-t", "ed25519"}},
      {"key name with a space", "box", "my key", [](FakeRunner&, const TempHome&) {}, INVALID_KEY_NAME_MESSAGE,
       {"-t", "ed25519"}},
      {"key name of dots", "box", "..", [](FakeRunner&, const TempHome&) {}, INVALID_KEY_NAME_MESSAGE,
       {"-t", "ed25519"}},
      {"empty key name", "box", "", [](FakeRunner&, const TempHome&) {}, INVALID_KEY_NAME_MESSAGE, {"-t", "ed25519"}},
      {"start fails", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) { f.on({"start"}, FakeRunner::exit_with(1, "", "port taken\n")).times(1); },
       "docker start box failed: port taken", {"exec"}},
      {"injection fails", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) { f.on({"exec"}, FakeRunner::exit_with(1, "", "no user\n")).times(1); },
       "không thể cập nhật /home/ubuntu/.ssh/authorized_keys: no user", {"port"}},
      {"no published port", "box", "tarnow_belfry",
       [](FakeRunner& f, const TempHome&) { f.on({"port"}, FakeRunner::exit_with(1)).times(1); },
       "Container is missing its host SSH port mapping", {"no-such-step"}},
  };
  // `env` is shared by all cases, which is why the key-file cases use their own names (k1, k2): a
  // file left by one case does not affect another.
  for (const auto& c : cases) {
    FakeRunner one;
    // The case's rules are registered before the common ones below, so they take precedence.
    c.arrange(one, env);
    // The common script after the case's own rules (the first match wins).
    std::string hash = *template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh");
    one.on({"version"}, FakeRunner::ok("20.10.24\n"));
    one.on({"image", "inspect"}, FakeRunner::ok(hash + "\n"));
    one.on({"inspect", "--type=container"}, FakeRunner::exit_with(1));
    one.on({"port"}, FakeRunner::ok("127.0.0.1:" + std::to_string(sshd.port()) + "\n"));
    one.on({"create"}, FakeRunner::ok(kMadeId + "\n"));
    one.on_call({"-t", "ed25519"}, [](const platform::Command& cmd) -> base::Result<platform::Output> {
      write_file(cmd.args[3], "PRIVATE\n");
      write_file(cmd.args[3] + ".pub", "ssh-ed25519 AAAA k\n");
      return FakeRunner::ok();
    });
    // The inner scope makes `one` the active runner for this iteration only.
    platform::ScopedRunner inner(one);
    auto s = install(env.app(), InstallOpts{c.name, c.key_name});
    ASSERT_FALSE(s.ok()) << c.what;
    // starts_with rather than equality, because failures after the create append cleanup text.
    EXPECT_TRUE(s.error().starts_with(c.error)) << c.what << ": " << s.error();
    // `count` of the prefix must be zero: the later step never ran.
    EXPECT_EQ(one.count(c.not_run), 0u) << c.what;
  }
  // After every case, no record was saved and no SSH configuration was created.
  EXPECT_TRUE(stored().empty());
  EXPECT_FALSE(fs::exists(env.home() / ".ssh" / "config"));
}

// A configuration the install could not write its block into is found out
// before anything is made: no key pair, no container, no volume, no record,
// and the file as it was. The error is the one the write would have given.
TEST_F(InstallTest, AnSshConfigThatCannotBeWrittenIsRefusedBeforeAnythingIsMade) {
  // Three ways the Host block write can fail. Each case builds its obstacle, then `restore` clears
  // it before the next case.
  const fs::path config = env.ssh_config();
  const std::string mine = "Host work\n  HostName work.example.com\n";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::function<void()> restore;
  } cases[] = {
      {"read-only file",
       [&] {
         write_file(config, mine);
         // Permissions are replaced, leaving no write bit for anyone.
         fs::permissions(config, fs::perms::owner_read | fs::perms::group_read, fs::perm_options::replace);
       },
       [&] { fs::remove(config); }},
      {"a folder in the file's place", [&] { fs::create_directories(config); }, [&] { fs::remove_all(config); }},
      {"a file in the place of ~/.ssh",
       [&] {
         // The whole ~/.ssh folder is replaced by a regular file, so the config path beneath it
         // cannot be opened.
         fs::remove_all(config.parent_path());
         write_file(config.parent_path(), "not a folder\n");
       },
       [&] { fs::remove(config.parent_path()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    // Snapshot of the current content when it is a readable file, to prove the refused install
    // left it unchanged.
    const std::string before = fs::is_regular_file(config) ? read_file(config) : std::string();
    // Attempts the same write directly; its error is the one install must return unchanged.
    auto would = ssh_config::upsert_host("probe", "127.0.0.1", 20000, "ubuntu", "/k");
    ASSERT_FALSE(would.ok());
    // Clears the log so that ran() only sees this case's install.
    fake.clear_calls();
    auto s = run("box");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), would.error());
    // Neither the key pair, the container, any volume nor the start was attempted.
    for (const std::vector<std::string>& step :
         {std::vector<std::string>{"-t", "ed25519"}, {"create"}, {"volume"}, {"start"}})
      EXPECT_FALSE(ran(step)) << step[0];
    if (fs::is_regular_file(config)) {
      EXPECT_EQ(read_file(config), before);
    }
    // The default key file was not created either.
    EXPECT_FALSE(fs::exists(env.home() / "tarnow_belfry"));
    EXPECT_TRUE(stored().empty());
    c.restore();
  }
  // Checked once more outside the table: for a read-only file, the message is READ_ONLY_MESSAGE
  // with its single placeholder replaced by the configuration's path.
  std::string message = ssh_config::READ_ONLY_MESSAGE;
  write_file(config, mine);
  fs::permissions(config, fs::perms::owner_read, fs::perm_options::replace);
  auto s = run("box");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), message.replace(message.find("{}"), 2, config.string()));
}

// The record could not be saved either: found out before anything is made.
TEST_F(InstallTest, AStateFileThatCannotBeReadIsRefusedBeforeAnythingIsMade) {
  // A directory at the state file's path makes state::load fail; its error is the expected one.
  fs::create_directories(env.state_file());  // a folder where the file should be
  auto would = state::load(env.app());
  ASSERT_FALSE(would.ok());
  auto s = run("box");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), would.error());
  EXPECT_FALSE(ran({"create"}));
  EXPECT_FALSE(ran({"-t", "ed25519"}));
  // No Host block and no configuration file were written.
  EXPECT_FALSE(fs::exists(env.ssh_config()));
}

// The engine's volumes as the installation sees them (answers of Docker's
// own form): those of `present` (name to its owner label's value, "" for one
// made before the label) exist, a create makes one with the owner its labels
// name (and, as Docker does, answers one that exists as made, keeping its
// labels), a removal takes one away. Answers every volume command.
using VolumeOwners = std::map<std::string, std::string>;
// Shared-state fake for the volume commands. All three handlers capture the same map and mutex by
// value, so they keep seeing one state however often they are copied, and the test can read the
// map afterwards.
void fake_volumes(FakeRunner& f, std::shared_ptr<VolumeOwners> owners) {
  auto mu = std::make_shared<std::mutex>();
  // The owner label is passed as `key=value`; the value after the `=` is the owner.
  const std::string owner_key = std::string(OWNER_LABEL_KEY) + "=";
  f.on_call({"volume", "create"}, [=](const platform::Command& c) -> base::Result<platform::Output> {
    std::lock_guard<std::mutex> lock(*mu);
    std::string owner;
    // A create without the owner label records "" as its owner, the same value as a volume made
    // before the label existed.
    for (const auto& a : c.args)
      if (a.starts_with(owner_key)) owner = a.substr(owner_key.size());
    // emplace does not overwrite: creating a volume that already exists succeeds and keeps its
    // first owner.
    owners->emplace(c.args.back(), owner);
    // Like the engine, a create prints the volume name.
    return FakeRunner::ok(c.args.back() + "\n");
  });
  // Inspect answers the owner label's value on one line, or exits 1 with the engine's
  // no-such-volume error.
  f.on_call({"volume", "inspect"}, [=](const platform::Command& c) -> base::Result<platform::Output> {
    std::lock_guard<std::mutex> lock(*mu);
    auto it = owners->find(c.args.back());
    if (it == owners->end())
      return FakeRunner::exit_with(1, "\n", "Error response from daemon: get " + c.args.back() + ": no such volume\n");
    return FakeRunner::ok(it->second + "\n");
  });
  // Removing a volume that is not in the map fails with the same no-such-volume error.
  f.on_call({"volume", "rm"}, [=](const platform::Command& c) -> base::Result<platform::Output> {
    std::lock_guard<std::mutex> lock(*mu);
    if (!owners->erase(c.args.back()))
      return FakeRunner::exit_with(1, "", "Error response from daemon: get " + c.args.back() + ": no such volume\n");
    return FakeRunner::ok(c.args.back() + "\n");
  });
}
// Convenience overload for a test that does not need to read the map back.
void fake_volumes(FakeRunner& f, VolumeOwners present = {}) {
  fake_volumes(f, std::make_shared<VolumeOwners>(std::move(present)));
}

// The engine as the installation sees it, with the sandbox's volumes absent
// before the install, over the case's rules.
void script_install(FakeRunner& f, const TempHome& env, uint16_t ssh_port) {
  // Registered after any rules the caller added, so those rules override these.
  f.on({"version"}, FakeRunner::ok("20.10.24\n"));
  f.on({"image", "inspect"},
       FakeRunner::ok(*template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh") + "\n"));
  f.on({"inspect", "--type=container"}, FakeRunner::exit_with(1, "[]", "Error: No such container: box"));
  // Every sandbox volume is absent at the start.
  fake_volumes(f);
  f.on({"create"}, FakeRunner::ok(kMadeId + "\n"));
  f.on({"port"}, FakeRunner::ok("127.0.0.1:" + std::to_string(ssh_port) + "\n"));
  f.on_call({"-t", "ed25519"}, [](const platform::Command& cmd) -> base::Result<platform::Output> {
    write_file(cmd.args[3], "PRIVATE\n");
    write_file(cmd.args[3] + ".pub", "ssh-ed25519 AAAA k\n");
    return FakeRunner::ok();
  });
}

// A step that fails once the container exists removes what this install
// made: the container by the id its create printed, the two volumes that
// were not there before, and the Host block when it was written. The
// message is the step's error, then which step it was and what was removed.
TEST_F(InstallTest, AStepThatFailsAfterTheCreateRemovesWhatThisInstallMade) {
  const fs::path config = env.ssh_config();
  const std::string mine = "# mine\nHost work\n  HostName work.example.com\n";
  const fs::path state_file = env.state_file();
  // Builds a handler that performs a side effect and then returns a fixed answer, letting a case
  // change the filesystem at the exact moment a given step runs.
  auto answer_then = [](std::function<void()> act, platform::Output out) {
    return [act, out](const platform::Command&) -> base::Result<platform::Output> {
      act();
      return out;
    };
  };
  struct Case {
    const char* what;
    std::function<void(FakeRunner&)> arrange;
    // A function, so cases whose expected text depends on files broken during the run can compute
    // it afterwards.
    std::function<std::string()> error;  // the step's own error, the message's first line (asked after the run)
    std::string step;
    bool block_written = false;
  } cases[] = {
      {"start fails",
       [](FakeRunner& f) { f.on({"start"}, FakeRunner::exit_with(1, "", "no cgroup\n")); },
       [] { return "docker start box failed: no cgroup"; }, "khởi động container"},
      {"injection fails",
       [](FakeRunner& f) { f.on({"exec"}, FakeRunner::exit_with(1, "", "install: invalid user\n")); },
       [] { return "không thể cập nhật /home/ubuntu/.ssh/authorized_keys: install: invalid user"; },
       "đưa khóa SSH vào sandbox"},
      {"no published port", [](FakeRunner& f) { f.on({"port"}, FakeRunner::exit_with(1)); },
       [] { return "Container is missing its host SSH port mapping"; }, "đọc cổng SSH của container"},
      // The user makes the file read-only while the sandbox starts.
      {"the Host block cannot be written",
       [&](FakeRunner& f) {
         // Injection succeeds, but it leaves the configuration read-only, so the later Host write
         // fails.
         f.on_call({"exec"}, answer_then([&] { fs::permissions(config, fs::perms::owner_read, fs::perm_options::replace); },
                                         FakeRunner::ok()));
       },
       [&] {
         std::string m = ssh_config::READ_ONLY_MESSAGE;
         return m.replace(m.find("{}"), 2, config.string());
       },
       "ghi Host vào ~/.ssh/config"},
      // The state file turns into something that cannot be read after the
      // Host block was written: the block goes again.
      {"the record cannot be saved",
       [&](FakeRunner& f) {
         // The port query still answers, but the state file turns into a folder first: the Host
         // block is written, then the record cannot be saved.
         f.on_call({"port"}, answer_then(
                                 [&] {
                                   fs::remove(state_file);
                                   fs::create_directories(state_file);
                                 },
                                 FakeRunner::ok("127.0.0.1:" + std::to_string(sshd.port()) + "\n")));
       },
       [&] { return state::add_vm(env.app(), state::VmEntry{"x", "/k", "x", std::nullopt, {}}).error(); },
       "lưu sandbox vào state.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Restores write permission left off by the previous case; `ec` ignores the failure when no
    // file exists yet.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace, ec);
    write_file(config, mine);
    // Each case starts from an empty saved state, captured below to prove it was not changed.
    ASSERT_TRUE(state::save(env.app(), state::AppState{}).ok());
    const std::string state_before = read_file(state_file);
    FakeRunner one;
    c.arrange(one);
    script_install(one, env, sshd.port());
    platform::ScopedRunner inner(one);

    auto s = run("box");
    ASSERT_FALSE(s.ok());
    const std::string message = s.error();
    const std::string error = c.error();
    ASSERT_FALSE(error.empty());
    // The step's own error comes first, on its own line.
    EXPECT_TRUE(message.starts_with(error + "\n")) << message;
    EXPECT_NE(message.find("Tạo sandbox \"box\" dừng ở bước " + c.step + "."), std::string::npos) << message;
    // The message refers to the container by the first 12 characters of its id, followed by the
    // two volumes this install created.
    EXPECT_NE(message.find("Đã gỡ container " + kMadeId.substr(0, 12) +
                           ", volume tarnow-belfry-home-box, volume tarnow-belfry-sshkeys-box"),
              std::string::npos)
        << message;
    // No removal failed, so the not-removed text must be absent.
    EXPECT_EQ(message.find("Không gỡ được"), std::string::npos) << message;
    // The Host block is listed among the removals only in the case where it had been written.
    EXPECT_EQ(message.find(", Host box trong ~/.ssh/config mà") != std::string::npos, c.block_written) << message;

    // Removal goes by the id that create printed, never by the name, which could belong to another
    // container by then.
    EXPECT_EQ(one.count({"rm", "-fv", kMadeId}), 1u);
    EXPECT_EQ(one.count({"rm", "-fv", "box"}), 0u) << "removed by its name";
    EXPECT_EQ(one.count({"volume", "rm", "tarnow-belfry-home-box"}), 1u);
    EXPECT_EQ(one.count({"volume", "rm", "tarnow-belfry-sshkeys-box"}), 1u);
    // Makes the file readable again so its content can be compared: the user's own text is all
    // that remains.
    fs::permissions(config, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    EXPECT_EQ(read_file(config), mine);
    // Only the record case leaves a folder at the state path; it is removed so the next case can
    // save. Otherwise the state must be byte-for-byte unchanged.
    if (fs::is_directory(state_file)) {
      fs::remove(state_file);
    } else {
      EXPECT_EQ(read_file(state_file), state_before);
    }
  }
}

// The configuration that the install's Host block made goes again when the
// install fails after writing it; one that was there, even empty, stays.
TEST_F(InstallTest, AFailedInstallRemovesTheSshConfigItMadeAndKeepsOneThatWasThere) {
  const fs::path config = env.ssh_config();
  const fs::path state_file = env.state_file();
  // Runs once without any configuration and once with an empty one.
  for (const bool was_there : {false, true}) {
    SCOPED_TRACE(was_there ? "an empty file there" : "no file");
    // Removes the whole ~/.ssh folder so the first pass starts with no configuration at all.
    fs::remove_all(config.parent_path());
    if (was_there) write_file(config, "");
    ASSERT_TRUE(state::save(env.app(), state::AppState{}).ok());
    FakeRunner one;
    // The state file turns into a folder while the sandbox starts: its record cannot be saved.
    one.on_call({"port"}, [&](const platform::Command&) -> base::Result<platform::Output> {
      fs::remove(state_file);
      fs::create_directories(state_file);
      return FakeRunner::ok("127.0.0.1:" + std::to_string(sshd.port()) + "\n");
    });
    script_install(one, env, sshd.port());
    platform::ScopedRunner inner(one);
    auto s = run("box");
    // Removed before the assertions so the next pass can save its empty state.
    fs::remove(state_file);
    ASSERT_FALSE(s.ok());
    EXPECT_NE(s.error().find("dừng ở bước lưu sandbox vào state.json"), std::string::npos) << s.error();
    EXPECT_NE(s.error().find("Host box trong ~/.ssh/config"), std::string::npos) << s.error();
    // A configuration the install created is deleted again; one that was already there is kept,
    // even when empty.
    EXPECT_EQ(fs::exists(config), was_there);
    if (was_there) {
      EXPECT_EQ(read_file(config), "");
    }
  }
}

// What was there before the install is not the install's to remove: a
// volume of the name left by an earlier sandbox stays, and a removal that
// fails is named in the message with its reason.
TEST_F(InstallTest, OnlyWhatThisInstallMadeIsRemovedAndWhatCouldNotBeIsNamed) {
  struct Case {
    const char* what;
    std::function<void(FakeRunner&)> arrange;
    std::vector<std::string> removed_volumes;
    std::string says;
  } cases[] = {
      {"the home volume was there before",
       [](FakeRunner& f) { fake_volumes(f, {{"tarnow-belfry-home-box", own_uid()}}); },
       {"tarnow-belfry-sshkeys-box"},
       "Đã gỡ container " + kMadeId.substr(0, 12) + ", volume tarnow-belfry-sshkeys-box mà lần tạo này đã tạo."},
      {"the container cannot be removed",
       [](FakeRunner& f) { f.on({"rm"}, FakeRunner::exit_with(1, "", "device busy\n")); },
       {},
       "Không gỡ được container " + kMadeId.substr(0, 12) +
           " và volume tarnow-belfry-home-box, tarnow-belfry-sshkeys-box: docker rm -fv " + kMadeId +
           " failed: device busy."},
      {"a volume cannot be removed",
       [](FakeRunner& f) {
         f.on({"volume", "rm", "tarnow-belfry-sshkeys-box"}, FakeRunner::exit_with(1, "", "volume is in use\n"));
       },
       {"tarnow-belfry-home-box", "tarnow-belfry-sshkeys-box"},
       "Đã gỡ container " + kMadeId.substr(0, 12) +
           ", volume tarnow-belfry-home-box mà lần tạo này đã tạo. Không gỡ được volume tarnow-belfry-sshkeys-box: "
           "docker volume rm tarnow-belfry-sshkeys-box failed: volume is in use."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner one;
    c.arrange(one);
    // Start fails in every case, so cleanup runs right after the create.
    one.on({"start"}, FakeRunner::exit_with(1, "", "no cgroup\n"));
    script_install(one, env, sshd.port());
    platform::ScopedRunner inner(one);
    auto s = run("box");
    ASSERT_FALSE(s.ok());
    // The exact message: the step's error, a newline, the step it stopped at, then the case's
    // removal text.
    EXPECT_EQ(s.error(), "docker start box failed: no cgroup\nTạo sandbox \"box\" dừng ở bước khởi động container. " +
                             c.says);
    std::vector<std::string> removed;
    // Collects the volume removals in the order they ran.
    for (const auto& a : one.arg_lists())
      if (starts_with(a, {"volume", "rm"})) removed.push_back(a.back());
    EXPECT_EQ(removed, c.removed_volumes);
  }
  EXPECT_TRUE(stored().empty());
}

// A create that fails leaves the volumes this install made for it: they go
// again. Volumes that someone else removed meanwhile are no failure: the
// message is then the engine's error alone.
TEST_F(InstallTest, AFailedCreateRemovesTheVolumesItMade) {
  // Runs once with the volumes present at removal and once with them already gone.
  for (const bool made_volumes : {true, false}) {
    SCOPED_TRACE(made_volumes ? "volumes there" : "volumes gone meanwhile");
    FakeRunner one;
    one.on({"create"}, FakeRunner::exit_with(1, "", "invalid mount config\n"));
    if (!made_volumes)
      one.on({"volume", "rm"}, FakeRunner::exit_with(1, "", "Error response from daemon: get x: no such volume\n"));
    script_install(one, env, sshd.port());
    platform::ScopedRunner inner(one);
    auto s = run("box");
    ASSERT_FALSE(s.ok());
    // The create error quotes the whole create command ending in the image tag, so only its start
    // and end are checked.
    const std::string engine_error = "tarnow-belfry:local failed: invalid mount config";
    EXPECT_TRUE(s.error().starts_with("docker create --name box ")) << s.error();
    if (made_volumes) {
      EXPECT_TRUE(s.error().ends_with(engine_error +
                                      "\nTạo sandbox \"box\" dừng ở bước tạo container. Đã gỡ volume "
                                      "tarnow-belfry-home-box, volume tarnow-belfry-sshkeys-box mà lần tạo này đã tạo."))
          << s.error();
    } else {
      // The volumes were already gone, which is no failure, so no removal text is added.
      EXPECT_TRUE(s.error().ends_with(engine_error)) << s.error();
    }
    // No container was made, so no container removal was attempted.
    EXPECT_EQ(one.count({"rm"}), 0u);
    // Both volume removals were attempted in either run.
    EXPECT_EQ(one.count({"volume", "rm"}), 2u);
  }
}

// The sandbox's volumes are made before its container, labelled as it is,
// so that no other user's install mounts them. A volume of the name that
// names another user as its owner is never mounted: the install is refused
// before anything is made (and a volume another user made meanwhile is not
// this install's to remove); one made before the owner label is mounted as
// it always was, and it stays when the install fails.
TEST_F(InstallTest, VolumesCarryTheOwnerLabelAndAnotherUsersAreNeverMounted) {
  // The effective uid plus one is a uid different from this user's.
  const std::string me = own_uid(), theirs = std::to_string(::geteuid() + 1);
  const std::string home = "tarnow-belfry-home-box", keys = "tarnow-belfry-sshkeys-box";
  // Fills the message's two placeholders in order: the volume first, then the sandbox name.
  auto refusal = [&](const std::string& volume) {
    std::string m = OTHER_USERS_VOLUME_MESSAGE;
    m.replace(m.find("{}"), 2, volume);
    return m.replace(m.find("{}"), 2, "box");
  };
  struct Case {
    const char* what;
    VolumeOwners present;
    // A hook that adds rules before fake_volumes registers its own, so they take precedence.
    std::function<void(FakeRunner&, std::shared_ptr<VolumeOwners>)> meanwhile;  // before the case's creates
    std::vector<std::string> created;  // the volumes created, in order
    std::optional<std::string> error;  // nothing: installed
    VolumeOwners after;
  } cases[] = {
      {"none there", {}, nullptr, {home, keys}, std::nullopt, {{home, me}, {keys, me}}},
      {"this user's home there", {{home, me}}, nullptr, {keys}, std::nullopt, {{home, me}, {keys, me}}},
      {"a home made before the label", {{home, ""}}, nullptr, {keys}, std::nullopt, {{home, ""}, {keys, me}}},
      {"another user's home", {{home, theirs}}, nullptr, {}, refusal(home), {{home, theirs}}},
      {"another user's host keys", {{keys, theirs}}, nullptr, {}, refusal(keys), {{keys, theirs}}},
      // Another user's install made the home between the look and the create,
      // which Docker then answers as done.
      {"another user's home made meanwhile", {},
       [&](FakeRunner& f, std::shared_ptr<VolumeOwners> owners) {
         // Limited by times(1), this rule answers the home's create by recording it as the other
         // user's, as if another install had won the race. The create reports success all the
         // same.
         f.on_call({"volume", "create"}, [=](const platform::Command& c) -> base::Result<platform::Output> {
           owners->emplace(c.args.back(), theirs);
           return FakeRunner::ok(c.args.back() + "\n");
         }).times(1);
       },
       {home}, refusal(home), {{home, theirs}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner one;
    // The map is shared with the fake so the owners can be checked after the run.
    auto owners = std::make_shared<VolumeOwners>(c.present);
    if (c.meanwhile) c.meanwhile(one, owners);
    fake_volumes(one, owners);
    script_install(one, env, sshd.port());
    platform::ScopedRunner inner(one);
    auto s = run("box");
    std::vector<std::string> created;
    for (const auto& a : one.arg_lists()) {
      if (!starts_with(a, {"volume", "create"})) continue;
      created.push_back(a.back());
      // Every volume create carries the sandbox label and this user's owner label, followed by the
      // volume name.
      EXPECT_EQ(a, (std::vector<std::string>{"volume", "create", "--label", SANDBOX_LABEL, "--label",
                                             owner_label(), a.back()}));
    }
    EXPECT_EQ(created, c.created);
    if (c.error) {
      ASSERT_FALSE(s.ok());
      EXPECT_EQ(s.error(), *c.error);
      // A refused install made no container and removed no volume, not even the one created
      // meanwhile.
      EXPECT_EQ(one.count({"create"}), 0u);
      EXPECT_EQ(one.count({"volume", "rm"}), 0u);
    } else {
      ASSERT_TRUE(s.ok()) << s.error();
    }
    // The owners after the run show which volumes exist and which user each belongs to.
    EXPECT_EQ(*owners, c.after);
  }
}

TEST_F(InstallTest, RefusesABackupFormNameBeforeLookingForIt) {
  // Names of the form `<name>-preheal-<number>` are refused before any engine lookup.
  auto s = run("box-preheal-1700000000");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(),
            "Tên \"box-preheal-1700000000\" có dạng tên bản sao lưu tạm mà ứng dụng dùng khi dựng lại sandbox "
            "(<tên>-preheal-<số>). Vui lòng chọn tên khác.");
  EXPECT_FALSE(ran({"inspect", "--type=container"}));
  EXPECT_TRUE(stored().empty());
}

// While the sandbox "box" is rebuilt it sits under its backup name, and the
// name looks free. An installation into it waits for the rebuild (its lock)
// and then finds the name taken, instead of creating a container the
// rebuild's create would then collide with.
TEST_F(InstallTest, WaitsForARebuildOfTheNameAndChecksTheNameAfterIt) {
  // Read by the inspect handler on the install's thread, hence atomic.
  std::atomic<bool> box_exists{false};
  FakeRunner one;
  one.on({"version"}, FakeRunner::ok("20.10.24\n"));
  one.on({"image", "inspect"},
         FakeRunner::ok(*template_hash(env.resources() / "Dockerfile", env.resources() / "entrypoint.sh") + "\n"));
  one.on_call({"inspect", "--type=container", "box"}, [&](const platform::Command&) {
    return base::Result<platform::Output>(box_exists ? FakeRunner::ok("[{}]") : FakeRunner::exit_with(1, "[]"));
  });
  platform::ScopedRunner inner(one);

  // Holding the rebuild lock for "box" stands in for a rebuild in progress.
  auto rebuilding = RebuildLock::acquire("box");
  ASSERT_TRUE(rebuilding.ok()) << rebuilding.error();
  base::Status installed;
  std::thread installing([&] { installed = run("box"); });
  // Gives the install time to reach the lock; it must not have looked at the name while waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(one.count({"inspect", "--type=container", "box"}), 0u) << "looked at the name during the rebuild";
  // Set before the lock is released, so the install's lookup after the wait finds the name taken.
  box_exists = true;  // the rebuild ends with the sandbox back under its name
  // Releases the rebuild lock, unblocking the install.
  rebuilding->reset();
  installing.join();
  ASSERT_FALSE(installed.ok());
  EXPECT_EQ(installed.error(), "Đã có sandbox tên \"box\". Vui lòng chọn tên khác.");
  // The install stopped at the name check and made no container.
  EXPECT_EQ(one.count({"create"}), 0u);
}

// The sandbox's block would take the user's own section of that alias, and
// removing the sandbox would delete it: refused before anything is made.
TEST_F(InstallTest, ANameTheUserHasAsAnSshAliasIsRefusedBeforeAnythingIsMade) {
  const fs::path config = env.home() / ".ssh" / "config";
  // The user's own section for the alias "box".
  const std::string mine = "# my work machine\nHost box\n  HostName work.example.com\n  User me\n";
  write_file(config, mine);
  auto r = run("box");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Tên \"box\" đã là một Host của bạn trong ~/.ssh/config. Vui lòng chọn tên khác.");
  EXPECT_FALSE(ran({"create"}));
  EXPECT_FALSE(ran({"-t", "ed25519"}));
  // The refused install left the file byte-for-byte unchanged.
  EXPECT_EQ(read_file(config), mine);
  EXPECT_TRUE(stored().empty());
  // Another name installs, and the user's section stays above its block.
  ASSERT_TRUE(run("box2").ok());
  // The install writes its block below existing content, so the user's text still starts at offset
  // 0.
  EXPECT_EQ(read_file(config).find(mine), 0u);
}

TEST_F(InstallTest, NamesThePublicKeyPathWhenOnlyThePrivateKeyExists) {
  write_file(env.home() / "k1", "PRIVATE\n");
  auto s = run("box", "k1");
  ASSERT_FALSE(s.ok());
  // The message gives the expected public key path, the private key path plus `.pub`.
  EXPECT_EQ(s.error(), "public key not found at " + (env.home() / "k1").string() + ".pub");
}

// Drives the registered command rather than install directly, checking how its argument is read
// and how errors are wrapped.
TEST(InstallVmCommand, ABadRecordIsAnInvalidArgumentAndRunsNothing) {
  TempHome env;
  FakeRunner fake;
  platform::ScopedRunner scope(fake);
  base::CommandTable table;
  docker::add_sandbox_commands(table);
  const base::CommandSpec* cmd = table.find("install_vm");
  ASSERT_NE(cmd, nullptr);
  // The command is registered to run as a task.
  EXPECT_EQ(cmd->runs, base::Runs::Task);
  // A one-element array for `opts` fails reading with a length error.
  auto answer = cmd->work(env.app(), base::Args("install_vm", {{"opts", nlohmann::json::array({"box"})}}));
  ASSERT_FALSE(answer.ok());
  EXPECT_EQ(answer.error(),
            "invalid args `opts` for command `install_vm`: invalid length 1, expected struct InstallOpts with 2 "
            "elements");
  // Reading fails before any command is run.
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace docker::container
