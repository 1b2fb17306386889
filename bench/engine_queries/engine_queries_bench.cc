// container::get_all_info with 1, 5 and 20 labelled containers, against the
// two engine calls it makes (the probe's version query and the listing) run
// directly: once through the same process runner, once as plain execs of
// `docker`. The containers (created, never started) are made before the runs
// and removed after them.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "docker/container.h"
#include "docker/probe.h"
#include "platform/process.h"

extern char** environ;

namespace {

using docker::ContainerRuntime;
namespace container = docker::container;

std::vector<std::string> made;

bool docker_cli(std::vector<std::string> args) {
  platform::Command cmd;
  cmd.program = "docker";
  cmd.args = std::move(args);
  auto r = platform::runner().run(cmd);
  return r.ok() && r->success();
}

// Exactly `n` containers of this run exist.
void ensure_boxes(size_t n) {
  while (made.size() < n) {
    std::string name = "tbbench-" + std::to_string(::getpid()) + "-" + std::to_string(made.size());
    if (!docker_cli({"create", "--name", name, "--label", container::SANDBOX_LABEL, "-p", "127.0.0.1::22",
                     "ubuntu:24.04", "sleep", "infinity"}))
      break;
    made.push_back(name);
  }
  while (made.size() > n) {
    docker_cli({"rm", "-f", made.back()});
    made.pop_back();
  }
}

// fork/exec of the docker program with its output read to the end.
std::string plain_exec(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  std::string prog = "docker";
  argv.push_back(prog.data());
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe(fds) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  pid_t pid;
  int rc = posix_spawnp(&pid, "docker", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  if (rc == 0) ::waitpid(pid, nullptr, 0);
  return out;
}

void BM_GetAllInfo(benchmark::State& state) {
  ensure_boxes(static_cast<size_t>(state.range(0)));
  container::ScopedQueryRuntime pin(ContainerRuntime::Docker);
  for (auto _ : state) {
    auto all = container::get_all_info();
    if (!all.ok() || all->size() < made.size()) state.SkipWithError("listing incomplete");
    benchmark::DoNotOptimize(all);
  }
}

void BM_SameCallsThroughRunner(benchmark::State& state) {
  ensure_boxes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    platform::Command version = docker::probe::engine_probe_cmd(ContainerRuntime::Docker);
    version.args = {"version", "--format", "{{.Server.Version}}"};
    auto v = platform::runner().run(version);
    platform::Command ps = docker::cli::runtime_cmd(ContainerRuntime::Docker);
    ps.args = container::ps_args();
    auto p = platform::runner().run(ps);
    if (!v.ok() || !p.ok()) state.SkipWithError("engine call failed");
    benchmark::DoNotOptimize(p);
  }
}

void BM_SameCallsAsPlainExecs(benchmark::State& state) {
  ensure_boxes(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto v = plain_exec({"version", "--format", "{{.Server.Version}}"});
    auto p = plain_exec(container::ps_args());
    if (v.empty()) state.SkipWithError("engine does not answer");
    benchmark::DoNotOptimize(p);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Interleaved by container count, so that the three forms of one count run
  // close together in time and against the same listing.
  for (int n : {1, 5, 20}) {
    for (auto* b : {benchmark::RegisterBenchmark("get_all_info", BM_GetAllInfo),
                    benchmark::RegisterBenchmark("same_calls_through_runner", BM_SameCallsThroughRunner),
                    benchmark::RegisterBenchmark("same_calls_as_plain_execs", BM_SameCallsAsPlainExecs)})
      b->Arg(n)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3)->ReportAggregatesOnly(true);
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!docker::probe::daemon_running_for(ContainerRuntime::Docker)) {
    std::fprintf(stderr, "engine_queries_bench: no Docker engine answers\n");
    return 0;
  }
  benchmark::RunSpecifiedBenchmarks();
  ensure_boxes(0);
  benchmark::Shutdown();
  return 0;
}
