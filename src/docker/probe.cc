/*
 * Checks whether a container engine answers, and starts it. Each probe runs the engine CLI from
 * engine_probe_cmd, with chosen environment variables restated, stdin null and a PROBE_CALL_LIMIT
 * timeout. probe_once asks for the server version and, for Podman only, falls back to the
 * machine's state. probe_engine_status repeats that up to PROBE_ATTEMPTS times. The forms without
 * _for use selection::query_runtime.
 */
#include "docker/probe.h"

#include <filesystem>
#include <thread>

#include "base/text.h"
#include "platform/process.h"

extern char** environ;

namespace docker::probe {
namespace {

// MachineRunning means Podman's machine reports running although the version call failed; that
// still counts as running.
enum class Attempt { Up, MachineRunning, Down };

struct AttemptOutcome {
  Attempt kind = Attempt::Down;
  std::string version;
};

// Runs a probe command with `args`; the child is killed after the call limit.
// Nothing when it fails to start, times out or exits otherwise than with 0.
std::optional<std::string> probe_call(ContainerRuntime rt, std::vector<std::string> args) {
  platform::Command cmd = engine_probe_cmd(rt);
  cmd.args = std::move(args);
  auto r = platform::runner().run(cmd);
  if (!r.ok() || r->timed_out || !r->success()) return std::nullopt;
  return text::decode_lossy(r->out);
}

std::optional<std::string> server_version_probe(ContainerRuntime rt) {
  auto out = probe_call(rt, {"version", "--format", "{{.Server.Version}}"});
  if (!out) return std::nullopt;
  return text::trimmed(*out);
}

// The inspect state is tried first; then any list line equal to "true", case aside, suffices, so
// "false\ntrue" counts as running.
bool podman_machine_listed_running() {
  if (auto out = probe_call(ContainerRuntime::Podman, {"machine", "inspect", "--format", "{{.State}}"})) {
    if (podman_machine_state_is_running(*out)) return true;
  }
  if (auto out = probe_call(ContainerRuntime::Podman, {"machine", "list", "--format", "{{.Running}}"})) {
    for (std::string_view line : text::lines(*out))
      if (text::ascii_iequals(text::trim(line), "true")) return true;
  }
  return false;
}

AttemptOutcome probe_once(ContainerRuntime rt) {
  if (auto v = server_version_probe(rt)) return {Attempt::Up, std::move(*v)};
  if (rt == ContainerRuntime::Podman && podman_machine_listed_running()) return {Attempt::MachineRunning, ""};
  return {Attempt::Down, ""};
}

// Unset variables and names or values that are not valid UTF-8 are left off the command.
void restate(platform::Command& cmd, const char* name, const char* value) {
  if (!value) return;
  std::string_view n(name), v(value);
  if (!text::is_valid_utf8(n) || !text::is_valid_utf8(v)) return;
  cmd.set_env(std::string(n), std::string(v));
}

}  // namespace

const char* display_word(ContainerRuntime rt) { return rt == ContainerRuntime::Podman ? "Podman" : "Docker"; }
const char* json_word(ContainerRuntime rt) { return rt == ContainerRuntime::Podman ? "podman" : "docker"; }

platform::Command engine_probe_cmd(ContainerRuntime rt) {
  platform::Command cmd = cli::runtime_cmd(rt);
  // Besides these three, every XDG_ or CONTAINERS_ variable of this process is set on the probe
  // command.
  for (const char* name : {"HOME", "USERPROFILE", "DOCKER_HOST"}) restate(cmd, name, std::getenv(name));
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    size_t eq = entry.find('=');
    // Entries without '=' are skipped; the value starts after the first '=', so values containing
    // '=' stay whole.
    if (eq == std::string_view::npos) continue;
    std::string name(entry.substr(0, eq));
    if (name.rfind("XDG_", 0) != 0 && name.rfind("CONTAINERS_", 0) != 0) continue;
    restate(cmd, name.c_str(), *e + eq + 1);
  }
  cmd.stdin_mode = platform::Stream::Null;
  cmd.timeout = PROBE_CALL_LIMIT;
  return cmd;
}

