#include "sync/sync.h"

#include <cstdio>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>

#include "base/files.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/container.h"
#include "docker/ports.h"
#include "docker/names.h"
#include "docker/operation_record.h"
#include "state/ssh_config.h"
#include "state/state.h"
#include "sync/mcp.h"

namespace tarnow::sync {

namespace container = docker::container;

namespace mcp_seen {
namespace {
// Guards `names()`; held for one lookup, insertion or removal, never across an
// engine command.
std::mutex mu;
std::set<std::string>& names() {
  static std::set<std::string> set;
  return set;
}
}  // namespace

bool contains(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  return names().count(name) != 0;
}
void insert(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  names().insert(name);
}
void erase(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu);
  names().erase(name);
}
void clear_for_testing() {
  std::lock_guard<std::mutex> lock(mu);
  names().clear();
}
}  // namespace mcp_seen

nlohmann::ordered_json to_json(const IpChange& c) {
  return nlohmann::ordered_json{{"vm_name", c.vm_name},
                        {"host_alias", c.host_alias},
                        {"old_ip", c.old_ip ? nlohmann::ordered_json(*c.old_ip) : nlohmann::ordered_json(nullptr)},
                        {"new_ip", c.new_ip}};
}

nlohmann::ordered_json to_json(const ReconcileSummary& s) {
  nlohmann::ordered_json changes = nlohmann::ordered_json::array();
  for (const auto& c : s.changes) changes.push_back(to_json(c));
  return nlohmann::ordered_json{{"updated", s.updated}, {"changes", std::move(changes)}};
}

