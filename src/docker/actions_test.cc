/*
 * Tests of the sandbox actions, run against a FakeRunner that records every command and answers it
 * by an argument prefix (on), an exact argument list (on_exact) or a callback (on_call), installed
 * for one scope by ScopedRunner. TempHome gives each test its own home, so the state file,
 * ~/.ssh/config and the operation records start empty. Most tests check three things: which engine
 * commands ran and in what order (work_calls), the exact error text, and that the stored records
 * are left as they were. The engine probe runs first in most actions, so each test answers
 * "version" through engine_up or engine_down.
 */
#include "docker/actions.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <set>

#include "docker/cli.h"
#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "docker/install.h"
#include "docker/install_test_env.h"
#include "docker/operation_record.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "docker/shared_folders.h"
#include "platform/fake_runner.h"
#include "state/ssh_config.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using platform::FakeRunner;
using testing::labelled;
using testing::read_file;
using testing::TempHome;
using testing::write_file;

using ArgList = std::vector<std::string>;

// Every engine command but the probes and the engine selection's questions
// (`which`, "--version"), which only the first test of a process sees.
std::vector<ArgList> work_calls(const FakeRunner& f) {
  std::vector<ArgList> out;
  for (const auto& c : f.calls()) {
    // Only the file name is compared, so a call made through a full path to the executable still
    // counts.
    std::string program = fs::path(c.program).filename().string();
    if (program != "docker" && program != "podman") continue;
    // The probe's "version" and the selection's "--version" are dropped here. `which` is already
    // dropped because it is neither engine program, so what is left is the work of the code under
    // test.
    if (!c.args.empty() && (c.args[0] == "version" || c.args[0] == "--version")) continue;
    out.push_back(c.args);
  }
  return out;
}

// A successful "version" answer makes probe::ensure_daemon_running pass. Exit 1 with "Cannot
// connect" makes it fail, and its message is then the error that actions return first.
void engine_up(FakeRunner& f) { f.on({"version"}, FakeRunner::ok("20.10.24\n")); }
void engine_down(FakeRunner& f) { f.on({"version"}, FakeRunner::exit_with(1, "", "Cannot connect")); }

TEST(StripNumericSuffix, DropsOnlyAnAllDigitTail) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"box-12", "box"}, {"a-1-2", "a-1"}, {"box-", "box-"}, {"box-1a", "box-1a"},
      {"-12", ""},       {"box", "box"},   {"", ""},         {"tarnow-belfry", "tarnow-belfry"},
  };
  // rfind takes the last dash, so "a-1-2" loses only "-2". "-12" becomes "" because its dash is at
  // offset 0. "box-" keeps its dash because an empty suffix is not all digits.
  for (const auto& c : cases) EXPECT_EQ(strip_numeric_suffix(c.in), c.out) << c.in;
}

TEST(ParseSizeLines, TakesTheSizeBeforeItsVirtualPart) {
  // Traced: lines() drops the "\r", and " (" cuts "2B (virtual 190MB)" to "2B". The later "box|3B"
  // line overwrites the first because the map keeps the last value per name. " spaced | 12kB " is
  // trimmed on both sides. The line with no bar, the empty name and the empty size are all
  // skipped.
  auto sizes = parse_size_lines(
      "box|2B (virtual 190MB)\r\n"
      " spaced | 12kB \n"
      "no bar here\n"
      "|5B\n"
      "empty|\n"
      "box|3B (virtual 191MB)\n");
  EXPECT_EQ(sizes, (std::map<std::string, std::string>{{"box", "3B"}, {"spaced", "12kB"}}));
}

// After the size, the owner label's value: another user's sandbox is not listed.
TEST(ParseSizeLines, LeavesOutAnotherUsersSandboxes) {
  // A third column holds the owner label's value. Both this user's uid and an empty owner (a
  // sandbox made before the label) are kept. The next uid is left out, and so is "me|x", whose
  // owner text is not the bare uid.
  const std::string me = std::to_string(::geteuid());
  auto sizes = parse_size_lines("mine|1B (virtual 2B)|" + me + "\nold|2B|\ntheirs|3B|" +
                                std::to_string(::geteuid() + 1) + "\nodd|4B|" + me + "|x\n");
  EXPECT_EQ(sizes, (std::map<std::string, std::string>{{"mine", "1B"}, {"old", "2B"}}));
}

// ordered_json keeps insertion order, so image_size always comes before containers in dump(). A
// missing image size becomes null rather than being left out.
TEST(SandboxSizesJson, KeepsItsMemberOrderInTheCompactForm) {
  SandboxSizes s{std::nullopt, {{"b", "1B"}}};
  EXPECT_EQ(to_compact(s), R"({"image_size":null,"containers":{"b":"1B"}})");
  EXPECT_EQ(to_json(SandboxSizes{std::string("190MB"), {}}).dump(), R"({"image_size":"190MB","containers":{}})");
}

// The labelled container the engine names "box", with its id.
std::string sandbox_box() { return testing::inspect_json(testing::ContainerJson("box")); }
// Commands are expected on this id and never on the name "box", so a test can tell whether an
// action went through the inspect's id.
const std::string kBoxId = testing::id_for("box");

// A word acts on the id the engine gave for the name: a container that
// another process puts under the name after that inspect is not touched.
TEST(VmAction, RunsTheEngineCommandOfEachWordOnTheIdOfTheName) {
  struct Case {
    std::string action;
    std::vector<ArgList> commands;
  } cases[] = {
      {"stop", {{"inspect", "box"}, {"stop", kBoxId}}},
      {"restart", {{"inspect", "box"}, {"restart", kBoxId}}},
      {"start", {{"inspect", "box"}, {"start", kBoxId}}},
      {"purge", {}},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    engine_up(fake);
    // The first inspect answer is registered for one use. Any later inspect would show a different
    // id, so a second look, or a command by the name, would show up as a mismatch in the expected
    // list.
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box())).times(1);
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(
                                          testing::ContainerJson("box").id(testing::id_for("another process's box")))));
    platform::ScopedRunner scope(fake);
    // "purge" returns straight after the engine check, which is why its expected command list is
    // empty.
    ASSERT_TRUE(vm_action("box", c.action).ok()) << c.action;
    EXPECT_EQ(work_calls(fake), c.commands) << c.action;
  }
}

