// Whether the selected engine answers and which version it runs, the engine
// check of the changing commands, and starting the engine. Nothing cached;
// every call probes anew. Blocking calls: run them off the GTK main thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/result.h"
#include "docker/cli.h"
#include "docker/selection.h"

namespace docker::probe {

struct EngineStatus {
  std::string version;
  bool running = false;
};

const char* display_word(ContainerRuntime rt);  // "Docker" / "Podman"
const char* json_word(ContainerRuntime rt);     // "docker" / "podman"

inline constexpr auto PROBE_CALL_LIMIT = std::chrono::milliseconds(4000);
inline constexpr int PROBE_ATTEMPTS = 3;
inline constexpr auto PROBE_PAUSE = std::chrono::milliseconds(300);

// The engine command of a probe: PATH augmented, a few inherited variables
// restated; its child is killed when the probe stops waiting for it.
platform::Command engine_probe_cmd(ContainerRuntime rt);
// Up to three attempts of one version query (and, for Podman, the machine
// queries), 300 ms apart. Never fails.
EngineStatus probe_engine_status(ContainerRuntime rt);
bool podman_machine_state_is_running(const std::string& text);

// The calls below probe the engine the calling thread drives
// (selection::query_runtime); each has a twin for a given one.
bool daemon_running();
bool daemon_running_for(ContainerRuntime rt);
// "Docker 20.10.24", the bare display word for an empty version, nothing when down.
std::optional<std::string> detect_version();
std::optional<std::string> detect_version_for(ContainerRuntime rt);
// Success, or the engine-specific not-running message.
base::Status ensure_daemon_running();
base::Status ensure_daemon_running_for(ContainerRuntime rt);
// Docker: `open -a` the Desktop bundle (blocking); Podman: `machine start`.
base::Status start_desktop();
base::Status start_desktop_for(ContainerRuntime rt);

// Whether the engine counts as installed, from the facts measured at selection.
bool engine_installed(ContainerRuntime rt, const selection::SelectionEnv& env);

// The work of the `start_docker_desktop` command: refuses without an engine,
// starts it, then probes up to `tries` times with `pause` between tries and
// answers the first version text.
base::Result<std::string> start_and_wait(ContainerRuntime rt, const selection::SelectionEnv& env, int tries,
                                         std::chrono::milliseconds pause);

inline constexpr const char* DOCKER_NOT_RUNNING = "Docker chưa chạy. Vui lòng mở Docker Desktop và thử lại.";
inline constexpr const char* PODMAN_NOT_RUNNING =
    "Podman chưa chạy. Vui lòng khởi động Podman (chạy \"podman machine start\") rồi thử lại.";
inline constexpr const char* NO_ENGINE_INSTALLED =
    "Chưa thấy Docker hoặc Podman trên máy này. Vui lòng cài một trong hai trước.";
inline constexpr const char* ENGINE_START_TIMED_OUT = "Engine chưa khởi động xong sau 60 giây. Vui lòng kiểm tra lại.";

}  // namespace docker::probe
