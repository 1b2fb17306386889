/*
 * Checks the engine selection at three levels: the pure rule over every combination of its four
 * facts, the measuring of those facts through a fake runner or a temporary file tree, and the
 * once-per-process caching shared by all threads. The measuring tests pass their own places and
 * runner, so they never read or fill the cached values.
 */
#include "docker/selection.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/fake_runner.h"

namespace docker::selection {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using platform::FakeRunner;

// The sixteen rows cover each combination of the four booleans; e.g. {false, true, true, true} is
// a docker program that is a shim while Podman is installed, so choose_runtime takes its second
// branch and returns Podman.
TEST(SelectionChooseRuntime, DockerDesktopWinsThenPodmanWhenDockerIsMissingOrAShim) {
  constexpr auto D = ContainerRuntime::Docker;
  constexpr auto P = ContainerRuntime::Podman;
  struct Case {
    bool desktop, cli, shim, podman;
    ContainerRuntime want;
  } cases[] = {
      // Docker Desktop present: always Docker.
      {true, false, false, false, D}, {true, false, false, true, D}, {true, false, true, false, D},
      {true, false, true, true, D},   {true, true, false, false, D}, {true, true, false, true, D},
      {true, true, true, false, D},   {true, true, true, true, D},
      // No Desktop.
      {false, false, false, false, D},  // neither engine
      {false, false, false, true, P},   // no docker program, Podman installed
      {false, false, true, false, D},
      {false, false, true, true, P},
      {false, true, false, false, D},
      {false, true, false, true, D},    // a real docker program beats Podman
      {false, true, true, false, D},    // a shim but no Podman
      {false, true, true, true, P},
  };
  for (const auto& tc : cases) {
    // The braces fill SelectionEnv's fields in declaration order: desktop, cli, shim, podman.
    SelectionEnv env{tc.desktop, tc.cli, tc.shim, tc.podman};
    EXPECT_EQ(choose_runtime(env), tc.want)
        << tc.desktop << tc.cli << tc.shim << tc.podman;
  }
}

TEST(SelectionMeasure, MeasuresAllFourFactsInOrder) {
  // Nothing on disk: every fact comes from `which`, which finds only podman.
  FakeRunner fake;
  // Only an exact {"podman"} lookup succeeds; every other call exits with 1, so each docker probe
  // reports absent.
  fake.on_exact({"podman"}, FakeRunner::ok("/opt/podman/bin/podman\n"));
  fake.set_default(FakeRunner::exit_with(1));
  platform::ScopedRunner scope(fake);
  SelectionEnv env = measure_selection_env(cli::Places{});
  EXPECT_FALSE(env.docker_desktop);
  EXPECT_FALSE(env.docker_cli_present);
  EXPECT_FALSE(env.docker_is_podman_shim);
  EXPECT_TRUE(env.podman_installed);
  EXPECT_EQ(choose_runtime(env), ContainerRuntime::Podman);
  // The docker lookup runs again for the shim check, then podman's.
  EXPECT_EQ(fake.arg_lists(), (std::vector<std::vector<std::string>>{{"docker"}, {"docker"}, {"podman"}}));
}

TEST(SelectionMeasure, DesktopShimAndPodmanStillGiveDocker) {
  TempDir dir;
  fs::create_directories(dir / "opt/podman/bin");
  std::ofstream(dir / "opt/podman/bin/podman") << "#!/bin/sh\nexit 0\n";
  fs::permissions(dir / "opt/podman/bin/podman", fs::perms::owner_all);
  // The docker candidate is a symlink to the podman script, which the shim check must report as a
  // shim.
  fs::create_symlink(dir / "opt/podman/bin/podman", dir / "docker");
  fs::create_directories(dir / "Docker.app");

  cli::Places places;
  places.docker_candidates = {(dir / "docker").string()};
  places.podman_candidates = {(dir / "opt/podman/bin/podman").string()};
  places.docker_desktop_bundles = {(dir / "Docker.app").string()};
  SelectionEnv env = measure_selection_env(places);
  EXPECT_TRUE(env.docker_desktop);
  EXPECT_TRUE(env.docker_cli_present);
  EXPECT_TRUE(env.docker_is_podman_shim);
  EXPECT_TRUE(env.podman_installed);
  EXPECT_EQ(choose_runtime(env), ContainerRuntime::Docker);

  // With no desktop bundle, the same shim and Podman facts select Podman, so the desktop fact
  // alone decided the earlier Docker result.
  places.docker_desktop_bundles.clear();
  EXPECT_EQ(choose_runtime(measure_selection_env(places)), ContainerRuntime::Podman);
}

TEST(SelectionOnce, ComputedOnceAndSharedByEveryThread) {
  // Measured with the real runner (the first call may come from any test).
  std::vector<const SelectionEnv*> seen(8, nullptr);
  std::vector<ContainerRuntime> rts(8);
  std::vector<std::thread> threads;
  // Eight threads may be the first callers at once; each must get the same object address and the
  // same runtime.
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&, i] {
      seen[i] = &selection_env();
      rts[i] = active_runtime();
    });
  for (auto& t : threads) t.join();
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_EQ(rts[i], rts[0]);
  }
  EXPECT_EQ(rts[0], choose_runtime(*seen[0]));

  // Later calls measure nothing again, whatever the machine now says.
  FakeRunner fake;
  // From here on, any lookup would get a Podman answer; an empty call list shows that the cached
  // facts and runtime were reused, not measured again.
  fake.set_default(FakeRunner::ok("podman version 9\n"));
  platform::ScopedRunner scope(fake);
  SelectionEnv before = *seen[0];
  const SelectionEnv& again = selection_env();
  EXPECT_EQ(&again, seen[0]);
  EXPECT_EQ(again.docker_is_podman_shim, before.docker_is_podman_shim);
  EXPECT_EQ(active_runtime(), rts[0]);
  EXPECT_TRUE(fake.calls().empty());
}

}  // namespace
}  // namespace docker::selection