namespace {

using View = std::map<std::string, container::VmInfo>;

bool is_running(const container::VmInfo& info) { return text::ascii_iequals(info.status, "running"); }

// One whole line, so that lines of passes running at once do not mix.
void diagnostic(const char* tag, const std::string& name, const std::string& message) {
  std::string line = std::string(tag) + " " + name + ": " + message + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void send(const base::AppHandle& app, const char* event, const nlohmann::ordered_json& payload) {
  if (!app.emit) return;
  try {
    app.emit(event, payload);
  } catch (...) {
    // A failed send changes nothing of the pass.
  }
}

template <class Vms>
auto find_entry(Vms& vms, const std::string& name) -> decltype(&vms.front()) {
  for (auto& e : vms)
    if (e.vm_name == name) return &e;
  return nullptr;
}

struct HostWrite {
  std::string alias;
  std::string address;
  std::optional<uint16_t> port;
  std::string key_path;
};

// True when the SSH configuration already holds exactly the text that the
// pass's block writes would leave (blocks and order; a rewrite keeps the
// file's mode): rewriting it would only cost a flushed write per sandbox.
// Anything unusual (no file, unreadable or not UTF-8) answers false, and the
// writes run and report their own errors.
bool host_blocks_in_line(const std::vector<HostWrite>& writes) {
  if (writes.empty()) return true;
  const std::filesystem::path path = ssh_config::ssh_config_path();
  auto read = base::read_utf8_file(path, ssh_config::MAX_CONFIG_BYTES);
  if (!read.ok() || !*read) return false;
  const std::string current = std::move(**read);
  std::string next = current;
  for (const auto& w : writes)
    next = ssh_config::upserted_text(next, w.alias, w.address, w.port, container::SANDBOX_USER, w.key_path);
  return next == current;
}

std::optional<std::string> seen_address(const container::VmInfo& info) {
  if (is_running(info) && !info.ips.empty()) return info.ips.front();
  return std::nullopt;
}

base::Result<ReconcileSummary> run_pass(const base::AppHandle& app);

// At most one pass runs at a time, and at most one waits to run after it:
// whoever asks for a pass while one runs joins the waiting one and gets its
// outcome. So a pass held up by a slow engine never piles up more passes
// (threads, children, descriptors) behind it, and a caller that changed
// something (vm_action) still gets a pass that began after its change.
class PassGate {
 public:
  base::Result<ReconcileSummary> run(const base::AppHandle& app) {
    std::unique_lock<std::mutex> lock(mu_);
    std::shared_ptr<Slot> slot;
    if (running_) {
      if (!waiting_) waiting_ = std::make_shared<Slot>();
      slot = waiting_;
      ++waiters_;
      changed_.wait(lock, [&] { return slot->outcome || (!running_ && !slot->claimed); });
      --waiters_;
      if (slot->outcome) return *slot->outcome;
      slot->claimed = true;  // this caller runs the pass the others wait for
      waiting_.reset();
    }
    running_ = true;
    lock.unlock();
    std::optional<base::Result<ReconcileSummary>> outcome;
    try {
      outcome.emplace(run_pass(app));
    } catch (const std::exception& e) {
      outcome.emplace(base::err(std::string("reconcile pass failed: ") + e.what()));
    } catch (...) {
      outcome.emplace(base::err("reconcile pass failed"));
    }
    lock.lock();
    running_ = false;
    if (slot) slot->outcome = outcome;
    changed_.notify_all();
    return std::move(*outcome);
  }

  int waiters() {
    std::lock_guard<std::mutex> lock(mu_);
    return waiters_;
  }

 private:
  struct Slot {
    bool claimed = false;
    std::optional<base::Result<ReconcileSummary>> outcome;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  bool running_ = false;
  int waiters_ = 0;  // callers waiting for the pass under way to end
  std::shared_ptr<Slot> waiting_;
};

PassGate& pass_gate() {
  static PassGate* gate = new PassGate();  // never destroyed: abandoned tasks may still use it
  return *gate;
}

}  // namespace

base::Result<ReconcileSummary> reconcile(const base::AppHandle& app) { return pass_gate().run(app); }

int reconcile_waiters() { return pass_gate().waiters(); }

namespace {

base::Result<ReconcileSummary> run_pass(const base::AppHandle& app) {
  auto loaded = state::load_from(state::state_path(app));
  if (!loaded) return loaded.take_error();
  const state::AppState& stored = *loaded;

  // Removals and renames from here on must not get a block back from this pass.
  const uint64_t names_as_of = container::name_change_serial();
  auto listed = container::get_all_info();
  if (!listed) return listed.take_error();
  View view = std::move(*listed);
  // An installation, removal or rename whose record stands (running, or
  // cut short and not yet finished or undone) gets no block from a pass.
  // Read after the listing: a record is written before the engine changes.
  const std::set<std::string> under_operation = container::names_under_operation();

  // Backup containers are no sandboxes of their own (a name of the backup
  // form that no record holds; another process's running rebuild makes one
  // too): no block, no address, no MCP work. Their sandboxes, whose rebuild
  // is under way or was cut short, are not repaired either: the rebuild or
  // the recovery knows their folders, and a repair would start from a
  // half-made container.
  std::set<std::string> cut_short;
  for (auto it = view.begin(); it != view.end();) {
    auto backup = container::parse_backup_name(it->first);
    if (!backup || find_entry(stored.vms, it->first)) {
      ++it;
      continue;
    }
    cut_short.insert(backup->owner);
    it = view.erase(it);
  }
  for (auto& [name, info] : view) {
    if (is_running(info) || cut_short.count(name)) continue;
    auto healed = container::heal_if_port_conflict(name);
    if (!healed) {
      diagnostic("[port-heal]", name, healed.error());
      continue;
    }
    if (healed->has_value()) info = container::VmInfo{"Running", {container::SANDBOX_IP}, **healed};
  }

  // A key stored while this pass runs is used by the next one.
  const std::optional<std::string> key = stored.service_api_key;

  auto has_block = [](const container::VmInfo& info) {
    return info.ssh_port && !info.ips.empty() && !info.ips.front().empty();
  };
  auto alias_of = [&](const state::VmEntry* entry, const std::string& name) { return entry ? entry->host_alias : name; };
  auto key_of = [&](const state::VmEntry* entry) { return entry ? entry->key_path : state::default_key_path(); };

  // A stored record whose values cannot go into a Host block safely (written
  // before such values were refused) gets no block; the other sandboxes do.
  std::set<std::string> refused;
  std::vector<HostWrite> planned;
  for (const auto& [name, info] : view) {
    if (!has_block(info)) continue;
    const state::VmEntry* entry = find_entry(stored.vms, name);
    HostWrite w{alias_of(entry, name), info.ips.front(), info.ssh_port, key_of(entry)};
    if (auto ok = ssh_config::check_host_values(w.alias, w.address, container::SANDBOX_USER, w.key_path); !ok) {
      diagnostic("[ssh-config]", name, ok.error());
      refused.insert(name);
      continue;
    }
    planned.push_back(std::move(w));
  }
  const bool blocks_in_line = host_blocks_in_line(planned);

  std::vector<IpChange> changes;
  std::vector<std::string> mcp_queue;
  for (const auto& [name, info] : view) {
    const state::VmEntry* entry = find_entry(stored.vms, name);
    const std::string alias = alias_of(entry, name);
    const std::optional<std::string> old = entry ? entry->last_ip : std::nullopt;

    if (has_block(info)) {
      const std::string& address = info.ips.front();
      std::string written_alias = alias;
      bool gone = false;
      if (!blocks_in_line && !refused.count(name)) {
        // The listing is older than the file: a sandbox removed or renamed
        // since must not get its block back. Checked and written under the
        // state's cycle lock, which removal and rename change the record under.
        auto written = state::with_current(app, [&](const state::AppState& now) -> base::Status {
          const state::VmEntry* current = find_entry(now.vms, name);
          if ((entry && !current) || container::name_changed_since(name, names_as_of) ||
              under_operation.count(name)) {
            gone = true;
            return {};
          }
          written_alias = alias_of(current, name);
          // Values stored since the check above are checked the same way.
          if (auto ok = ssh_config::check_host_values(written_alias, address, container::SANDBOX_USER,
                                                      key_of(current));
              !ok) {
            diagnostic("[ssh-config]", name, ok.error());
            return {};
          }
          return ssh_config::upsert_host(written_alias, address, info.ssh_port, container::SANDBOX_USER,
                                         key_of(current));
        });
        if (!written) return written.take_error();
      }
      if (gone) continue;
      if (!old || *old != address) changes.push_back(IpChange{name, written_alias, old, address});
    }

    if (is_running(info)) {
      if (!mcp_seen::contains(name)) mcp_queue.push_back(name);
    } else {
      mcp_seen::erase(name);
    }
  }

  // The addresses are merged into the file as it is now, inside the one
  // load-change-save cycle, so an entry saved meanwhile by an installation or
  // a rename is kept; nothing is written when no address differs.
  if (!view.empty()) {
    auto saved = state::update_if_changed(app, [&](state::AppState& current) -> base::Result<bool> {
      bool changed = false;
      for (const auto& [name, info] : view) {
        state::VmEntry* entry = find_entry(current.vms, name);
        if (!entry) continue;
        std::optional<std::string> address = seen_address(info);
        if (entry->last_ip != address) {
          entry->last_ip = std::move(address);
          changed = true;
        }
      }
      return changed;
    });
    if (!saved) return saved.take_error();
  }

  ReconcileSummary summary{static_cast<uint32_t>(changes.size()), changes};
  for (const auto& c : changes) send(app, IP_CHANGED_EVENT, to_json(c));

  if (key && !key->empty()) {
    for (const auto& name : mcp_queue) {
      auto checked = mcp::ensure_for_vm(name, *key);
      if (!checked) {
        diagnostic("[mcp-sync]", name, mcp::redact(checked.error(), *key));
        continue;
      }
      mcp_seen::insert(name);
      send(app, MCP_SYNCED_EVENT, nlohmann::ordered_json(name));
    }
  }
  return summary;
}

}  // namespace

}  // namespace tarnow::sync
