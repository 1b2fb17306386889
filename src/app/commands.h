// The command table: every command whose work is built, with its arguments
// read in table order. Each module adds its own commands here.
#pragma once

#include "app/dispatcher.h"

namespace app {

CommandTable build_command_table();

// The commands of each module (defined next to the module's command functions).
void add_app_commands(CommandTable& table);

}  // namespace app
