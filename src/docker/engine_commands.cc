#include "app/commands.h"

namespace app {

void add_engine_commands(CommandTable& table) { (void)table; }

}  // namespace app