// No container holds the name: nothing runs by the name, which another
// process could give to a container meanwhile.
TEST(VmAction, ANameNoContainerHoldsIsNotFoundAndNothingRuns) {
  for (const std::string word : {"stop", "start", "restart"}) {
    FakeRunner fake;
    engine_up(fake);
    // Exit 1 with "[]" reads as no container of that name. The action then stops with NotFound
    // after the inspect, and nothing runs by the name.
    fake.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
    platform::ScopedRunner scope(fake);
    auto s = vm_action("box", word);
    ASSERT_FALSE(s.ok()) << word;
    EXPECT_EQ(s.error(), "docker " + word + " box failed: no such container");
    EXPECT_EQ(s.error_kind(), base::ErrorKind::NotFound);
    EXPECT_EQ(work_calls(fake), (std::vector<ArgList>{{"inspect", "box"}})) << word;
  }
}

TEST(VmAction, RefusesOtherWordsAfterTheEngineCheck) {
  FakeRunner fake;
  engine_up(fake);
  platform::ScopedRunner scope(fake);
  // Words are matched whole and case-sensitively, so case changes, padding with spaces, the empty
  // word and unknown words are all refused. The refusal comes only after the engine check, as the
  // version count below shows.
  for (std::string word : {"Start", " start", "stop ", "DELETE", "", "begin"}) {
    auto s = vm_action("box", word);
    ASSERT_FALSE(s.ok()) << word;
    EXPECT_EQ(s.error(), "Unsupported action: " + word);
  }
  EXPECT_TRUE(work_calls(fake).empty());
  EXPECT_GT(fake.count({"version"}), 0u);

  // A name that starts with a dash fails check_not_option before any inspect, so the engine never
  // sees it as an option.
  auto dashed = vm_action("-f", "stop");
  ASSERT_FALSE(dashed.ok());
  EXPECT_EQ(dashed.error(), "Tên máy ảo không hợp lệ: -f");
  EXPECT_TRUE(work_calls(fake).empty());
}

TEST(VmAction, WithTheEngineDownAnswersTheEngineMessageFirst) {
  FakeRunner fake;
  engine_down(fake);
  platform::ScopedRunner scope(fake);
  // The probe's own message is the expected one. Even "purge" and an unknown word get it, because
  // vm_action checks the daemon before it looks at the word.
  auto expected = probe::ensure_daemon_running();
  ASSERT_FALSE(expected.ok());
  for (std::string word : {"purge", "Start"}) {
    auto s = vm_action("box", word);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), expected.error()) << word;
  }
  EXPECT_TRUE(work_calls(fake).empty());
}

// Only what the engine said went wrong decides: a refusal that merely names
// a bind mount is no port conflict, though the message's own "failed" made
// it look like one when the message was matched.
TEST(StartWithHeal, AnotherFailureIsReturnedUnchanged) {
  const std::pair<const char*, const char*> cases[] = {
      {"Error: no such container\n", "docker start box failed: Error: no such container"},
      {"Error: bind for /home/ubuntu/proj is not allowed\n",
       "docker start box failed: Error: bind for /home/ubuntu/proj is not allowed"},
  };
  for (const auto& [engine_says, message] : cases) {
    FakeRunner fake;
    // Only the error kind that docker_run reports for a start decides whether the port is
    // repaired. Both messages here come back as "docker start box failed: …" unchanged, and no
    // commit shows that no repair began.
    fake.on({"start"}, FakeRunner::exit_with(1, "", engine_says));
    platform::ScopedRunner scope(fake);
    auto s = start_with_heal(testing::record_from(testing::ContainerJson("box").status("exited")));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), message);
    EXPECT_EQ(fake.count({"start", kBoxId}), 1u);
    EXPECT_EQ(fake.count({"commit"}), 0u);
  }
}

TEST(StartWithHeal, ATakenPortRebuildsTheSandbox) {
  FakeRunner fake;
  // The refusal is answered once. heal_port then commits the old container and creates a new one
  // under the same name. The new id is started, and the refused id is not started again.
  fake.on({"start", kBoxId},
          FakeRunner::exit_with(1, "",
                                "Error response from daemon: driver failed programming external connectivity: "
                                "Bind for 127.0.0.1:21996 failed: port is already allocated\n"))
      .times(1);
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box").status("exited"))));
  fake.on({"create"}, FakeRunner::ok(testing::id_for("new box") + "\n"));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(start_with_heal(testing::record_from(testing::ContainerJson("box").status("exited"))).ok());
  EXPECT_EQ(fake.count({"commit"}), 1u);
  EXPECT_EQ(fake.count({"create", "--name", "box"}), 1u);
  EXPECT_EQ(fake.count({"start", kBoxId}), 1u);                      // the refused one
  EXPECT_EQ(fake.count({"start", testing::id_for("new box")}), 1u);  // the rebuilt container
}

