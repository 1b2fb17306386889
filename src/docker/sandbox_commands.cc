#include "app/commands.h"

namespace app {

void add_sandbox_commands(CommandTable& table) { (void)table; }

}  // namespace app
