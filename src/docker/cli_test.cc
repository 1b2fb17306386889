/*
 * Exercises the engine command-line helpers against scripted and real processes: PATH
 * augmentation, the `which` lookup, program discovery from Places tables, desktop-bundle detection
 * and the Podman shim check. FakeRunner, installed for a scope with ScopedRunner, records every
 * command and answers from a script keyed by argument list, so tests check both results and the
 * exact commands built. ScopedEnv pins PATH, and TempDir supplies real files, directories and
 * symlinks for the filesystem checks. The shim tests without a FakeRunner run real shell scripts,
 * so their `--version` step and its time limit are exercised for real.
 */
#include "docker/cli.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/fake_runner.h"

namespace docker::cli {
namespace {

namespace fs = std::filesystem;
using base::testing::ScopedEnv;
using base::testing::TempDir;
using platform::FakeRunner;

// The four ENGINE_PATH_DIRS in table order, colon-joined: the prefix expected when the application
// PATH holds none of them.
const std::string kAllFour =
    "/Applications/Docker.app/Contents/Resources/bin:/usr/local/bin:/opt/homebrew/bin:/opt/podman/bin";

// Places with only Docker candidates; both bundle lists and the Podman table stay empty, so
// nothing outside the given paths can be found on disk.
Places only_docker(const std::vector<std::string>& candidates) {
  Places p;
  p.docker_candidates = candidates;
  return p;
}

// Only engine dirs absent from the app PATH are prepended, in table order, and the app PATH
// follows untouched. For "/opt/homebrew/bin:/usr/bin" the homebrew dir is already there, so the
// other three go in front. Matching is by exact segment: "/usr/local/bin/" does not count as
// "/usr/local/bin". Unset and "" both yield kAllFour with no trailing colon, while ":" keeps its
// empty segments as "::". When all four are present the result is nothing, and the child inherits
// PATH.
TEST(CliAugmentedPath, PutsMissingEngineDirsInFront) {
  struct Case {
    std::optional<std::string> app;
    std::optional<std::string> child;  // nothing: PATH left alone
  } cases[] = {
      {"/usr/bin:/bin:/usr/sbin:/sbin", kAllFour + ":/usr/bin:/bin:/usr/sbin:/sbin"},
      {"/opt/homebrew/bin:/usr/bin",
       "/Applications/Docker.app/Contents/Resources/bin:/usr/local/bin:/opt/podman/bin:/opt/homebrew/bin:/usr/bin"},
      {std::nullopt, kAllFour},
      {"", kAllFour},
      {"/opt/podman/bin:/usr/local/bin:/Applications/Docker.app/Contents/Resources/bin:/opt/homebrew/bin",
       std::nullopt},
      {"/usr/local/bin/:/usr/bin",
       "/Applications/Docker.app/Contents/Resources/bin:/usr/local/bin:/opt/homebrew/bin:/opt/podman/bin:"
       "/usr/local/bin/:/usr/bin"},
      {":/usr/bin::", kAllFour + "::/usr/bin::"},
      {":", kAllFour + "::"},
      {"/usr/bin:/opt/homebrew/bin:/opt/homebrew/bin",
       "/Applications/Docker.app/Contents/Resources/bin:/usr/local/bin:/opt/podman/bin:"
       "/usr/bin:/opt/homebrew/bin:/opt/homebrew/bin"},
      {std::string("/usr/bin:/caf\xff"), kAllFour},  // not valid text: counts as empty
  };
  for (const auto& tc : cases) {
    auto got = augmented_path(tc.app);
    EXPECT_EQ(got, tc.child) << (tc.app ? *tc.app : "(unset)");
  }
}

// apply_docker_path writes at most one env entry, PATH, and writes none when the inherited PATH
// already has every engine dir; the third block shows std_no_window_cmd sets only the program and
// PATH.
TEST(CliAugmentedPath, ApplyDockerPathSetsTheCommandsPathOnly) {
  {
    ScopedEnv path("PATH", "/usr/bin:/bin");
    platform::Command c;
    apply_docker_path(c);
    ASSERT_TRUE(c.env.count("PATH"));
    EXPECT_EQ(c.env["PATH"], kAllFour + ":/usr/bin:/bin");
    EXPECT_EQ(c.env.size(), 1u);
  }
  {
    ScopedEnv path("PATH", kAllFour);
    platform::Command c;
    apply_docker_path(c);
    EXPECT_FALSE(c.env.count("PATH"));  // inherited as it is
  }
  {
    // With PATH unset the child gets the four engine dirs alone.
    ScopedEnv path("PATH", std::nullopt);
    platform::Command c = std_no_window_cmd("ssh-keygen");
    EXPECT_EQ(c.program, "ssh-keygen");
    EXPECT_TRUE(c.args.empty());
    EXPECT_EQ(c.env["PATH"], kAllFour);
  }
}

// Only the first line of a zero-exit run counts, trimmed of spaces and the CR of a CRLF ending. A
// blank first line gives an empty string, unlike no output at all, which gives nothing; a non-zero
// exit gives nothing even when a path was printed. An invalid byte becomes the Unicode replacement
// character instead of failing the lookup.
TEST(CliWhich, ReadsTheFirstLineOfWhich) {
  struct Case {
    const char* name;
    base::Result<platform::Output> answer;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", FakeRunner::ok("/usr/local/bin/docker\n"), "/usr/local/bin/docker"},
      {"crlf and trailing space", FakeRunner::ok("/x/docker \r\n/y/docker\n"), "/x/docker"},
      {"no newline", FakeRunner::ok("  /x/docker"), "/x/docker"},
      {"blank first line", FakeRunner::ok("\n/x/docker\n"), ""},
      {"invalid utf-8 replaced", FakeRunner::ok("/x/d\xffocker\n"), "/x/d\xef\xbf\xbdocker"},
      {"exit 0, nothing printed", FakeRunner::ok(""), std::nullopt},
      {"exit 1", FakeRunner::exit_with(1, "/x/docker\n"), std::nullopt},
      {"start failure", base::err("No such file or directory"), std::nullopt},
  };
  ScopedEnv path("PATH", "/usr/bin");
  for (const auto& tc : cases) {
    FakeRunner fake;
    // An empty argument key matches every call, so each case's answer comes back whatever was
    // asked.
    fake.on_call({}, [&](const platform::Command&) { return tc.answer; });
    platform::ScopedRunner scope(fake);
    EXPECT_EQ(which("docker"), tc.want) << tc.name;
    // Exactly one call per lookup, with the bare name as the only argument, PATH augmented from
    // the pinned "/usr/bin", no input and the WHICH_LIMIT bound.
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "which");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"docker"});
    EXPECT_EQ(calls[0].env.at("PATH"), kAllFour + ":/usr/bin");
    EXPECT_FALSE(calls[0].stdin_data.has_value());
    EXPECT_EQ(calls[0].timeout, std::optional<std::chrono::milliseconds>(WHICH_LIMIT));  // a lookup cannot hang a command
  }
}

