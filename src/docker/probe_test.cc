/*
 * Exercises the engine probes against a FakeRunner, so no engine ever runs. It covers the attempts
 * and pauses of the version query, Podman's fallback to the machine queries, the parsing of a
 * machine state, the environment of the probe command, starting the engine, and start_and_wait's
 * refusal, retries and failures. Each test builds a Fake, whose ScopedRunner sends the probes'
 * commands to the fake until the end of its scope. The tests then compare expected call lists with
 * what the fake saw, leaving out the `which` lookups.
 */
#include "docker/probe.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "base/test_home.h"
#include "platform/fake_runner.h"

namespace docker::probe {
namespace {

using base::testing::ScopedEnv;
using platform::FakeRunner;
using Strings = std::vector<std::string>;
using std::chrono::milliseconds;

// The argument lists of the three engine queries the probes send; the fake answers by them, and
// the tests count calls by them.
const Strings kVersion = {"version", "--format", "{{.Server.Version}}"};
const Strings kMachineInspect = {"machine", "inspect", "--format", "{{.State}}"};
const Strings kMachineList = {"machine", "list", "--format", "{{.Running}}"};

// The engine calls a fake saw, without the `which` runs of the program lookup.
std::vector<Strings> engine_calls(const FakeRunner& fake) {
  std::vector<Strings> v;
  for (const auto& c : fake.calls())
    if (c.program != "which") v.push_back(c.args);
  return v;
}

// Member order matters: the fake is built before the ScopedRunner that refers to it and outlives
// it, since members are destroyed in reverse order.
struct Fake {
  FakeRunner fake;
  platform::ScopedRunner scope{fake};
};

TEST(ProbeStatus, DockerDownTakesThreeAttemptsWithTwoPauses) {
  Fake f;
  f.fake.on(kVersion, FakeRunner::exit_with(1, "", "Cannot connect to the Docker daemon"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detect_version_for(ContainerRuntime::Docker), std::nullopt);
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(engine_calls(f.fake), (std::vector<Strings>{kVersion, kVersion, kVersion}));
  // Three failing attempts have two pauses between them, so at least 600 ms pass.
  // ensure_daemon_running_for then probes anew, since nothing is cached, and gives the Docker
  // message.
  EXPECT_GE(elapsed, 2 * PROBE_PAUSE);
  auto st = ensure_daemon_running_for(ContainerRuntime::Docker);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "Docker chưa chạy. Vui lòng mở Docker Desktop và thử lại.");
}

TEST(ProbeStatus, StopsAtTheFirstAnsweringAttempt) {
  Fake f;
  // The first rule answers only once. Attempt one times out and counts as not answering; attempt
  // two gets the version with its leading space and newline trimmed, and no third attempt runs.
  f.fake.on(kVersion, FakeRunner::timed_out_output()).times(1);
  f.fake.on(kVersion, FakeRunner::ok(" 20.10.24+dfsg1\n"));
  EngineStatus s = probe_engine_status(ContainerRuntime::Docker);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.version, "20.10.24+dfsg1");
  EXPECT_EQ(f.fake.count(kVersion), 2u);
  EXPECT_EQ(detect_version_for(ContainerRuntime::Docker), "Docker 20.10.24+dfsg1");
  EXPECT_TRUE(ensure_daemon_running_for(ContainerRuntime::Docker).ok());
}

TEST(ProbeStatus, AnEmptyVersionStillMeansRunning) {
  Fake f;
  // A bare newline answers with an empty version, and the answer alone means running, so Podman
  // never falls back to the machine queries here.
  f.fake.on(kVersion, FakeRunner::ok("\n"));
  EXPECT_EQ(detect_version_for(ContainerRuntime::Docker), "Docker");
  EXPECT_EQ(detect_version_for(ContainerRuntime::Podman), "Podman");
  EXPECT_EQ(f.fake.count({"machine"}), 0u);
}

TEST(ProbeStatus, PodmanFallsBackToTheMachineQueries) {
  struct Case {
    const char* name;
    std::optional<platform::Output> inspect;  // nothing: fails to start
    std::optional<platform::Output> list;
    bool running;
    size_t list_calls;  // of the first attempt
  };
  // Each case fails the version query, then feeds inspect and list. Only an inspect line of
  // Running skips the list. A list that exits non-zero or times out counts as down even with true
  // in its output, while a true on any line, in any case or spacing, counts as running.
  const Case cases[] = {
      {"list says true on its second line", FakeRunner::exit_with(125, "", "root"), FakeRunner::ok("False\nTrue\n"),
       true, 1},
      {"inspect says Running", FakeRunner::ok("Running\n"), FakeRunner::ok("true"), true, 0},
      {"inspect stopped, list true", FakeRunner::ok("Stopped\n"), FakeRunner::ok(" TRUE \r\n"), true, 1},
      {"inspect fails to start", std::nullopt, FakeRunner::ok("true\n"), true, 1},
      {"list exits non-zero", FakeRunner::exit_with(125), FakeRunner::exit_with(125, "true\n"), false, 1},
      {"list times out", FakeRunner::exit_with(125), FakeRunner::timed_out_output(), false, 1},
      {"nothing runs", FakeRunner::ok("stopped"), FakeRunner::ok("false\n"), false, 1},
  };
  for (const auto& c : cases) {
    Fake f;
    f.fake.on(kVersion, FakeRunner::exit_with(125, "", "Cannot connect to Podman"));
    if (c.inspect) f.fake.on(kMachineInspect, *c.inspect); else f.fake.fail_start(kMachineInspect, "ENOENT");
    f.fake.on(kMachineList, *c.list);
    EngineStatus s = probe_engine_status(ContainerRuntime::Podman);
    EXPECT_EQ(s.running, c.running) << c.name;
    EXPECT_EQ(s.version, "") << c.name;
    auto calls = engine_calls(f.fake);
    ASSERT_GE(calls.size(), 2u) << c.name;
    EXPECT_EQ(calls[0], kVersion) << c.name;
    EXPECT_EQ(calls[1], kMachineInspect) << c.name;
    if (c.list_calls) {
      ASSERT_GE(calls.size(), 3u);
      EXPECT_EQ(calls[2], kMachineList) << c.name;
    }
    // A running machine ends the probe on the first attempt; a down one repeats all three
    // attempts, each with its machine queries. The version stays empty either way.
    EXPECT_EQ(f.fake.count(kVersion), c.running ? 1u : 3u) << c.name;
  }
}

TEST(ProbeStatus, PodmanDownGivesThePodmanMessage) {
  Fake f;
  // Every command exits 125, so the version query and both machine queries fail on each attempt.
  f.fake.set_default(FakeRunner::exit_with(125));
  EXPECT_EQ(detect_version_for(ContainerRuntime::Podman), std::nullopt);
  auto st = ensure_daemon_running_for(ContainerRuntime::Podman);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(),
            "Podman chưa chạy. Vui lòng khởi động Podman (chạy \"podman machine start\") rồi thử lại.");
}

