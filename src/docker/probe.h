// Whether the selected engine answers and which version it runs, the engine
// check of the changing commands, and starting the engine. Nothing cached;
// every call probes anew. Blocking calls: run them off the GTK main thread.
#pragma once

#include <optional>
#include <string>

#include "base/result.h"
#include "docker/cli.h"

namespace docker::probe {

struct EngineStatus {
  std::string version;
  bool running = false;
};

const char* display_word(ContainerRuntime rt);  // "Docker" / "Podman"
const char* json_word(ContainerRuntime rt);     // "docker" / "podman"

platform::Command engine_probe_cmd(ContainerRuntime rt);
EngineStatus probe_engine_status(ContainerRuntime rt);
bool podman_machine_state_is_running(const std::string& text);
bool daemon_running();
std::optional<std::string> detect_version();
// Success, or the engine-specific not-running message.
base::Status ensure_daemon_running();
base::Status start_desktop();

}  // namespace docker::probe
