// One reconcile pass over 1, 5 and 20 running sandboxes whose MCP
// configuration is already verified, against the floor of the engine calls
// such a pass makes (the engine probe and the listing), run directly in the
// same process through the same runner. Goal: the pass within 5 % of the floor.
// Needs a running engine and the local base image; prints "skipped" otherwise.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/probe.h"
#include "platform/process.h"
#include "state/state.h"
#include "sync/sync.h"
#include "sync/sync_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;

// The real runner; the listing of labelled containers keeps only `allowed`
// (the bench's own sandboxes on a shared engine).
class BenchRunner : public platform::ProcessRunner {
 public:
  std::set<std::string> allowed;
  std::unique_ptr<platform::ProcessRunner> real = platform::make_posix_runner();

  base::Result<platform::Output> run(const platform::Command& cmd) override {
    auto r = real->run(cmd);
    if (!r.ok() || cmd.args.empty() || cmd.args[0] != "ps") return r;
    platform::Output o = *r;
    std::string kept;
    for (std::string_view line : text::lines(o.out)) {
      std::string name = text::trimmed(line.substr(0, line.find('|')));
      if (allowed.count(name)) kept += std::string(line) + "\n";
    }
    o.out = kept;
    return o;
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real->spawn_detached(cmd); }
};

double median_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool engine_ok(platform::ProcessRunner& r, std::vector<std::string> args) {
  platform::Command cmd = docker::cli::engine_cmd(std::move(args));
  auto out = r.run(cmd);
  return out.ok() && out->success();
}

}  // namespace

int main() {
  synctest::TempHome home;
  BenchRunner runner;
  platform::ScopedRunner scope(runner);
  if (!docker::probe::daemon_running() || !engine_ok(*runner.real, {"image", "inspect", "ubuntu:24.04"})) {
    std::puts("reconcile bench skipped: no engine or no ubuntu:24.04 image");
    return 0;
  }
  const std::string prefix = "tbbench-reconcile-" + std::to_string(::getpid()) + "-";
  std::vector<std::string> names;
  state::AppState st;
  st.service_api_key = "sk-bench";
  for (int i = 0; i < 20; ++i) {
    std::string name = prefix + std::to_string(i);
    if (!engine_ok(*runner.real, {"run", "-d", "--name", name, "--label", docker::container::SANDBOX_LABEL, "-p",
                                  "127.0.0.1::22", "ubuntu:24.04", "sleep", "infinity"})) {
      std::fprintf(stderr, "could not start %s\n", name.c_str());
      break;
    }
    names.push_back(name);
    st.vms.push_back({name, (home.home() / "key").string(), name, "127.0.0.1", {}});
    tarnow::sync::mcp_seen::insert(name);
  }
  base::AppHandle app = base::headless_app_handle();
  int status = 0;
  if (names.size() == 20 && state::save(app, st).ok()) {
    std::printf("%-10s %12s %12s %8s\n", "sandboxes", "pass ms", "floor ms", "ratio");
    for (size_t n : {1u, 5u, 20u}) {
      runner.allowed = std::set<std::string>(names.begin(), names.begin() + n);
      std::vector<double> pass, floor;
      for (int rep = 0; rep < 17; ++rep) {
        auto t0 = Clock::now();
        auto r = tarnow::sync::reconcile(app);
        auto t1 = Clock::now();
        if (!r.ok() || r->updated != 0) {
          std::fprintf(stderr, "pass failed or changed something: %s\n", r.ok() ? "changes" : r.error().c_str());
          status = 1;
          break;
        }
        // The floor: the probe and the listing that get_all_info runs.
        platform::Command probe = docker::probe::engine_probe_cmd(docker::container::query_runtime());
        probe.args = {"version", "--format", "{{.Server.Version}}"};
        platform::Command list = docker::cli::engine_cmd(docker::container::ps_args());
        auto t2 = Clock::now();
        (void)runner.run(probe);
        (void)runner.run(list);
        auto t3 = Clock::now();
        if (rep < 2) continue;  // warm-up
        pass.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
        floor.push_back(std::chrono::duration<double, std::milli>(t3 - t2).count());
      }
      if (status) break;
      double p = median_ms(pass), f = median_ms(floor);
      std::printf("%-10zu %12.2f %12.2f %8.3f%s\n", n, p, f, p / f, p / f <= 1.05 ? "" : "  (over the 5 % goal)");
    }
  } else {
    status = 1;
  }
  for (const auto& name : names) (void)engine_ok(*runner.real, {"rm", "-f", name});
  return status;
}
