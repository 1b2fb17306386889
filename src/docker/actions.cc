#include "docker/actions.h"

#include <algorithm>
#include <chrono>

#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/host_keys.h"
#include "docker/install.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/rebuild_lock.h"
#include "docker/selection.h"
#include "state/ssh_config.h"

namespace docker::container {

namespace {

uint64_t now_seconds() { return epoch_seconds(std::chrono::system_clock::now()); }

// A suggestion is a name install takes: of the rule, and not of the backup form.
bool usable_name(std::string_view name) { return is_valid_sandbox_name(name) && !is_backup_name(name); }

// Never forced: both engines then refuse a volume that some container still
// mounts (a renamed sandbox's backup shares its volumes), where Podman's
// forced removal would delete those containers first.
void remove_volume_if_unused(const std::string& volume) {
  platform::Command cmd = cli::engine_cmd({"volume", "rm", volume});
  cmd.stdout_mode = platform::Stream::Null;
  cmd.stderr_mode = platform::Stream::Null;
  (void)platform::runner().run(cmd);
}

// Never halfway through a rebuild: of this sandbox, or of the sandbox whose
// backup this container is.
base::Result<SandboxLocks> removal_locks(const std::string& name) {
  std::vector<std::string> names = {name};
  if (auto owner = backup_owner(name)) names.push_back(*owner);
  return SandboxLocks::take(names, SandboxLocks::Names::Changed);
}

}  // namespace

base::Status check_removable(const std::string& name) {
  if (!is_backup_name(name)) return {};
  std::string message = BACKUP_REMOVAL_MESSAGE;
  message.replace(message.find("{}"), 2, name);
  return base::err(message);
}

base::Status vm_action(const std::string& name, const std::string& action) {
  if (auto s = probe::ensure_daemon_running(); !s.ok()) return s;
  if (action == "purge") return {};
  bool known = action == "stop" || action == "start" || action == "restart" || action == "delete" || action == "remove";
  if (!known) return base::err("Unsupported action: " + action);
  const bool removal = action == "delete" || action == "remove";
  if (removal) {
    if (auto s = check_removable(name); !s.ok()) return s;
  }
  if (auto s = check_not_option(name); !s.ok()) return s;
  // A removal reads the container under its locks itself.
  if (removal) return destroy_container(name);
  // The word acts on the id the engine gives for the name now: a container
  // that takes the name meanwhile is not this one.
  auto sandbox = inspect_record(name);
  if (!sandbox.ok()) return sandbox.take_error();
  if (!*sandbox)
    return base::err("docker " + action + " " + name + " failed: no such container", base::ErrorKind::NotFound);
  if (auto s = check_changeable(**sandbox); !s.ok()) return s;
  if (action == "start") return start_with_heal(**sandbox);
  return docker_run({action, (*sandbox)->id}, {action, name});
}

base::Status start_with_heal(const ContainerRecord& sandbox) {
  auto started = docker_run({"start", sandbox.id}, {"start", sandbox.name});
  if (started.ok()) return {};
  if (started.error_kind() != base::ErrorKind::PortConflict) return started;
  auto healed = heal_port(sandbox.name);
  if (!healed.ok()) return healed.take_error();
  return {};
}

base::Status destroy_container(const std::string& name) {
  auto locks = removal_locks(name);
  if (!locks.ok()) return locks.take_error();
  // A renamed sandbox still mounts the volumes it was created with: ask the
  // engine which ones before the container (and that knowledge) is gone.
  // An answer that cannot be read ends the removal before anything is gone.
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  const SandboxVolumes volumes = *element ? volumes_from_inspect(**element, name) : default_volumes(name);
  if (*element) {
    if (auto mine = check_mine(**element, name); !mine.ok()) return mine;
    // Removed by the id the engine just gave for the name: a container that
    // took the name meanwhile is not this one.
    const std::string id = element_id(**element);
    if (id.empty()) return base::err("docker inspect " + name + " failed: the engine's answer names no container");
    if (auto s = docker_change({"rm", "-fv", id}, [&] { return shown_gone(id); }, {"rm", "-fv", name}); !s.ok())
      return s;
  }
  remove_volume_if_unused(volumes.home);
  remove_volume_if_unused(volumes.host_keys);
  return {};
}

base::Result<std::vector<state::VmEntry>> list_vms(const base::AppHandle& app) {
  auto info = get_all_info();
  if (!info.ok()) return info.take_error();
  auto stored = state::load_from(state::state_path(app));
  if (!stored.ok()) return stored.take_error();

  std::vector<state::VmEntry> out;
  out.reserve(info->size());
  for (const auto& [name, vm] : *info) {
    const state::VmEntry* known = nullptr;
    for (const auto& e : stored->vms)
      if (e.vm_name == name) {
        known = &e;
        break;
      }
    if (!known && is_backup_name(name)) continue;
    auto mounts = inspect_bind_mounts(name);
    state::VmEntry entry;
    entry.vm_name = name;
    entry.key_path = known ? known->key_path : state::default_key_path();
    entry.host_alias = known ? known->host_alias : name;
    if (text::ascii_iequals(vm.status, "running") && !vm.ips.empty()) entry.last_ip = vm.ips.front();
    if (mounts.ok()) entry.mounts = std::move(*mounts);
    out.push_back(std::move(entry));
  }
  // std::string compares as unsigned bytes: UTF-8 byte order, a prefix first.
  std::stable_sort(out.begin(), out.end(),
                   [](const state::VmEntry& a, const state::VmEntry& b) { return a.vm_name < b.vm_name; });
  return out;
}

nlohmann::ordered_json to_json(const SandboxSizes& sizes) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["image_size"] = sizes.image_size ? nlohmann::ordered_json(*sizes.image_size) : nlohmann::ordered_json(nullptr);
  j["containers"] = nlohmann::ordered_json::object();
  for (const auto& [name, size] : sizes.containers) j["containers"][name] = size;
  return j;
}

