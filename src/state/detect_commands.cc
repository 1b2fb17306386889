#include "app/commands.h"

namespace app {

void add_detect_commands(CommandTable& table) { (void)table; }

}  // namespace app
