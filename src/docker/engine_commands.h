// The engine commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace docker {

void add_engine_commands(base::CommandTable& table);  // preflight, start_docker_desktop

}  // namespace docker
