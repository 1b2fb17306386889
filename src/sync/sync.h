// The reconcile pass: brings the stored sandbox records, the Host blocks and
// each running sandbox's MCP configuration into line with the engine's view,
// repairing stopped sandboxes whose SSH port was taken, and tells the page.
// Passes never overlap (background loop, sync_now, vm_action): one runs on the
// caller's thread, blocking, and callers that come meanwhile share the one
// next pass; its shared memory is mcp_seen, and its state change is one
// state::update cycle, taken after every engine call.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"

// The module lives in tarnow::sync because a top-level namespace `sync` would
// clash with the POSIX function sync() of <unistd.h>.
namespace tarnow::sync {

struct IpChange {
  std::string vm_name;
  std::string host_alias;
  std::optional<std::string> old_ip;
  std::string new_ip;
  bool operator==(const IpChange&) const = default;
};

struct ReconcileSummary {
  uint32_t updated = 0;
  std::vector<IpChange> changes;
  bool operator==(const ReconcileSummary&) const = default;
};

nlohmann::ordered_json to_json(const IpChange& c);
nlohmann::ordered_json to_json(const ReconcileSummary& s);

inline constexpr const char* IP_CHANGED_EVENT = "vm-ip-changed";
inline constexpr const char* MCP_SYNCED_EVENT = "vm-mcp-synced";

// One pass, or the outcome of the next pass when one runs already. Fails with the message of the state load, the engine listing, a
// Host block write or the state save; heal and MCP failures are only written
// to standard error ("[port-heal] {}: {}", "[mcp-sync] {}: {}").
base::Result<ReconcileSummary> reconcile(const base::AppHandle& app);
// How many callers of reconcile wait now for the pass under way; lets a test
// see them queued without timing it.
int reconcile_waiters();

// mcp_seen::SET: names of the sandboxes whose MCP configuration a pass has
// verified since they were last seen not running. Process-wide, empty at start;
// one mutex, held for a single lookup, insertion or removal.
namespace mcp_seen {
bool contains(const std::string& name);
void insert(const std::string& name);
void erase(const std::string& name);
void clear_for_testing();
}  // namespace mcp_seen

}  // namespace tarnow::sync