TEST(DestroyContainer, RemovesTheContainerByItsIdThenBothVolumesQuietly) {
  FakeRunner fake;
  // A volume removal that fails is ignored: the destroy still succeeds, and both volume commands
  // still run.
  fake.on({"volume", "rm"}, FakeRunner::exit_with(1, "", "no such volume"));
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(destroy_container("box").ok());
  auto calls = fake.arg_lists();
  std::vector<ArgList> changes;
  for (auto& a : calls)
    if (a[0] == "rm" || a[0] == "volume") changes.push_back(a);
  // The order is fixed: the container by its id first, then the home volume, then the host-key
  // volume. These are the volume names that default_volumes-style naming gives for "box".
  EXPECT_EQ(changes, (std::vector<ArgList>{{"rm", "-fv", kBoxId},
                                           {"volume", "rm", "tarnow-belfry-home-box"},
                                           {"volume", "rm", "tarnow-belfry-sshkeys-box"}}));
  for (const auto& c : fake.calls()) {
    // Volume removals send stderr to Null, so an engine that refuses a volume still in use prints
    // nothing.
    if (c.args[0] == "volume") {
      EXPECT_EQ(c.stderr_mode, platform::Stream::Null);
    }
  }
}

// Nothing holds the name: no container is removed (none by the name, which
// another could take meanwhile), the volumes of the name go if unused.
TEST(DestroyContainer, AMissingContainerLeavesOnlyItsUnusedVolumesToRemove) {
  FakeRunner fake;
  // Without a container there are no mounts to read, so default_volumes(name) supplies the volume
  // names and no "rm" runs.
  fake.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "Error: No such object: box"));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(destroy_container("box").ok());
  EXPECT_EQ(fake.count({"rm"}), 0u);
  EXPECT_EQ(fake.count({"volume", "rm", "tarnow-belfry-home-box"}), 1u);
}

TEST(DestroyContainer, ARenamedSandboxLosesTheVolumesItWasCreatedWith) {
  FakeRunner fake;
  // The container named "new" mounts volumes made for "old". volumes_from_inspect takes those from
  // the inspect, so the old names are the ones removed.
  fake.on_exact({"inspect", "new"}, FakeRunner::ok(testing::inspect_json(
                                        testing::ContainerJson("new").volumes({"tarnow-belfry-home-old", "tarnow-belfry-sshkeys-old"}))));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(destroy_container("new").ok());
  EXPECT_EQ(fake.count({"volume", "rm", "tarnow-belfry-home-old"}), 1u);
  EXPECT_EQ(fake.count({"volume", "rm", "tarnow-belfry-sshkeys-old"}), 1u);
}

TEST(DestroyContainer, AFailedOrUnreadableInspectRemovesNothing) {
  // The three answers are a failed inspect, an answer that does not parse as a container
  // description, and a container without the application's label (check_mine). Each one stops the
  // removal before any "rm" or "volume" command.
  const std::pair<platform::Output, const char*> answers[] = {
      {FakeRunner::exit_with(1, "", "permission denied\n"), "docker inspect box failed: permission denied"},
      {FakeRunner::ok("WARNING: x\n[{}]"),
       "docker inspect box failed: the engine's answer is not a container description"},
      {FakeRunner::ok(testing::inspect_json(testing::ContainerJson("box").labelled(false))),
       "Container \"box\" không phải sandbox của ứng dụng này nên không được thay đổi."},
  };
  for (const auto& [answer, message] : answers) {
    FakeRunner fake;
    fake.on_exact({"inspect", "box"}, answer);
    platform::ScopedRunner scope(fake);
    auto s = destroy_container("box");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), message);
    EXPECT_EQ(fake.count({"rm"}), 0u);
    EXPECT_EQ(fake.count({"volume"}), 0u);
  }
}

TEST(DestroyContainer, AFailedRemovalLeavesTheVolumes) {
  FakeRunner fake;
  fake.on({"rm"}, FakeRunner::exit_with(1, "", "busy\n"));
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
  platform::ScopedRunner scope(fake);
  auto s = destroy_container("box");
  ASSERT_FALSE(s.ok());
  // The message shows the name ("rm -fv box") even though the command ran on the id, because
  // docker_change is given the name form for its text. The volumes stay when the removal fails.
  EXPECT_EQ(s.error(), "docker rm -fv box failed: busy");
  EXPECT_EQ(fake.count({"volume"}), 0u);
}

// The engine goes on with a removal whose program was killed at its time
// limit: what it shows afterwards decides whether the removal goes on.
TEST(DestroyContainer, ARemovalThatTimedOutCountsOnceTheContainerIsGone) {
  for (const bool gone : {true, false}) {
    SCOPED_TRACE(gone ? "gone" : "still there");
    FakeRunner fake;
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
    // The removal is killed at its time limit. shown_gone then inspects by id: if the container
    // has gone, the removal counts and both volumes go; if it is still there, the timeout is the
    // error and the volumes are kept.
    fake.on({"rm"}, FakeRunner::timed_out_output());
    fake.on_exact({"inspect", kBoxId},
                  gone ? FakeRunner::exit_with(1, "[]", "Error: No such object") : FakeRunner::ok(sandbox_box()));
    platform::ScopedRunner scope(fake);
    auto s = destroy_container("box");
    EXPECT_EQ(s.ok(), gone);
    if (!gone) {
      EXPECT_EQ(s.error(), "docker rm -fv box failed: no answer within 120 s");
    }
    EXPECT_EQ(fake.count({"volume", "rm"}), gone ? 2u : 0u);
  }
}

// An inspect answer with one volume mount and one bind mount. Only the bind pair is expected to
// reach VmEntry::mounts.
std::string bind_mounts_json(const std::string& host, const std::string& dest) {
  return R"([{"Mounts": [{"Type": "volume", "Name": "v", "Source": "/var/lib/x", "Destination": "/home/ubuntu"},
      {"Type": "bind", "Source": ")" +
         host + R"(", "Destination": ")" + dest + R"("}]}])";
}

