// The command table: every command whose work is built, with its arguments
// read in table order. Each module adds its own commands here.
#pragma once

#include "app/dispatcher.h"

namespace app {

CommandTable build_command_table();

// The commands of each module (defined next to the module's command functions).
void add_app_commands(CommandTable& table);     // app_version, set_runtime_skip
void add_detect_commands(CommandTable& table);  // launch_kiro, install_ssh_keygen_now
void add_engine_commands(CommandTable& table);  // preflight, start_docker_desktop
void add_sandbox_commands(CommandTable& table); // install_vm, list_vms, remove_vm, sandbox_sizes, suggest_vm_name
void add_folder_commands(CommandTable& table);  // add_shared_folder, remove_shared_folder, rename_vm, reauthorize_vm
void add_sync_commands(CommandTable& table);    // vm_action, sync_now, ensure_vm_mcp, set_vm_mcp_enabled
void add_update_commands(CommandTable& table);  // check_for_updates, install_update

}  // namespace app