TEST(ProbeMachineState, MatchesARunningLineIgnoringAsciiCase) {
  struct Case { const char* text; bool want; };
  const Case cases[] = {
      {"running", true}, {"Running\n", true}, {"  RUNNING \r\n", true}, {"stopped\nrunning\n", true},
      {"", false}, {"stopped", false}, {"running now", false}, {"not running", false},
  };
  // A line must equal running after trimming, in any ASCII case; a longer line that holds the word
  // does not count, and empty text is false.
  for (const auto& c : cases) EXPECT_EQ(podman_machine_state_is_running(c.text), c.want) << c.text;
}

TEST(ProbeCommand, RestatesTheEngineVariablesAndKillsAfterFourSeconds) {
  ScopedEnv home("HOME", "/tmp/tb-probe-home");
  ScopedEnv host("DOCKER_HOST", "unix:///tmp/tb-probe.sock");
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ScopedEnv xdg("XDG_RUNTIME_DIR", "/tmp/tb-probe-run");
  ScopedEnv conf("CONTAINERS_CONF", "/tmp/tb-probe.conf");
  // Neither this variable nor TB_PROBE_OTHER reaches the command, and the unset USERPROFILE is
  // left out rather than passed as empty.
  ScopedEnv bad("XDG_TB_PROBE_BAD", "\xff\xfe");
  ScopedEnv other("TB_PROBE_OTHER", "x");
  platform::Command cmd = engine_probe_cmd(ContainerRuntime::Docker);
  ASSERT_TRUE(cmd.timeout.has_value());
  EXPECT_EQ(*cmd.timeout, milliseconds(4000));
  // The bare command has no arguments, since each probe appends its own, and its stdin is closed.
  EXPECT_TRUE(cmd.args.empty());
  EXPECT_EQ(cmd.env["HOME"], "/tmp/tb-probe-home");
  EXPECT_EQ(cmd.env["DOCKER_HOST"], "unix:///tmp/tb-probe.sock");
  EXPECT_EQ(cmd.env["XDG_RUNTIME_DIR"], "/tmp/tb-probe-run");
  EXPECT_EQ(cmd.env["CONTAINERS_CONF"], "/tmp/tb-probe.conf");
  EXPECT_EQ(cmd.env.count("USERPROFILE"), 0u);
  EXPECT_EQ(cmd.env.count("XDG_TB_PROBE_BAD"), 0u);
  EXPECT_EQ(cmd.env.count("TB_PROBE_OTHER"), 0u);
  EXPECT_EQ(cmd.stdin_mode, platform::Stream::Null);

  // What the probes run is this command with their arguments.
  Fake f;
  f.fake.on(kVersion, FakeRunner::ok("1"));
  (void)probe_engine_status(ContainerRuntime::Docker);
  auto calls = f.fake.calls();
  ASSERT_FALSE(calls.empty());
  // The probe's actual call carries the same timeout and environment as the bare command.
  EXPECT_EQ(calls.back().timeout, cmd.timeout);
  EXPECT_EQ(calls.back().env, cmd.env);
}