TEST(ListVms, MergesTheEngineViewWithTheRecordsInByteOrder) {
  TempHome env;
  state::AppState s;
  // There are two records for "box-2": the first wins because the lookup stops at its first match.
  // The "gone" record has no container and is not listed, because the list is built from what the
  // engine reports.
  s.vms = {
      {"box-2", "/keys/first", "alias-first", std::string("10.0.0.9"), {{"/stored", "/home/ubuntu/stored"}}},
      {"box-2", "/keys/second", "alias-second", std::nullopt, {}},
      {"gone", "/keys/gone", "gone", std::string("127.0.0.1"), {}},
  };
  ASSERT_TRUE(state::save(env.app(), s).ok());

  FakeRunner fake;
  engine_up(fake);
  fake.on({"ps"}, FakeRunner::ok("box-2|running|127.0.0.1:20001->22/tcp\n"
                                 "box-10|exited|\n"
                                 "Box|running|127.0.0.1:20002->22/tcp\n"
                                 "box|created|\n"));
  fake.on_exact({"inspect", "box-2"}, FakeRunner::ok(bind_mounts_json("/src/proj", "/home/ubuntu/proj")));
  fake.on_exact({"inspect", "box"}, FakeRunner::exit_with(1, "[]", "no such container"));
  // Three inspect outcomes: box-2 answers with its binds, "box" fails, and "Box" cannot start at
  // all. Both failures still list the container, with no mounts.
  fake.fail_start({"inspect", "Box"}, "Resource temporarily unavailable");
  platform::ScopedRunner scope(fake);

  auto vms = list_vms(env.app());
  ASSERT_TRUE(vms.ok()) << vms.error();
  std::vector<std::string> names;
  for (auto& v : *vms) names.push_back(v.vm_name);
  // Byte order: 'B' (0x42) sorts before 'b' (0x62), "box" is a prefix of "box-10" and so comes
  // first, and '1' sorts before '2', putting "box-10" ahead of "box-2".
  EXPECT_EQ(names, (std::vector<std::string>{"Box", "box", "box-10", "box-2"}));

  const state::VmEntry& known = (*vms)[3];
  EXPECT_EQ(known, (state::VmEntry{"box-2", "/keys/first", "alias-first", std::string("127.0.0.1"),
                                   {{"/src/proj", "/home/ubuntu/proj"}}}));
  const state::VmEntry& unknown = (*vms)[2];
  // A container with no record gets the default key path and its own name as alias. It has no
  // address because it is not running.
  EXPECT_EQ(unknown, (state::VmEntry{"box-10", state::default_key_path(), "box-10", std::nullopt, {}}));
  EXPECT_EQ((*vms)[0].last_ip, std::optional<std::string>("127.0.0.1"));
  EXPECT_TRUE((*vms)[0].mounts.empty());  // its inspect could not run

  // Read only: the stored records are untouched.
  EXPECT_EQ(*state::load(env.app()), s);
}

// The test expects an engine that is down to give an empty list and no error, with no ps run.
TEST(ListVms, AnEngineThatIsDownListsNothing) {
  TempHome env;
  FakeRunner fake;
  engine_down(fake);
  platform::ScopedRunner scope(fake);
  auto vms = list_vms(env.app());
  ASSERT_TRUE(vms.ok());
  EXPECT_TRUE(vms->empty());
  EXPECT_EQ(fake.count({"ps"}), 0u);
}

TEST(SandboxSizes, ReadsTheImageAndContainerSizes) {
  FakeRunner fake;
  engine_up(fake);
  fake.on({"image", "ls"}, FakeRunner::ok("190MB\n"));
  fake.on({"ps"}, FakeRunner::ok("box|2B (virtual 190MB)\n"));
  platform::ScopedRunner scope(fake);
  EXPECT_EQ(sandbox_sizes(), (SandboxSizes{std::string("190MB"), {{"box", "2B"}}}));
  EXPECT_EQ(fake.count({"image", "ls", "tarnow-belfry:local", "--format", "{{.Size}}"}), 1u);
  // Both commands are checked whole: the image listing for the sandbox image, and ps filtered by
  // the label, with the owner column of the runtime the selection chose.
  EXPECT_EQ(fake.count({"ps", "-a", "--filter", "label=us.halvorix.tarnow=1", "--size", "--format",
                        "{{.Names}}|{{.Size}}|" + owner_column(selection::active_runtime())}),
            1u);
}

TEST(SandboxSizes, FailuresLeaveTheDefaults) {
  {
    FakeRunner fake;
    engine_up(fake);
    // A whitespace-only image size trims to empty and is left as nullopt. A ps that exits 1 is
    // ignored even though it printed a usable line.
    fake.on({"image", "ls"}, FakeRunner::ok("  \n"));
    fake.on({"ps"}, FakeRunner::exit_with(1, "box|2B\n"));
    platform::ScopedRunner scope(fake);
    EXPECT_EQ(sandbox_sizes(), SandboxSizes{});
  }
  {
    FakeRunner fake;
    engine_down(fake);
    platform::ScopedRunner scope(fake);
    EXPECT_EQ(sandbox_sizes(), SandboxSizes{});
    EXPECT_TRUE(work_calls(fake).empty());
  }
}