// Candidates are tried in order and the first that is a regular file, following symlinks, wins;
// directories and dangling links are skipped. A link to a file is returned as the link's own path,
// not its target. Only when no candidate qualifies does `which` run.
TEST(CliFindProgram, FirstRegularFileWinsThenWhich) {
  TempDir dir;
  fs::create_directories(dir / "adir");
  fs::create_symlink(dir / "nowhere", dir / "dangling");
  std::string real = dir.program("real", "#!/bin/sh\n").string();
  fs::create_symlink(real, dir / "link");
  std::string second = dir.program("second", "#!/bin/sh\n").string();

  // `which docker` prints a path; `which podman` exits 1, so a Podman lookup with no candidates
  // finds nothing.
  FakeRunner fake;
  fake.on({"docker"}, FakeRunner::ok("/from/which/docker\n"));
  fake.on({"podman"}, FakeRunner::exit_with(1));
  platform::ScopedRunner scope(fake);

  struct Case {
    const char* name;
    std::vector<std::string> candidates;
    std::optional<std::string> want;
  } cases[] = {
      {"directory and dangling link skipped", {(dir / "adir").string(), (dir / "dangling").string(), second},
       second},
      {"link to a file counts, as the link", {(dir / "missing").string(), (dir / "link").string(), second},
       (dir / "link").string()},
      {"nothing on disk: which", {(dir / "missing").string(), (dir / "adir").string()}, "/from/which/docker"},
  };
  for (const auto& tc : cases) {
    // Clears the recorded calls so the `which` count below is per case.
    fake.clear_calls();
    EXPECT_EQ(find_program_in(only_docker(tc.candidates), ContainerRuntime::Docker), tc.want) << tc.name;
    // `which` runs only when no candidate file exists.
    EXPECT_EQ(fake.count({"docker"}), tc.want == "/from/which/docker" ? 1u : 0u) << tc.name;
  }
  EXPECT_EQ(find_program_in(Places{}, ContainerRuntime::Podman), std::nullopt);
}

