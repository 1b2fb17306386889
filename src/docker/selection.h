// The engine chosen once per process (Docker or Podman) and the four facts it
// was chosen from. Computed on first use, safe from any thread; a caller that
// arrives during the first computation waits for it.
#pragma once

#include "docker/cli.h"

namespace docker::selection {

struct SelectionEnv {
  bool docker_desktop = false;
  bool docker_cli_present = false;
  bool docker_is_podman_shim = false;
  bool podman_installed = false;
};

// The engine for a set of facts (pure).
ContainerRuntime choose_runtime(const SelectionEnv& env);

// The four facts measured now, in order, over the given places (uncached).
SelectionEnv measure_selection_env(const cli::Places& places);

// Measured once per process over cli::default_places(); later calls return
// the same value.
const SelectionEnv& selection_env();
ContainerRuntime active_runtime();

}  // namespace docker::selection
