// The commands of the sync module: sync_now and vm_action (an action, then a
// reconcile pass), ensure_vm_mcp and set_vm_mcp_enabled (the MCP configuration
// of one sandbox with the stored service API key). All run as tasks.
#include "sync/sync_commands.h"

#include "docker/actions.h"
#include "docker/recreate.h"
#include "state/state.h"
#include "sync/mcp.h"
#include "sync/sync.h"

namespace tarnow::sync {

namespace {

base::Answer pass(const base::AppHandle& app) {
  docker::container::startup_recovery::wait();  // no pass before start-up's rebuild recovery
  auto summary = tarnow::sync::reconcile(app);
  if (!summary) return summary.take_error();
  return tarnow::sync::to_json(*summary);
}

// The stored key, or the missing-key message; the state file is read anew.
base::Result<std::string> stored_key(const base::AppHandle& app) {
  auto loaded = state::load_from(state::state_path(app));
  if (!loaded) return loaded.take_error();
  if (!loaded->service_api_key || loaded->service_api_key->empty()) return base::err(mcp::MISSING_KEY_MESSAGE);
  return *loaded->service_api_key;
}

}  // namespace

void add_sync_commands(base::CommandTable& table) {
  table.add("sync_now", base::Runs::Task, [](const base::AppHandle& app, const base::Args&) -> base::Answer { return pass(app); });

  table.add("vm_action", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name) return name.take_error();
    auto action = args.required_text("action");
    if (!action) return action.take_error();
    if (auto done = docker::container::vm_action(*name, *action); !done) return done.take_error();
    return pass(app);
  });

  table.add("ensure_vm_mcp", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name) return name.take_error();
    auto key = stored_key(app);
    if (!key) return key.take_error();
    auto status = mcp::ensure_for_vm(*name, *key);
    if (!status) return status.take_error();
    return mcp::to_json(*status);
  });

  table.add("set_vm_mcp_enabled", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name) return name.take_error();
    auto server_id = args.required_text("serverId");
    if (!server_id) return server_id.take_error();
    auto enabled = args.boolean("enabled");
    if (!enabled) return enabled.take_error();
    auto key = stored_key(app);
    if (!key) return key.take_error();
    auto status = mcp::set_enabled(*name, *server_id, *enabled, *key);
    if (!status) return status.take_error();
    return mcp::to_json(*status);
  });
}

}  // namespace tarnow::sync