// Output that trims to nothing counts as not found, and runtime_cmd_in then falls back to the bare
// program name for the process start to resolve.
TEST(CliFindProgram, WhichPrintingNothingUsableFindsNothing) {
  for (const char* out : {"", "\n", "  \r\n"}) {
    FakeRunner fake;
    fake.set_default(FakeRunner::ok(out));
    platform::ScopedRunner scope(fake);
    EXPECT_EQ(find_program_in(Places{}, ContainerRuntime::Docker), std::nullopt) << '"' << out << '"';
    platform::Command c = runtime_cmd_in(Places{}, ContainerRuntime::Docker);
    EXPECT_EQ(c.program, "docker");  // the bare name, looked up when run
  }
}

// runtime_cmd_in keeps no cache and searches on each call: before the file exists `which` fails
// and the bare name is used, once written the candidate path is, once removed the bare name
// returns.
TEST(CliRuntimeCmd, LooksTheProgramUpAfreshEachTime) {
  TempDir dir;
  ScopedEnv path("PATH", "/usr/bin");
  FakeRunner fake;
  fake.set_default(FakeRunner::exit_with(1));
  platform::ScopedRunner scope(fake);
  Places places;
  places.podman_candidates = {(dir / "podman").string()};

  platform::Command before = runtime_cmd_in(places, ContainerRuntime::Podman);
  EXPECT_EQ(before.program, "podman");
  EXPECT_TRUE(before.args.empty());
  EXPECT_EQ(before.env.at("PATH"), kAllFour + ":/usr/bin");

  std::string installed = dir.program("podman", "#!/bin/sh\n").string();
  platform::Command after = runtime_cmd_in(places, ContainerRuntime::Podman);
  EXPECT_EQ(after.program, installed);
  // The second command found the file, so `which` ran only for the first.
  EXPECT_EQ(fake.count({"podman"}), 1u);  // `which` only for the first command

  fs::remove(installed);
  EXPECT_EQ(runtime_cmd_in(places, ContainerRuntime::Podman).program, "podman");
}

// With no home only the /Applications bundles are listed; with a home two more Docker bundles are
// appended, the last under home/Applications. A bundle counts when any entry exists at its path,
// an empty file included, but a dangling symlink does not. An engine counts as installed when one
// of its desktop bundles is present or its program is found.
TEST(CliBundles, DesktopBundlesAndInstalledEngines) {
  TempDir home;
  Places with_home = places_for_home(home / "");
  Places no_home = places_for_home(std::nullopt);
  EXPECT_EQ(no_home.docker_desktop_bundles,
            (std::vector<std::string>{"/Applications/Docker.app", "/Applications/Docker Desktop.app"}));
  EXPECT_EQ(no_home.podman_desktop_bundles, std::vector<std::string>{"/Applications/Podman Desktop.app"});
  ASSERT_EQ(with_home.docker_desktop_bundles.size(), 4u);
  EXPECT_EQ(fs::path(with_home.docker_desktop_bundles[3]), home / "Applications/Docker Desktop.app");
  EXPECT_EQ(with_home.docker_candidates, DOCKER_CANDIDATES);
  EXPECT_EQ(with_home.podman_candidates, PODMAN_CANDIDATES);

  FakeRunner fake;
  // Every `which` fails, so only entries on disk decide.
  fake.set_default(FakeRunner::exit_with(1));  // `which` finds nothing
  platform::ScopedRunner scope(fake);
  Places places;
  places.docker_desktop_bundles = {(home / "Applications/Docker.app").string(),
                                   (home / "Applications/Docker Desktop.app").string()};
  places.podman_desktop_bundles = {(home / "Applications/Podman Desktop.app").string()};

  EXPECT_FALSE(docker_desktop_present_in(places));
  EXPECT_FALSE(runtime_installed_in(places, ContainerRuntime::Podman));
  EXPECT_FALSE(runtime_installed_in(places, ContainerRuntime::Docker));

  fs::create_directories(home / "Applications");
  fs::create_symlink(home / "gone", home / "Applications/Docker.app");  // dangling: not there
  EXPECT_FALSE(docker_desktop_present_in(places));
  home.write("Applications/Docker Desktop.app", "");  // any kind of entry counts
  EXPECT_TRUE(docker_desktop_present_in(places));
  EXPECT_TRUE(runtime_installed_in(places, ContainerRuntime::Docker));
  EXPECT_FALSE(runtime_installed_in(places, ContainerRuntime::Podman));

  fs::create_directories(home / "Applications/Podman Desktop.app");
  EXPECT_TRUE(runtime_installed_in(places, ContainerRuntime::Podman));

  Places program_only;
  program_only.podman_candidates = {home.program("podman", "#!/bin/sh\n").string()};
  EXPECT_TRUE(runtime_installed_in(program_only, ContainerRuntime::Podman));
}

