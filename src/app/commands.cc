/*
 * Registers the application's own commands and fills one command table by letting each module add
 * its commands in turn.
 */
#include "app/commands.h"

#include "app/config.h"
#include "state/state.h"

namespace app {

void add_app_commands(base::CommandTable& table) {
  table.add("app_version", base::Runs::Inline, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    return nlohmann::ordered_json(kVersion);
  });
  // The boolean is read first, so a missing or ill-typed `skipped` returns its error before any
  // state is written. Success answers JSON null.
  table.add("set_runtime_skip", base::Runs::Inline, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto skipped = args.boolean("skipped");
    if (!skipped) return skipped.take_error();
    if (auto r = state::set_runtime_skip(app, *skipped); !r) return r.take_error();
    return nlohmann::ordered_json(nullptr);
  });
}

base::CommandTable build_command_table() {
  base::CommandTable table;
  add_app_commands(table);
  state::add_detect_commands(table);
  docker::add_engine_commands(table);
  docker::add_sandbox_commands(table);
  docker::add_folder_commands(table);
  tarnow::sync::add_sync_commands(table);
  add_update_commands(table);
  return table;
}

}  // namespace app
