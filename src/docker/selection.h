// The engine chosen once per process (Docker or Podman) and the four facts it
// was chosen from, and the engine the calling thread drives (a test may pin
// another). Computed on first use, safe from any thread; a caller that
// arrives during the first computation waits for it.
#pragma once

#include <optional>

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

// The engine that the engine commands and probes of the calling thread
// drive: the active runtime, unless a ScopedQueryRuntime on this thread
// pinned another (tests).
ContainerRuntime query_runtime();
class ScopedQueryRuntime {
 public:
  explicit ScopedQueryRuntime(ContainerRuntime rt);
  ~ScopedQueryRuntime();
  ScopedQueryRuntime(const ScopedQueryRuntime&) = delete;
  ScopedQueryRuntime& operator=(const ScopedQueryRuntime&) = delete;

 private:
  std::optional<ContainerRuntime> previous_;
};

}  // namespace docker::selection
