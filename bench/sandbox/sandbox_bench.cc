// Measures the sandbox list and the installation against the floor of the
// engine calls they make, run directly in the same process and round:
//   list_vms: one probe, one ps, one inspect per listed container (goal: within 5 %);
//   install_vm with a current image: its engine steps plus the time sshd takes
//   to answer, polled every 10 ms (goal: no more than one 1 s polling interval on top).
// Uses the engine of DOCKER_HOST; its containers are named tbbench-<pid>-*.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/text.h"
#include "docker/actions.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/install.h"
#include "docker/install_test_env.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/recreate.h"
#include "state/state.h"

namespace {

namespace fs = std::filesystem;
namespace container = docker::container;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

platform::Output engine(std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
  platform::Command cmd = docker::cli::engine_cmd(std::move(args));
  cmd.stdin_data = std::move(input);
  auto r = platform::runner().run(cmd);
  if (!r.ok()) {
    std::fprintf(stderr, "engine: %s\n", r.error().c_str());
    std::exit(2);
  }
  return *r;
}

// The floor of one list_vms call: the same engine calls, made directly.
double list_floor_ms() {
  auto t0 = Clock::now();
  (void)docker::probe::daemon_running();
  auto ps = engine(container::ps_args());
  const std::string listing = text::decode_lossy(ps.out);
  for (std::string_view line : text::lines(listing)) {
    std::string name = text::trimmed(line.substr(0, line.find('|')));
    if (!name.empty()) engine({"inspect", name});
  }
  return ms_since(t0);
}

void bench_list(const base::AppHandle& app, const std::string& prefix) {
  std::vector<std::string> made;
  for (int target : {1, 5, 20}) {
    while (static_cast<int>(made.size()) < target) {
      std::string n = prefix + "-list-" + std::to_string(made.size());
      auto o = engine({"create", "--name", n, "--label", container::SANDBOX_LABEL, "ubuntu:24.04", "true"});
      if (!o.success()) {
        std::fprintf(stderr, "create %s: %s\n", n.c_str(), o.err.c_str());
        std::exit(2);
      }
      made.push_back(n);
    }
    std::vector<double> listed, floor;
    size_t count = 0;
    for (int round = 0; round < 7; ++round) {
      auto t0 = Clock::now();
      auto vms = container::list_vms(app);
      listed.push_back(ms_since(t0));
      if (vms.ok()) count = vms->size();
      floor.push_back(list_floor_ms());
    }
    double l = median(listed), f = median(floor);
    std::printf("list_vms  %2d ours (%zu listed): %7.1f ms, floor %7.1f ms, overhead %+5.1f %% (goal <= 5 %%)\n",
                target, count, l, f, 100.0 * (l - f) / f);
  }
  for (const auto& n : made) engine({"rm", "-f", n});
}

void remove_sandbox(const std::string& n) {
  engine({"rm", "-f", n});
  engine({"volume", "rm", "-f", container::home_volume_name(n)});
  engine({"volume", "rm", "-f", container::sshkeys_volume_name(n)});
}

// The installation's engine steps made directly, then sshd's readiness polled finely.
double install_floor_ms(const std::string& n, const std::string& pub_text) {
  auto t0 = Clock::now();
  (void)docker::probe::daemon_running();
  (void)container::image_template_hash();
  engine({"inspect", "--type=container", n});
  auto port = container::pick_port_for(n);
  engine(container::create_args(n, container::SANDBOX_IMAGE, {}, *port));
  engine({"start", n});
  engine({"exec", "-i", n, "bash", "-c", std::string(container::INJECT_KEY_SCRIPT)}, pub_text);
  engine({"port", n, "22/tcp"});
  auto ready = container::wait_for_ssh(*port, {3000, std::chrono::milliseconds(2000), std::chrono::milliseconds(10)});
  double t = ms_since(t0);
  if (!ready.ok()) std::fprintf(stderr, "floor: %s\n", ready.error().c_str());
  return t;
}

void bench_install(const base::AppHandle& app, const std::string& prefix, const fs::path& home) {
  if (auto s = container::ensure_image(app); !s.ok()) {
    std::fprintf(stderr, "image: %s\n", s.error().c_str());
    std::exit(2);
  }
  // An existing key pair, as for every sandbox after the first.
  std::string key = (home / "tarnow_belfry").string();
  platform::Command keygen = docker::cli::std_no_window_cmd("ssh-keygen");
  keygen.args = {"-q", "-t", "ed25519", "-f", key, "-N", "", "-C", "tarnow_belfry"};
  (void)platform::runner().run(keygen);
  std::string pub_text = container::testing::read_file(key + ".pub");

  std::vector<double> installs, floors;
  for (int round = 0; round < 3; ++round) {
    std::string a = prefix + "-inst-" + std::to_string(round), b = prefix + "-floor-" + std::to_string(round);
    auto t0 = Clock::now();
    auto r = container::install_vm(app, {a, "tarnow_belfry"});
    installs.push_back(ms_since(t0));
    if (!r.ok()) std::fprintf(stderr, "install: %s\n", r.error().c_str());
    floors.push_back(install_floor_ms(b, pub_text));
    (void)container::remove_vm(app, a);
    remove_sandbox(b);
  }
  double i = median(installs), f = median(floors);
  std::printf("install_vm (current image): %7.1f ms, floor %7.1f ms, on top %+7.1f ms (goal <= 1000 ms)\n", i, f,
              i - f);
}

}  // namespace

int main() {
  if (!docker::probe::daemon_running()) {
    std::fprintf(stderr, "no container engine answers\n");
    return 1;
  }
  container::testing::TempHome env;
  for (const char* f : {"Dockerfile", "entrypoint.sh"})
    fs::copy_file(fs::path(SHIPPED_RESOURCE_DIR) / f, env.resources() / f);
  base::AppHandle app = env.app();
  std::string prefix = "tbbench-" + std::to_string(::getpid());
  bench_list(app, prefix);
  bench_install(app, prefix, env.home());
  return 0;
}
