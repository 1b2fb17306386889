// The engine commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace app {

void add_engine_commands(CommandTable& table);  // preflight, start_docker_desktop

}  // namespace app