TEST(ProbeStartDesktop, OpensTheDockerBundleAndWaitsForOpen) {
  // The expected bundle path follows whichever Docker bundle exists on the test machine.
  const std::string bundle = std::filesystem::exists("/Applications/Docker.app") ? "/Applications/Docker.app"
                                                                                 : "/Applications/Docker Desktop.app";
  {
    Fake f;
    // open exiting 1 still counts as success: only a failure to start the program is an error. The
    // call runs in the foreground with inherited streams and is never detached.
    f.fake.on({"-a"}, FakeRunner::exit_with(1, "", "Unable to find application"));
    EXPECT_TRUE(start_desktop_for(ContainerRuntime::Docker).ok());
    auto calls = f.fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "open");
    EXPECT_EQ(calls[0].args, (Strings{"-a", bundle}));
    EXPECT_EQ(calls[0].stdin_mode, platform::Stream::Inherit);
    EXPECT_EQ(calls[0].stdout_mode, platform::Stream::Inherit);
    EXPECT_EQ(calls[0].stderr_mode, platform::Stream::Inherit);
    EXPECT_TRUE(f.fake.detached_calls().empty());
  }
  {
    Fake f;
    // When open cannot be started, its start error text comes back unchanged.
    f.fake.fail_start({"-a"}, "No such file or directory");
    auto st = start_desktop_for(ContainerRuntime::Docker);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error(), "No such file or directory");
  }
  {
    Fake f;
    // For Podman, even a machine start that cannot be launched counts as success, and it is the
    // only engine call.
    f.fake.fail_start({"machine", "start"}, "ENOENT");
    EXPECT_TRUE(start_desktop_for(ContainerRuntime::Podman).ok());
    EXPECT_EQ(engine_calls(f.fake), (std::vector<Strings>{{"machine", "start"}}));
  }
}

TEST(ProbeEngineInstalled, FollowsTheSelectionFacts) {
  using selection::SelectionEnv;
  struct Case { SelectionEnv env; bool docker; bool podman; };
  // The four facts are read by position. The first alone or the second alone makes Docker
  // installed, but the second with the other two set does not. The fourth alone makes Podman
  // installed.
  const Case cases[] = {
      {{false, false, false, false}, false, false},
      {{true, false, false, false}, true, false},
      {{false, true, false, false}, true, false},
      {{false, true, true, true}, false, true},
      {{true, true, true, true}, true, true},
      {{false, false, false, true}, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(engine_installed(ContainerRuntime::Docker, c.env), c.docker);
    EXPECT_EQ(engine_installed(ContainerRuntime::Podman, c.env), c.podman);
  }
}

TEST(ProbeStartAndWait, RefusesWithoutAnEngineAndRunsNothing) {
  Fake f;
  // These facts give no Docker, so start_and_wait refuses with the no-engine message before
  // starting or probing anything, although the Podman fact is set.
  auto r = start_and_wait(ContainerRuntime::Docker, {false, true, true, true}, 60, milliseconds(0));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Chưa thấy Docker hoặc Podman trên máy này. Vui lòng cài một trong hai trước.");
  EXPECT_TRUE(f.fake.calls().empty());
}

TEST(ProbeStartAndWait, AnswersTheFirstVersionAfterTheStart) {
  Fake f;
  // With a zero pause, the first try spends its three attempts and the second try fails once, so
  // the fifth version call answers and gives the display text.
  f.fake.on(kVersion, FakeRunner::exit_with(1)).times(4);  // the whole first try and one attempt of the next
  f.fake.on(kVersion, FakeRunner::ok("28.2\n"));
  auto r = start_and_wait(ContainerRuntime::Docker, {true, false, false, false}, 60, milliseconds(0));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, "Docker 28.2");
  auto calls = f.fake.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].program, "open");
  EXPECT_EQ(f.fake.count(kVersion), 5u);
}

TEST(ProbeStartAndWait, GivesUpAfterItsTriesAndReportsAFailedOpen) {
  {
    Fake f;
    f.fake.on(kVersion, FakeRunner::exit_with(1));
    // Two tries of three attempts each give six version calls, then the fixed timed-out message,
    // whatever the count of tries.
    auto r = start_and_wait(ContainerRuntime::Docker, {false, true, false, false}, 2, milliseconds(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Engine chưa khởi động xong sau 60 giây. Vui lòng kiểm tra lại.");
    EXPECT_EQ(f.fake.count(kVersion), 6u);
  }
  {
    Fake f;
    // A failed open ends start_and_wait with its error before any probe runs.
    f.fake.fail_start({"-a"}, "Permission denied");
    auto r = start_and_wait(ContainerRuntime::Docker, {true, false, false, false}, 60, milliseconds(0));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Permission denied");
    EXPECT_EQ(f.fake.count(kVersion), 0u);
  }
}

}  // namespace
}  // namespace docker::probe
