// The command table: every command whose work is built, with its arguments
// read in table order. Each module adds its own commands through the function
// its *_commands.h declares; this one gathers them.
#pragma once

#include "base/dispatcher.h"
#include "docker/engine_commands.h"
#include "docker/folder_commands.h"
#include "docker/sandbox_commands.h"
#include "state/detect_commands.h"
#include "sync/sync_commands.h"

namespace app {

base::CommandTable build_command_table();

void add_app_commands(base::CommandTable& table);     // app_version, set_runtime_skip
void add_update_commands(base::CommandTable& table);  // check_for_updates, install_update

}  // namespace app
