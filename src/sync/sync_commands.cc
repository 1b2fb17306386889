#include "app/commands.h"

namespace app {

void add_sync_commands(CommandTable& table) { (void)table; }

}  // namespace app