bool podman_machine_state_is_running(const std::string& s) {
  for (std::string_view line : text::lines(s))
    if (text::ascii_iequals(text::trim(line), "running")) return true;
  return false;
}

EngineStatus probe_engine_status(ContainerRuntime rt) {
  // Returns at the first answer; N attempts sleep at most N-1 pauses, none after the last.
  for (int attempt = 1; attempt <= PROBE_ATTEMPTS; ++attempt) {
    AttemptOutcome o = probe_once(rt);
    if (o.kind == Attempt::Up) return {std::move(o.version), true};
    if (o.kind == Attempt::MachineRunning) return {"", true};
    if (attempt < PROBE_ATTEMPTS) std::this_thread::sleep_for(PROBE_PAUSE);
  }
  return {"", false};
}

bool daemon_running() { return daemon_running_for(selection::query_runtime()); }
bool daemon_running_for(ContainerRuntime rt) { return probe_engine_status(rt).running; }

std::optional<std::string> detect_version() { return detect_version_for(selection::query_runtime()); }
std::optional<std::string> detect_version_for(ContainerRuntime rt) {
  EngineStatus s = probe_engine_status(rt);
  if (!s.running) return std::nullopt;
  // A running machine without a version yields just "Podman"; otherwise e.g. "Docker 20.10.24".
  if (s.version.empty()) return std::string(display_word(rt));
  return std::string(display_word(rt)) + " " + s.version;
}

base::Status ensure_daemon_running() { return ensure_daemon_running_for(selection::query_runtime()); }
base::Status ensure_daemon_running_for(ContainerRuntime rt) {
  if (daemon_running_for(rt)) return {};
  return base::err(rt == ContainerRuntime::Podman ? PODMAN_NOT_RUNNING : DOCKER_NOT_RUNNING);
}

base::Status start_desktop() { return start_desktop_for(selection::query_runtime()); }
base::Status start_desktop_for(ContainerRuntime rt) {
  if (rt == ContainerRuntime::Podman) {
    platform::Command cmd = cli::runtime_cmd(ContainerRuntime::Podman);
    cmd.args = {"machine", "start"};
    cmd.timeout = cli::time_limit_for(cmd.args);
    (void)platform::runner().run(cmd);  // outcome ignored: the probes that follow decide
    return {};
  }
  std::error_code ec;
  // exists with an error_code does not throw; an error counts as absent and the second bundle path
  // is used.
  std::string bundle = std::filesystem::exists("/Applications/Docker.app", ec) ? "/Applications/Docker.app"
                                                                               : "/Applications/Docker Desktop.app";
  platform::Command cmd;
  cmd.program = "open";
  cmd.args = {"-a", bundle};
  cmd.stdin_mode = platform::Stream::Inherit;
  cmd.stdout_mode = platform::Stream::Inherit;
  cmd.stderr_mode = platform::Stream::Inherit;
  cmd.timeout = cli::ENGINE_CALL_LIMIT;
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  // Only a failure to run open at all is returned.
  return {};  // the exit status of `open` is not looked at
}

bool engine_installed(ContainerRuntime rt, const selection::SelectionEnv& env) {
  if (rt == ContainerRuntime::Podman) return env.podman_installed;
  // Docker counts as installed with Docker Desktop, or with a docker CLI that is not the Podman
  // shim.
  return env.docker_desktop || (env.docker_cli_present && !env.docker_is_podman_shim);
}

base::Result<std::string> start_and_wait(ContainerRuntime rt, const selection::SelectionEnv& env, int tries,
                                         std::chrono::milliseconds pause) {
  // Each poll is a full detect_version_for with its own attempts and pauses, so the wait exceeds
  // tries times pause; tries of 0 means no poll and a timeout error.
  if (!engine_installed(rt, env)) return base::err(NO_ENGINE_INSTALLED);
  if (auto started = start_desktop_for(rt); !started) return started.take_error();
  for (int i = 1; i <= tries; ++i) {
    if (auto v = detect_version_for(rt)) return *v;
    if (i < tries) std::this_thread::sleep_for(pause);
  }
  return base::err(ENGINE_START_TIMED_OUT);
}

}  // namespace docker::probe
