/*
 * Registers two task commands. preflight answers the preflight report as JSON.
 * start_docker_desktop starts the selected runtime with the selection's environment and answers
 * the version it gets back. If either callee fails, its error is answered unchanged.
 */
#include <chrono>

#include "docker/engine_commands.h"

#include "docker/preflight.h"
#include "docker/probe.h"
#include "docker/selection.h"

namespace docker {

void add_engine_commands(base::CommandTable& table) {
  table.add("preflight", base::Runs::Task, [](const base::AppHandle& app, const base::Args&) -> base::Answer {
    auto report = detect::preflight(app);
    if (!report) return report.take_error();
    return detect::to_json(*report);
  });
  table.add("start_docker_desktop", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    auto version = docker::probe::start_and_wait(docker::selection::active_runtime(),
                                                 docker::selection::selection_env(), 60, std::chrono::seconds(1));
    if (!version) return version.take_error();
    return nlohmann::ordered_json(*version);
  });
}

}  // namespace docker