// The shim check over a real program file; `--version` really runs.
class CliShim : public ::testing::Test {
 protected:
  // Runs the shim check with the given path as the sole Docker candidate.
  bool shim_at(const std::string& docker_path) {
    return docker_cli_is_podman_shim_in(only_docker({docker_path}));
  }
  // Appends a comment line of x's so the script is exactly `size` bytes, assuming it is shorter
  // than size - 1. E.g. a 10-byte script padded to 14: "#" makes 11, two x's make 13, the newline
  // makes 14.
  static std::string padded(std::string script, size_t size) {
    script += "#";
    while (script.size() < size - 1) script += "x";
    script += "\n";
    return script;
  }
  TempDir dir;
};

// Each file isolates one step. The 5000-byte scripts are too big for the content step, so only
// their `--version` output decides: "Podman" on standard output makes a shim, the word on standard
// error does not. The `quiet` link targets print nothing, so only the target's name decides. The
// `runs_podman` scripts fail to start podman and print nothing, so their content decides: read at
// 4096 bytes, not at 4097. Empty and invalid-UTF-8 content count as no shim.
TEST_F(CliShim, DecidesByVersionLinkOrContent) {
  std::string quiet = "#!/bin/sh\nexit 0\n";
  std::string runs_podman = "#!/bin/sh\nexec /nonexistent/bin/podman \"$@\"\n";
  std::string plain = dir.program("opt/podman/bin/podman", quiet).string();
  fs::create_symlink(plain, dir / "link-to-podman");
  std::string other = dir.program("real-docker", quiet).string();
  fs::create_symlink(other, dir / "link-to-docker");

  struct Case {
    const char* name;
    std::string path;
    bool shim;
  } cases[] = {
      {"version names Podman in capitals",
       dir.program("v-caps", padded("#!/bin/sh\necho 'Podman version 4.9.3'\n", 5000)).string(), true},
      {"version of real docker", dir.program("v-docker", padded("#!/bin/sh\necho 'Docker version 28.0.1'\n", 5000)).string(),
       false},
      {"version only on stderr does not count",
       dir.program("v-stderr", padded("#!/bin/sh\necho podman >&2\n", 5000)).string(), false},
      {"link target named podman, silent version", (dir / "link-to-podman").string(), true},
      {"link target named otherwise", (dir / "link-to-docker").string(), false},
      {"small script that runs podman", dir.program("c-small", runs_podman).string(), true},
      {"same script at 4096 bytes", dir.program("c-4096", padded(runs_podman, 4096)).string(), true},
      {"same script at 4097 bytes", dir.program("c-4097", padded(runs_podman, 4097)).string(), false},
      {"empty file", dir.program("c-empty", "").string(), false},
      {"content not valid utf-8", dir.program("c-bad", "#!/bin/sh\n# \xff podman\nexit 0\n").string(), false},
  };
  for (const auto& tc : cases) EXPECT_EQ(shim_at(tc.path), tc.shim) << tc.name;
  // Confirms padded hit the 4096/4097 boundary exactly.
  EXPECT_EQ(fs::file_size(dir / "c-4097"), 4097u);
  EXPECT_EQ(fs::file_size(dir / "c-4096"), 4096u);
}

// A missing program ends the check after the failed `which docker`; no version run follows, so the
// only recorded argument list is {"docker"}.
TEST_F(CliShim, NothingFoundIsNoShimAndRunsNothingElse) {
  FakeRunner fake;
  fake.set_default(FakeRunner::exit_with(1));
  platform::ScopedRunner scope(fake);
  EXPECT_FALSE(shim_at((dir / "missing").string()));
  EXPECT_EQ(fake.arg_lists(), (std::vector<std::vector<std::string>>{{"docker"}}));  // only `which`
}

