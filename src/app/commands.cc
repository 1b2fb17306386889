#include "app/commands.h"

#include "app/config.h"
#include "state/state.h"

namespace app {

void add_app_commands(CommandTable& table) {
  table.add("app_version", Runs::Inline, [](const base::AppHandle&, const Args&) -> Answer {
    return nlohmann::ordered_json(kVersion);
  });
  table.add("set_runtime_skip", Runs::Inline, [](const base::AppHandle& app, const Args& args) -> Answer {
    auto skipped = args.boolean("skipped");
    if (!skipped) return skipped.take_error();
    if (auto r = state::set_runtime_skip(app, *skipped); !r) return r.take_error();
    return nlohmann::ordered_json(nullptr);
  });
}

CommandTable build_command_table() {
  CommandTable table;
  add_app_commands(table);
  add_detect_commands(table);
  add_engine_commands(table);
  add_sandbox_commands(table);
  add_folder_commands(table);
  add_sync_commands(table);
  add_update_commands(table);
  return table;
}

}  // namespace app
