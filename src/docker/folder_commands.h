// The shared-folder commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace docker {

void add_folder_commands(base::CommandTable& table);  // add_shared_folder, remove_shared_folder, rename_vm, reauthorize_vm

}  // namespace docker