// `--version` sleeps 30 s, so it is killed at the 3 s version limit; the small script's comment
// mentioning podman then makes the content step answer yes. The bounds show the kill came near the
// limit, not after the sleep.
TEST_F(CliShim, HangingVersionIsKilledAndContentStillDecides) {
  std::string hangs = dir.program("docker", "#!/bin/sh\n# wraps podman\nexec sleep 30\n").string();
  auto began = std::chrono::steady_clock::now();
  EXPECT_TRUE(shim_at(hangs));
  auto took = std::chrono::steady_clock::now() - began;
  EXPECT_GE(took, std::chrono::milliseconds(2900));  // not killed before 3 s
  EXPECT_LT(took, std::chrono::seconds(25));         // and not waited out
}

#ifdef FAKE_ENGINE_PATH
// The fake engine program standing in as `docker`: answers in order, counts
// "times" across runs and logs every argument list.
TEST_F(CliShim, FakeEngineAnswersVersionAndLogs) {
  // The fake engine, linked in as `docker`, answers the first `--version` from the once-only entry
  // (podman, a shim) and the second from the exact entry (Docker, no shim), so the two checks see
  // different answers; two logged lines mean one version run per check.
  fs::create_symlink(FAKE_ENGINE_PATH, dir / "docker");
  std::ofstream(dir / "scenario.json") << R"([
    {"args": ["--version"], "stdout": "podman version 4.3.1\n", "times": 1},
    {"args": ["--version"], "exact": true, "stdout": "Docker version 28.0.1\n"}
  ])";
  ScopedEnv scenario("FAKE_ENGINE_SCENARIO", (dir / "scenario.json").string());
  ScopedEnv log_env("FAKE_ENGINE_LOG", (dir / "log").string());
  bool first = shim_at((dir / "docker").string());
  bool second = shim_at((dir / "docker").string());
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  std::ifstream log(dir / "log");
  std::string line;
  int lines = 0;
  while (std::getline(log, line)) {
    EXPECT_EQ(line, R"(["--version"])");
    ++lines;
  }
  EXPECT_EQ(lines, 2);
}
#endif

// The version run starts the program path itself with the sole argument `--version`, PATH
// augmented and a 3 s limit; a run that hits the limit yields "".
TEST_F(CliShim, VersionRunGetsTheAugmentedPathAndATimeLimit) {
  FakeRunner fake;
  fake.set_default(FakeRunner::ok("podman version 5\n"));
  platform::ScopedRunner scope(fake);
  ScopedEnv path("PATH", "/usr/bin");
  EXPECT_EQ(version_output("/x/docker"), "podman version 5\n");
  auto calls = fake.calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].program, "/x/docker");
  EXPECT_EQ(calls[0].args, std::vector<std::string>{"--version"});
  EXPECT_EQ(calls[0].env.at("PATH"), kAllFour + ":/usr/bin");
  ASSERT_TRUE(calls[0].timeout.has_value());
  EXPECT_EQ(*calls[0].timeout, std::chrono::seconds(3));

  FakeRunner hung;
  hung.set_default(FakeRunner::timed_out_output());
  platform::ScopedRunner scope2(hung);
  EXPECT_EQ(version_output("/x/docker"), "");
}

// The name is the last component of the link's stored text, not resolved: relative and bare
// targets work, a trailing separator is ignored ("/opt/podman/bin/" gives "bin"), and ".." or the
// root give nothing. A regular file, not being a link, gives nothing.
TEST(CliLinkTarget, LastComponentOfTheTarget) {
  TempDir dir;
  struct Case {
    std::string target;
    std::optional<std::string> name;
  } cases[] = {
      {"/opt/podman/bin/podman", "podman"},
      {"../libexec/podman-remote", "podman-remote"},
      {"podman", "podman"},
      {"/opt/podman/bin/", "bin"},
      {"/opt/podman/..", std::nullopt},
      {"/", std::nullopt},
  };
  // Each target gets a fresh link l0, l1, …; the targets need not exist.
  int i = 0;
  for (const auto& tc : cases) {
    fs::path link = dir / ("l" + std::to_string(i++));
    fs::create_symlink(tc.target, link);
    EXPECT_EQ(link_target_name(link.string()), tc.name) << tc.target;
  }
  EXPECT_EQ(link_target_name(dir.program("plain", "x").string()), std::nullopt);
}

}  // namespace
}  // namespace docker::cli
