// The sync commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace app {

void add_sync_commands(CommandTable& table);  // vm_action, sync_now, ensure_vm_mcp, set_vm_mcp_enabled

}  // namespace app