std::string to_compact(const SandboxSizes& sizes) {
  return to_json(sizes).dump();
}

std::map<std::string, std::string> parse_size_lines(std::string_view decoded) {
  std::map<std::string, std::string> sizes;
  for (std::string_view line : text::lines(decoded)) {
    size_t bar = line.find('|');
    if (bar == std::string_view::npos) continue;
    std::string name = text::trimmed(line.substr(0, bar));
    std::string_view size = line.substr(bar + 1);
    // The owner label's value follows the size (which holds no "|"), when asked for.
    if (size_t owner = size.find('|'); owner != std::string_view::npos) {
      if (!listed(owner_of(size.substr(owner + 1)))) continue;
      size = size.substr(0, owner);
    }
    if (size_t cut = size.find(" ("); cut != std::string_view::npos) size = size.substr(0, cut);
    std::string size_text = text::trimmed(size);
    if (!name.empty() && !size_text.empty()) sizes[name] = size_text;
  }
  return sizes;
}

SandboxSizes sandbox_sizes() {
  SandboxSizes sizes;
  if (!probe::daemon_running()) return sizes;

  const platform::Command image = cli::engine_cmd({"image", "ls", SANDBOX_IMAGE, "--format", "{{.Size}}"});
  if (auto r = platform::runner().run(image); r.ok() && r->success()) {
    std::string size = text::decode_trimmed(r->out);
    if (!size.empty()) sizes.image_size = size;
  }

  const platform::Command ps = cli::engine_cmd({"ps", "-a", "--filter", std::string("label=") + SANDBOX_LABEL, "--size",
                                                "--format", "{{.Names}}|{{.Size}}|" + owner_column(query_runtime())});
  if (auto r = platform::runner().run(ps); r.ok() && r->success())
    sizes.containers = parse_size_lines(text::decode_lossy(r->out));
  return sizes;
}

base::Result<std::string> suggest_name(const base::AppHandle& app, const std::optional<std::string>& base) {
  std::string start = text::trimmed(base.value_or(DEFAULT_SANDBOX_NAME));
  if (start.empty()) start = DEFAULT_SANDBOX_NAME;
  std::string b = strip_numeric_suffix(start);
  const bool engine_up = probe::daemon_running();
  if (!engine_up && !usable_name(b)) return std::string(DEFAULT_SANDBOX_NAME) + "-" + std::to_string(now_seconds());

  // A name that install would refuse as one of the user's own Host aliases
  // is never offered. A configuration that cannot be read refuses nothing
  // here: the install then reports that error itself.
  auto free = [&](const std::string& name) -> base::Result<bool> {
    if (auto users = ssh_config::is_users_alias(app, name); users.ok() && *users) return false;
    if (!engine_up) return true;
    auto taken = container_exists(name);
    if (!taken.ok()) return taken.take_error();
    return !*taken;
  };
  std::string c = usable_name(b) ? b : std::string(DEFAULT_SANDBOX_NAME);
  auto first = free(c);
  if (!first.ok()) return first.take_error();
  if (*first) return c;
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = c + "-" + std::to_string(n);
    if (is_backup_name(candidate)) continue;
    auto usable = free(candidate);
    if (!usable.ok()) return usable.take_error();
    if (*usable) return candidate;
  }
  const std::string last = c + "-" + std::to_string(now_seconds());
  if (is_backup_name(last)) return std::string(DEFAULT_SANDBOX_NAME) + "-" + std::to_string(now_seconds());
  return last;
}

std::string strip_numeric_suffix(std::string_view text) {
  size_t dash = text.rfind('-');
  if (dash == std::string_view::npos) return std::string(text);
  std::string_view suffix = text.substr(dash + 1);
  if (suffix.empty() || !std::all_of(suffix.begin(), suffix.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::string(text);
  return std::string(text.substr(0, dash));
}

base::Status remove_vm(const base::AppHandle& app, const std::string& name) {
  if (auto s = check_removable(name); !s.ok()) return s;
  // A rebuild, rename or install of the name finishes first (its records
  // written), and none starts until the record and the block are gone.
  auto locks = removal_locks(name);
  if (!locks.ok()) return locks.take_error();
  // The host keys go with the container's volume: read first, forgotten
  // in known_hosts once the container is gone.
  const HostKeyPins pins = read_host_key_pins(name);
  if (auto s = vm_action(name, "delete"); !s.ok()) return s;
  forget_host_key_pins(name, pins);
  if (auto s = state::remove_vm(app, name); !s.ok()) return s;
  (void)ssh_config::remove_host_alias(name);
  return {};
}

}  // namespace docker::container
