/*
 * Builds the preflight report and its JSON forms. preflight_for loads the state file first and
 * returns its error before any probe. It then fills the engine version from a probe and the
 * installed flag from the selection facts. The engine word, ssh-keygen via which, and the skip
 * setting from state complete the report.
 */
#include "docker/preflight.h"

#include "docker/probe.h"
#include "state/detect.h"
#include "state/state.h"

namespace detect {

nlohmann::ordered_json to_json(const PreflightReport& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // A silent engine becomes JSON null, not an empty string.
  j["docker"] = r.docker ? nlohmann::ordered_json(*r.docker) : nlohmann::ordered_json(nullptr);
  j["docker_installed"] = r.docker_installed;
  j["runtime"] = r.runtime;
  j["ssh_keygen"] = r.ssh_keygen;
  j["runtime_skipped"] = r.runtime_skipped;
  return j;
}

std::string to_compact(const PreflightReport& r) {
  // No indentation; replace substitutes invalid UTF-8 in strings such as the version instead of
  // throwing.
  return to_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

base::Result<PreflightReport> preflight(const base::AppHandle& app) {
  return preflight_for(app, docker::selection::active_runtime(), docker::selection::selection_env());
}

base::Result<PreflightReport> preflight_for(const base::AppHandle& app, docker::ContainerRuntime rt,
                                            const docker::selection::SelectionEnv& env) {
  auto st = state::load_from(state::state_path(app));
  if (!st.ok()) return st.take_error();
  PreflightReport r;
  r.docker = docker::probe::detect_version_for(rt);
  r.docker_installed = docker::probe::engine_installed(rt, env);
  r.runtime = docker::probe::json_word(rt);
  r.ssh_keygen = detect::which("ssh-keygen").has_value();
  r.runtime_skipped = st->runtime_check_skipped;
  return r;
}

}  // namespace detect