TEST(SuggestName, FindsTheFirstFreeCandidate) {
  // Traces: " dev-3 " trims and strips to "dev". "dev-7" with dev, dev-2 and dev-3 taken gives
  // "dev-4". "a b", "-rf", "a-3" (stripped to one character) and ".box" are unusable, so the
  // default name is used. The 63-character name is taken, and its "-2" form is offered without
  // another check of the rule.
  const std::string long63(63, 'x');
  // `users` is the user's ~/.ssh/config: a name that a Host line of theirs
  // lists is refused by install, so it is never suggested either.
  struct Case {
    std::optional<std::string> base;
    std::set<std::string> taken;
    std::string want;
    std::string users = "";
  } cases[] = {
      {std::string("  dev-3 "), {}, "dev"},
      {std::string("dev"), {"dev"}, "dev-2"},
      {std::string("dev-7"), {"dev", "dev-2", "dev-3"}, "dev-4"},
      {std::nullopt, {}, "tarnow-belfry"},
      {std::string("   "), {}, "tarnow-belfry"},
      {std::string("a b"), {"tarnow-belfry"}, "tarnow-belfry-2"},
      {std::string("m\xc3\xa1y"), {}, "tarnow-belfry"},
      {std::string("-rf"), {}, "tarnow-belfry"},  // never a name the engine reads as an option
      {std::string("a-3"), {}, "tarnow-belfry"},  // nor one it refuses: one character
      {std::string(".box"), {}, "tarnow-belfry"},
      {long63, {long63}, long63 + "-2"},
      {std::string("work"), {}, "work-2", "Host work\n    HostName example.org\n"},
      {std::string("work"), {"work-2"}, "work-4", "Host other work\n  User me\nhost=work-3\n"},
      {std::nullopt, {}, "tarnow-belfry-2", "Host tarnow-belfry\n    HostName 127.0.0.1\n"},
      {std::string("work"), {}, "work", "Host work-2\n# Host work\nHost *work*\n"},
  };
  for (const auto& c : cases) {
    TempHome env;
    if (!c.users.empty()) {
      std::filesystem::create_directories(env.ssh_config().parent_path());
      std::ofstream(env.ssh_config()) << c.users;
    }
    FakeRunner fake;
    engine_up(fake);
    std::set<std::string> taken = c.taken;
    // The existence test takes the name as the last argument. "[{}]" means a container holds it;
    // exit 1 means it is free.
    fake.on_call({"inspect", "--type=container"}, [taken](const platform::Command& cmd) {
      return base::Result<platform::Output>(taken.count(cmd.args.back()) ? FakeRunner::ok("[{}]")
                                                                          : FakeRunner::exit_with(1, "[]"));
    });
    platform::ScopedRunner scope(fake);
    auto r = suggest_name(env.app(), c.base);
    ASSERT_TRUE(r.ok()) << c.want;
    EXPECT_EQ(*r, c.want);
    // What is suggested, install takes as far as the user's sections go.
    EXPECT_TRUE(ssh_config::check_alias_free(env.app(), *r).ok()) << *r;
  }
}

TEST(SuggestName, AllTakenEndsWithTheClockAndEngineErrorsAreReturned) {
  {
    FakeRunner fake;
    engine_up(fake);
    fake.on({"inspect", "--type=container"}, FakeRunner::ok("[{}]"));
    platform::ScopedRunner scope(fake);
    TempHome env;
    auto before = std::chrono::system_clock::now();
    auto r = suggest_name(env.app(), std::string("box"));
    ASSERT_TRUE(r.ok());
    // One try of "box", then "box-2" to "box-999", makes 999 inspects. After those the suggestion
    // is "box-" followed by the current epoch seconds.
    EXPECT_EQ(fake.count({"inspect", "--type=container"}), 999u);
    ASSERT_TRUE(r->starts_with("box-"));
    uint64_t secs = std::stoull(r->substr(4));
    EXPECT_GE(secs, epoch_seconds(before));
  }
  {
    FakeRunner fake;
    engine_up(fake);
    // A program that cannot start at all makes the existence test fail, and that error is returned
    // unchanged rather than treated as a free name.
    fake.fail_start({"inspect", "--type=container"}, "No such file or directory");
    platform::ScopedRunner scope(fake);
    TempHome env;
    auto r = suggest_name(env.app(), std::string("box"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
  }
}

TEST(SuggestName, WithTheEngineDownTestsOnlyTheUsersSections) {
  FakeRunner fake;
  engine_down(fake);
  platform::ScopedRunner scope(fake);
  TempHome env;
  // With the engine down, free() only reads the user's sections: " dev-3 " gives "dev", and after
  // "Host dev" is written it gives "dev-2".
  EXPECT_EQ(*suggest_name(env.app(), std::string(" dev-3 ")), "dev");
  std::filesystem::create_directories(env.ssh_config().parent_path());
  std::ofstream(env.ssh_config()) << "Host dev\n    HostName example.org\n";
  EXPECT_EQ(*suggest_name(env.app(), std::string("dev")), "dev-2");
  auto before = epoch_seconds(std::chrono::system_clock::now());
  // "a b" is unusable and the engine is down, so the default name plus epoch seconds is returned
  // at once. 14 is the length of the default name and its dash.
  auto r = suggest_name(env.app(), std::string("a b"));
  ASSERT_TRUE(r.ok());
  ASSERT_TRUE(r->starts_with("tarnow-belfry-"));
  EXPECT_GE(std::stoull(r->substr(14)), before);
  EXPECT_EQ(fake.count({"inspect"}), 0u);
}

TEST(RemoveVm, ForgetsTheRecordAndTheHostBlock) {
  TempHome env;
  state::AppState s;
  s.vms = {{"box", "/k", "box", std::nullopt, {}}, {"other", "/k", "other", std::nullopt, {}}};
  ASSERT_TRUE(state::save(env.app(), s).ok());
  // Two Host blocks and two records exist. The removal must drop only the block and record of
  // "box".
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 20001, "ubuntu", "/k").ok());
  ASSERT_TRUE(ssh_config::upsert_host("other", "127.0.0.1", 20002, "ubuntu", "/k").ok());

  FakeRunner fake;
  engine_up(fake);
  labelled(fake);
  fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(remove_vm(env.app(), "box").ok());
  EXPECT_EQ(fake.count({"rm", "-fv", kBoxId}), 1u);
  auto left = state::load(env.app())->vms;
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].vm_name, "other");
  std::string config = read_file(ssh_config::ssh_config_path());
  EXPECT_EQ(config.find("Host box"), std::string::npos) << config;
  EXPECT_NE(config.find("Host other"), std::string::npos) << config;
}

