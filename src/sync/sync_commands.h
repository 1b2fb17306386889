// The sync commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace tarnow::sync {

void add_sync_commands(base::CommandTable& table);  // vm_action, sync_now, ensure_vm_mcp, set_vm_mcp_enabled

}  // namespace tarnow::sync
