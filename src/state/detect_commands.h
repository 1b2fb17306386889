// The host-tool commands of the page, added to the command table by main.
#pragma once

#include "base/dispatcher.h"

namespace state {

void add_detect_commands(base::CommandTable& table);  // launch_kiro, install_ssh_keygen_now

}  // namespace state