TEST(RemoveVm, AnUnwritableSshConfigIsIgnoredAFailedDeleteKeepsTheRecord) {
  TempHome env;
  ASSERT_TRUE(state::add_vm(env.app(), {"box", "/k", "box", std::nullopt, {}}).ok());
  // A directory where the config file should be makes the Host block removal fail. remove_vm
  // ignores that failure.
  fs::create_directories(env.home() / ".ssh" / "config");  // a folder where the file should be
  {
    FakeRunner fake;
    engine_up(fake);
    labelled(fake);
    // When rm fails, remove_vm returns before state::remove_vm, so the record stays.
    fake.on({"rm"}, FakeRunner::exit_with(1, "", "busy\n"));
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
    platform::ScopedRunner scope(fake);
    auto s = remove_vm(env.app(), "box");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "docker rm -fv box failed: busy");
    EXPECT_EQ(state::load(env.app())->vms.size(), 1u);
  }
  {
    FakeRunner fake;
    engine_up(fake);
    labelled(fake);
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
    platform::ScopedRunner scope(fake);
    EXPECT_TRUE(remove_vm(env.app(), "box").ok());
    EXPECT_TRUE(state::load(env.app())->vms.empty());
  }
}

// The container is gone but its state entry cannot be removed (a state file
// that no longer reads): the removal's record stays, and the next start,
// with the file readable again, finishes the removal.
TEST(RemoveVm, ARecordThatCannotBeRemovedAfterTheContainerWentIsFinishedByTheNextStart) {
  TempHome env;
  // The state file is kept so that it can be corrupted during the removal and restored afterwards.
  const std::string state_file = state::state_path(env.app()).string();
  ASSERT_TRUE(state::add_vm(env.app(), {"box", "/k", "box", std::nullopt, {}}).ok());
  const std::string stored = read_file(state_file);
  auto folder = operation_folder();
  ASSERT_TRUE(folder.ok()) << folder.error();
  // The removal's record file is named by the lock key of the name, inside the operation folder.
  const fs::path record = fs::path(*folder) / (lock_key("box") + ".json");
  {
    FakeRunner fake;
    engine_up(fake);
    labelled(fake);
    fake.on_exact({"inspect", "box"}, FakeRunner::ok(sandbox_box()));
    platform::ScopedRunner scope(fake);
    // The container removal succeeds, and then the unreadable state file makes dropping the record
    // fail. So remove_vm fails after a single "rm -fv".
    write_file(state_file, "{ not json");
    ASSERT_FALSE(remove_vm(env.app(), "box").ok());
    EXPECT_EQ(fake.count({"rm", "-fv"}), 1u);
  }
  // The operation record survives the failed removal. Recovery relies on it to know that a removal
  // of "box" was cut short.
  ASSERT_TRUE(fs::exists(record));
  write_file(state_file, stored);
  FakeRunner fake;
  // On the next start every inspect says the container is gone. recover_operations then finishes
  // the removal, reports it on stderr, empties the state and deletes the record file.
  fake.on({"inspect"}, FakeRunner::exit_with(1, "[]", "Error: No such object"));
  platform::ScopedRunner scope(fake);
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(recover_operations(env.app()).ok());
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[operation-recovery] box: the removal cut short was finished"), std::string::npos) << err;
  EXPECT_TRUE(state::load(env.app())->vms.empty());
  EXPECT_FALSE(fs::exists(record));
}

// A backup container holds the sandbox's only home until the recovery puts
// it back: neither removal takes one, whatever the records say, and nothing
// reaches the engine.
TEST(RemoveVm, ABackupFormNameIsRefusedBeforeAnything) {
  TempHome env;
  ASSERT_TRUE(state::add_vm(env.app(), {"x", "/k", "x", std::nullopt, {}}).ok());
  ASSERT_TRUE(state::add_vm(env.app(), {"y-preheal-2", "/k", "y-preheal-2", std::nullopt, {}}).ok());
  const std::string before = read_file(state::state_path(env.app()));
  FakeRunner fake;
  engine_up(fake);
  labelled(fake);
  platform::ScopedRunner scope(fake);
  // One name has no record and one has a record, and both match the backup form. The expected
  // message is BACKUP_REMOVAL_MESSAGE with "{}" replaced by the name.
  for (const std::string name : {"x-preheal-1700000000", "y-preheal-2"}) {
    const std::string message = "Không thể xoá \"" + name +
                                "\": tên này có dạng bản sao lưu tạm khi dựng lại sandbox (<tên>-preheal-<số>), và "
                                "ứng dụng tự khôi phục sandbox từ bản sao lưu đó. Nếu đây là sandbox của bạn, hãy "
                                "đổi tên nó trước khi xoá.";
    auto removed = remove_vm(env.app(), name);
    ASSERT_FALSE(removed.ok()) << name;
    EXPECT_EQ(removed.error(), message);
    auto deleted = vm_action(name, "delete");
    ASSERT_FALSE(deleted.ok());
    EXPECT_EQ(deleted.error(), message);
  }
  // Both paths refuse in check_removable before the engine is used or the state is read, so no
  // work call runs and the state file is unchanged byte for byte.
  EXPECT_TRUE(work_calls(fake).empty());
  EXPECT_EQ(read_file(state::state_path(env.app())), before);
}

