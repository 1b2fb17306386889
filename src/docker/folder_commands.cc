#include "app/commands.h"

namespace app {

void add_folder_commands(CommandTable& table) { (void)table; }

}  // namespace app
