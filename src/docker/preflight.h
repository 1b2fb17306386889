// The machine check behind the `preflight` command: which engine is active,
// whether it answers and is installed, whether ssh-keygen is on the PATH, and
// the user's engine-check setting. Blocking (probes the engine); any thread.
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "docker/cli.h"
#include "docker/selection.h"

namespace detect {

struct PreflightReport {
  std::optional<std::string> docker;  // "Docker 20.10.24", or nothing when the engine is silent
  bool docker_installed = false;
  std::string runtime;  // "docker" or "podman"
  bool ssh_keygen = false;
  bool runtime_skipped = false;
  bool operator==(const PreflightReport&) const = default;
};

// Compact JSON with the keys in the order docker, docker_installed, runtime,
// ssh_keygen, runtime_skipped.
std::string to_compact(const PreflightReport& r);
nlohmann::ordered_json to_json(const PreflightReport& r);

// Loads the state file first: a state error is returned and nothing is probed.
base::Result<PreflightReport> preflight(const base::AppHandle& app);
// The same check for a given engine and selection facts.
base::Result<PreflightReport> preflight_for(const base::AppHandle& app, docker::ContainerRuntime rt,
                                            const docker::selection::SelectionEnv& env);

}  // namespace detect