// A backup is no sandbox of its own: the list leaves out a backup-form name
// that no record holds, and keeps one that a record holds (a sandbox made
// under that name before such names were refused).
TEST(ListVms, LeavesOutBackupsButNotARecordedSandboxOfThatForm) {
  TempHome env;
  ASSERT_TRUE(state::add_vm(env.app(), {"x", "/k", "x", std::nullopt, {}}).ok());
  ASSERT_TRUE(state::add_vm(env.app(), {"x-preheal-1", "/k", "x-preheal-1", std::nullopt, {}}).ok());
  FakeRunner fake;
  engine_up(fake);
  // Traced: "x-preheal-1700000000" has no record and is backup-form, so it is hidden.
  // "x-preheal-1" has a record, so it stays. "other-preheal-5" is hidden. "x-preheal-01" is
  // listed, so with its leading zero it is not taken as the backup form here.
  fake.on({"ps"}, FakeRunner::ok("x-preheal-1700000000|exited|\nx-preheal-1|running|\n"
                                 "other-preheal-5|running|\nx-preheal-01|exited|\n"));
  platform::ScopedRunner scope(fake);
  auto vms = list_vms(env.app());
  ASSERT_TRUE(vms.ok()) << vms.error();
  std::vector<std::string> names;
  for (auto& v : *vms) names.push_back(v.vm_name);
  EXPECT_EQ(names, (std::vector<std::string>{"x-preheal-01", "x-preheal-1"}));
}

TEST(SuggestName, NeverSuggestsABackupFormName) {
  FakeRunner fake;
  engine_up(fake);
  fake.on({"inspect", "--type=container"}, FakeRunner::ok("[{}]"));  // every name is taken
  platform::ScopedRunner scope(fake);
  TempHome env;
  // "x-preheal-3" strips to "x-preheal". Each "x-preheal-N" candidate is backup-form and skipped,
  // and so is the clock form, so the default name plus seconds is returned.
  auto r = suggest_name(env.app(), std::string("x-preheal-3"));
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(is_backup_name(*r)) << *r;
  EXPECT_TRUE(r->starts_with("tarnow-belfry-")) << *r;
  for (const auto& a : fake.arg_lists()) {
    // Three-argument inspects are the existence tests. None of them may ask about a backup-form
    // name, because those names are skipped before free() is called.
    if (a.size() == 3 && a[0] == "inspect") {
      EXPECT_FALSE(is_backup_name(a[2])) << a[2];
    }
  }
}

