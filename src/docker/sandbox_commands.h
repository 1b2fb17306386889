// The sandbox commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace docker {

void add_sandbox_commands(base::CommandTable& table);  // install_vm, list_vms, remove_vm, sandbox_sizes, suggest_vm_name

}  // namespace docker
