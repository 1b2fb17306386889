#include "docker/selection.h"

namespace docker::selection {
namespace {

thread_local std::optional<ContainerRuntime> pinned_runtime;

}  // namespace

ContainerRuntime choose_runtime(const SelectionEnv& env) {
  if (env.docker_desktop) return ContainerRuntime::Docker;
  if ((env.docker_is_podman_shim || !env.docker_cli_present) && env.podman_installed) return ContainerRuntime::Podman;
  return ContainerRuntime::Docker;
}

SelectionEnv measure_selection_env(const cli::Places& places) {
  SelectionEnv env;
  // Each fact is measured whatever the earlier ones gave.
  env.docker_desktop = cli::docker_desktop_present_in(places);
  env.docker_cli_present = cli::find_program_in(places, ContainerRuntime::Docker).has_value();
  env.docker_is_podman_shim = cli::docker_cli_is_podman_shim_in(places);
  env.podman_installed = cli::runtime_installed_in(places, ContainerRuntime::Podman);
  return env;
}

// Function-local statics: initialised once, thread-safe, and a caller that
// arrives during the first computation waits for it.
const SelectionEnv& selection_env() {
  static const SelectionEnv env = measure_selection_env(cli::default_places());
  return env;
}

ContainerRuntime active_runtime() {
  static const ContainerRuntime rt = choose_runtime(selection_env());
  return rt;
}

ContainerRuntime query_runtime() {
  if (pinned_runtime) return *pinned_runtime;
  return active_runtime();
}

ScopedQueryRuntime::ScopedQueryRuntime(ContainerRuntime rt) : previous_(pinned_runtime) { pinned_runtime = rt; }
ScopedQueryRuntime::~ScopedQueryRuntime() { pinned_runtime = previous_; }

}  // namespace docker::selection