// Every engine command of the back end runs the engine that the calling
// thread drives: a test that pins the engine the selection did not choose
// sees that one run for the sizes, the port repair, an install and the
// image calls, the probes before them included.
TEST(PinnedRuntime, SizesPortRepairInstallAndImageCallsRunThePinnedEngine) {
  const ContainerRuntime chosen = selection::active_runtime();
  // The runtime the selection did not choose is pinned. This way a call that ignores the pin shows
  // up as the wrong program.
  const ContainerRuntime pinned = chosen == ContainerRuntime::Docker ? ContainerRuntime::Podman : ContainerRuntime::Docker;
  TempHome env;
  write_file(env.resources() / "Dockerfile", "FROM ubuntu:24.04\n");
  write_file(env.resources() / "entrypoint.sh", "#!/bin/bash\n");
  // The inspect reports an exited container whose error is a taken port, which is what makes
  // heal_if_port_conflict rebuild it.
  const std::string taken = testing::inspect_json(
      testing::ContainerJson("box").status("exited").error("Bind for 127.0.0.1:23000 failed: port is already allocated"));
  struct Case {
    const char* what;
    std::function<void(FakeRunner&)> engine;
    std::function<void()> run;
    std::vector<ArgList> ran;  // what must have run, of the pinned engine
  } cases[] = {
      {"sizes", [](FakeRunner&) {}, [] { (void)sandbox_sizes(); }, {{"version"}, {"image", "ls"}, {"ps", "-a"}}},
      {"port repair",
       [&](FakeRunner& f) {
         f.on_exact({"inspect", "box"}, FakeRunner::ok(taken));
         f.on({"create"}, FakeRunner::ok(testing::id_for("new box") + "\n"));
       },
       [] { (void)heal_if_port_conflict("box"); },
       {{"inspect", "box"}, {"commit"}, {"rename"}, {"create"}, {"stop"}, {"start"}, {"rm"}, {"images"}}},
      {"install",
       [](FakeRunner& f) {
         f.on({"inspect", "--type=container"}, FakeRunner::exit_with(1, "[]", "Error: No such container: box"));
         f.on({"create"}, FakeRunner::exit_with(1, "", "no room\n"));
         // The key-generation call writes a private key and its .pub at args[3]. This lets install
         // get past key creation to the engine's create, which then fails.
         f.on_call({"-t", "ed25519"}, [](const platform::Command& c) -> base::Result<platform::Output> {
           write_file(c.args[3], "PRIVATE\n");
           write_file(c.args[3] + ".pub", "ssh-ed25519 AAAA k\n");
           return FakeRunner::ok();
         });
       },
       [&] { (void)install(env.app(), InstallOpts{"box", "tarnow_belfry"}); },
       {{"version"}, {"image", "inspect"}, {"build"}, {"inspect", "--type=container", "box"}, {"ps", "-a", "--filter"},
        {"volume", "inspect"}, {"create"}}},
      {"image", [](FakeRunner&) {}, [&] { (void)ensure_image(env.app()); }, {{"image", "inspect"}, {"build"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner fake;
    engine_up(fake);
    c.engine(fake);
    // The pin lasts for the whole case. The runner's scope closes first, so all recorded calls
    // were made while the pin held.
    ScopedQueryRuntime pin(pinned);
    {
      platform::ScopedRunner scope(fake);
      c.run();
    }
    std::vector<ArgList> of_pinned;
    for (const auto& call : fake.calls()) {
      const std::string program = fs::path(call.program).filename().string();
      if (program != "docker" && program != "podman") continue;
      // Every docker or podman call, probes included, must be the pinned program. Each prefix in
      // `ran` must also match at least one pinned call.
      EXPECT_EQ(program, cli::executable_name(pinned)) << "ran " << nlohmann::json(call.args).dump();
      if (program == cli::executable_name(pinned)) of_pinned.push_back(call.args);
    }
    for (const auto& prefix : c.ran) {
      const bool found = std::any_of(of_pinned.begin(), of_pinned.end(), [&](const ArgList& a) {
        return a.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), a.begin());
      });
      EXPECT_TRUE(found) << nlohmann::json(prefix).dump() << " did not run on the pinned engine";
    }
  }
}

TEST(ForeignContainers, EveryChangingCommandRefusesAContainerWithoutTheLabel) {
  TempHome env;
  ASSERT_TRUE(state::add_vm(env.app(), {"db", "/k", "db", std::nullopt, {}}).ok());
  const std::string before = read_file(state::state_path(env.app()));
  const fs::path folder = env.home() / "proj";
  fs::create_directories(folder);
  write_file(env.home() / "k.pub", "ssh-ed25519 AAAA k\n");
  struct Case {
    const char* what;
    std::function<base::Status()> run;
  } cases[] = {
      {"stop", [] { return vm_action("db", "stop"); }},
      {"start", [] { return vm_action("db", "start"); }},
      {"restart", [] { return vm_action("db", "restart"); }},
      {"delete", [] { return vm_action("db", "delete"); }},
      {"remove_vm", [&] { return remove_vm(env.app(), "db"); }},
      {"rename_vm", [&] { return rename_vm(env.app(), "db", "db2"); }},
      {"add folder",
       [&] {
         auto r = add_shared_folder(env.app(), "db", folder.string(), std::nullopt);
         return r.ok() ? base::Status() : base::Status(r.take_error());
       }},
      {"remove folder", [&] { return remove_shared_folder(env.app(), "db", "/home/ubuntu/proj"); }},
      {"reauthorize", [&] { return reauthorize("db", (env.home() / "k").string()); }},
  };
  for (const auto& c : cases) {
    FakeRunner fake;
    engine_up(fake);
    // Each form of inspect that the changing commands use is answered: the existence test, the
    // status query, "container inspect" and the exact inspect of "db". All of them describe a
    // container without the label.
    fake.on({"inspect", "--type=container"}, FakeRunner::ok("[{}]"));  // the container exists
    fake.on({"inspect", "--format"}, FakeRunner::ok("running\n"));
    fake.on({"container", "inspect"},  // without the application's label
            FakeRunner::ok(testing::inspect_json(testing::ContainerJson("db").labelled(false))));
    fake.on_exact({"inspect", "db"}, FakeRunner::ok(testing::inspect_json(testing::ContainerJson("db").labelled(false))));
    platform::ScopedRunner scope(fake);
    auto s = c.run();
    ASSERT_FALSE(s.ok()) << c.what;
    EXPECT_EQ(s.error(), "Container \"db\" không phải sandbox của ứng dụng này nên không được thay đổi.") << c.what;
    // Only inspections may run. Any stop, rm, commit, exec or similar call would mean the command
    // acted on a container that is not a sandbox.
    for (const auto& call : work_calls(fake)) {
      const std::string verb = call.empty() ? "" : call[0];
      EXPECT_TRUE(verb == "inspect" || verb == "container") << c.what << ": ran " << verb;
    }
  }
  // Every refusal comes before the stored records are written.
  EXPECT_EQ(read_file(state::state_path(env.app())), before);
}

// The look before work inside a sandbox: this user's sandbox and one made
// before the owner label are its record; another user's, or a container
// without the label, its refusal; no container of the name is nothing, and
// an engine that cannot answer is the engine's error.
TEST(ForeignContainers, TheLookBeforeAnExecRefusesWhatIsNotThisUsersSandbox) {
  const std::string me = std::to_string(::geteuid());
  const std::string theirs = "Sandbox \"box\" thuộc về một người dùng khác trên máy này nên không được thay đổi.";
  const std::string foreign = "Container \"box\" không phải sandbox của ứng dụng này nên không được thay đổi.";
  using testing::ContainerJson;
  struct Case {
    platform::Output answer;
    std::optional<std::string> error;
    bool found = true;
  } cases[] = {
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box"))), std::nullopt},  // made before the owner label
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box").owner(""))), std::nullopt},
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box").owner(me))), std::nullopt},
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box").owner(std::to_string(::geteuid() + 1)))), theirs},
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box").owner(me + "|x"))), theirs},
      {FakeRunner::ok(testing::inspect_json(ContainerJson("box").labelled(false).owner(me))), foreign},
      {FakeRunner::exit_with(1, "[]", "Error response from daemon: No such container: box\n"), std::nullopt, false},
      {FakeRunner::exit_with(125, "[]", "Error: inspecting object: no such container box\n"), std::nullopt, false},
      // The engine took the name for the start of another container's id.
      {FakeRunner::ok(testing::inspect_json(ContainerJson("boxer"))), std::nullopt, false},
      {FakeRunner::exit_with(1, "", "permission denied\n"), "docker container inspect box failed: permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.out + c.answer.err);
    FakeRunner fake;
    fake.on_exact({"container", "inspect", "box"}, c.answer);
    platform::ScopedRunner scope(fake);
    auto r = inspect_exec_target("box");
    // A nullopt expected error means success. Anything else must be the exact message returned.
    EXPECT_EQ(r.ok() ? std::nullopt : std::optional<std::string>(r.error()), c.error);
    // Only successful looks go on to have their found state and id checked.
    if (!r.ok() || c.error) continue;
    ASSERT_EQ(r->has_value(), c.found);
    if (c.found) {
      EXPECT_EQ((*r)->id, testing::id_for("box"));
    }
  }
}

}  // namespace
}  // namespace docker::container
