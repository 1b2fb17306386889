#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <benchmark/benchmark.h>

#include "base/test_home.h"
#include "docker/cli.h"
#include "platform/child_groups.h"
#include "platform/process.h"

namespace {

namespace fs = std::filesystem;

// runtime_cmd over a candidate table whose third row exists: no `which` run.
void BM_RuntimeCmdFromCandidates(benchmark::State& state) {
  base::testing::TempDir dir("tbbench-proc");
  dir.write("docker", "#!/bin/sh\n");
  docker::cli::Places places;
  places.docker_candidates = {(dir / "a").string(), (dir / "b").string(), (dir / "docker").string()};
  for (auto _ : state) benchmark::DoNotOptimize(docker::cli::runtime_cmd_in(places, docker::ContainerRuntime::Docker));
}
BENCHMARK(BM_RuntimeCmdFromCandidates);

// One run of /bin/true through the real runner, output captured.
void BM_RunTrue(benchmark::State& state) {
  auto runner = platform::make_posix_runner();
  platform::Command cmd;
  cmd.program = "/bin/true";
  for (auto _ : state) benchmark::DoNotOptimize(runner->run(cmd));
}
BENCHMARK(BM_RunTrue);

// The same while the application records its children (as it does from
// start-up on): the child's record written before its exec, removed at reaping.
void BM_RunTrueRecorded(benchmark::State& state) {
  base::testing::TempDir dir("tbbench-proc");
  if (!platform::child_groups::record_in(dir.path()).ok()) {
    state.SkipWithError("cannot record in a temporary folder");
    return;
  }
  auto runner = platform::make_posix_runner();
  platform::Command cmd;
  cmd.program = "/bin/true";
  for (auto _ : state) benchmark::DoNotOptimize(runner->run(cmd));
  platform::child_groups::stop_recording();
}
BENCHMARK(BM_RunTrueRecorded);

// Pushing 1 MiB through cat: stdin written while stdout drains.
void BM_CatOneMiB(benchmark::State& state) {
  auto runner = platform::make_posix_runner();
  platform::Command cmd;
  cmd.program = "cat";
  cmd.stdin_data = std::string(1 << 20, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(runner->run(cmd));
  state.SetBytesProcessed(state.iterations() * (1 << 20));
}
BENCHMARK(BM_CatOneMiB);

}  // namespace
