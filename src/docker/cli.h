// The engine's command-line program: where it is, the PATH its children get,
// and the builders of every engine command. Stateless; any thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace docker {

enum class ContainerRuntime { Docker = 0, Podman = 1 };

namespace cli {

inline const std::vector<std::string> DOCKER_CANDIDATES = {
    "/usr/local/bin/docker", "/opt/homebrew/bin/docker", "/usr/bin/docker",
    "C:\\Program Files\\Docker\\Docker\\resources\\bin\\docker.exe"};
inline const std::vector<std::string> PODMAN_CANDIDATES = {
    "/opt/podman/bin/podman", "/usr/local/bin/podman", "/opt/homebrew/bin/podman", "/usr/bin/podman",
    "C:\\Program Files\\RedHat\\Podman\\podman.exe"};
inline const std::vector<std::string> ENGINE_PATH_DIRS = {
    "/Applications/Docker.app/Contents/Resources/bin", "/usr/local/bin", "/opt/homebrew/bin", "/opt/podman/bin"};

const char* executable_name(ContainerRuntime rt);  // "docker" / "podman"

// Time limits of engine commands: every command built here gets the ordinary
// one; the few that may rightly take long raise it. A hung engine, or a
// sandbox whose exec never ends, then costs a thread for a bounded time.
inline constexpr std::chrono::milliseconds ENGINE_CALL_LIMIT{std::chrono::minutes(2)};
inline constexpr std::chrono::milliseconds IMAGE_BUILD_LIMIT{std::chrono::minutes(60)};
inline constexpr std::chrono::milliseconds SNAPSHOT_LIMIT{std::chrono::minutes(30)};
inline constexpr std::chrono::milliseconds MACHINE_START_LIMIT{std::chrono::minutes(10)};
inline constexpr std::chrono::milliseconds WHICH_LIMIT{std::chrono::seconds(10)};
// The limit that fits an engine command with these arguments (after the program).
std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args);
// The failure text of a command killed at its limit: "no answer within N s".
std::string timed_out_text(const platform::Command& cmd);

// The first line `which` prints for `name`, PATH augmented; nothing on failure.
std::optional<std::string> which(const std::string& name);
// Puts the missing ENGINE_PATH_DIRS in front of the command's PATH.
void apply_docker_path(platform::Command& cmd);
// The PATH value a child gets for an application PATH (nothing: leave alone).
std::optional<std::string> augmented_path(const std::optional<std::string>& app_path);
// The engine program found afresh: first candidate that is a regular file, else `which`.
std::optional<std::string> find_program(ContainerRuntime rt);
// A command for the engine program, PATH augmented, no arguments yet.
platform::Command runtime_cmd(ContainerRuntime rt);
// The one way the back end runs the engine: runtime_cmd of the engine the
// calling thread drives (selection::query_runtime, which a test may pin),
// with `args` and the time limit that fits them.
platform::Command engine_cmd(std::vector<std::string> args);
// A command for `program`, PATH augmented, nothing else set.
platform::Command std_no_window_cmd(const std::string& program);
bool docker_desktop_present();
bool runtime_installed(ContainerRuntime rt);
bool docker_cli_is_podman_shim();

// Where the lookups above look. The product always uses `default_places()`;
// tests hand the *_in forms tables that point at temporary files.
struct Places {
  std::vector<std::string> docker_candidates;
  std::vector<std::string> podman_candidates;
  std::vector<std::string> docker_desktop_bundles;  // tested in order
  std::vector<std::string> podman_desktop_bundles;
};
// The candidate tables and the desktop bundles, the home-directory bundles
// only when `home` is known.
Places places_for_home(const std::optional<std::filesystem::path>& home);
Places default_places();  // places_for_home(base::home_dir())

std::optional<std::string> find_program_in(const Places& places, ContainerRuntime rt);
platform::Command runtime_cmd_in(const Places& places, ContainerRuntime rt);
bool docker_desktop_present_in(const Places& places);
bool runtime_installed_in(const Places& places, ContainerRuntime rt);
bool docker_cli_is_podman_shim_in(const Places& places);
// Steps of the shim check for a found `docker` program, each on its own.
std::string version_output(const std::string& program);     // "" on any failure
std::optional<std::string> link_target_name(const std::string& program);
std::optional<std::string> small_utf8_content(const std::string& program);

}  // namespace cli
}  // namespace docker
