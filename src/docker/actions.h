// The sandbox operations behind the page's list and buttons: the action words
// (start with port repair, stop, restart, delete), the merged sandbox list,
// disk sizes, name suggestion and removal. No state of their own; a removal
// holds the locks of its names (sandbox_locks.h) until its records are gone. Blocking engine calls, any thread but
// the GTK one.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "docker/container_record.h"
#include "docker/names.h"
#include "docker/sandbox_locks.h"
#include "state/state.h"

namespace docker::container {

inline constexpr const char* DEFAULT_SANDBOX_NAME = "tarnow-belfry";

// A backup container is the last copy of its sandbox until the recovery puts
// it back (its volumes are the sandbox's own): no removal takes one.
inline constexpr const char* BACKUP_REMOVAL_MESSAGE =
    "Không thể xoá \"{}\": tên này có dạng bản sao lưu tạm khi dựng lại sandbox (<tên>-preheal-<số>), và ứng "
    "dụng tự khôi phục sandbox từ bản sao lưu đó. Nếu đây là sandbox của bạn, hãy đổi tên nó trước khi xoá.";
base::Status check_removable(const std::string& name);

// The engine check, then the work of one action word: "start", "stop",
// "restart", "delete"/"remove", "purge" (nothing); any other word fails with
// "Unsupported action: {}". Words are compared whole and case-sensitively.
// A backup-form name is never deleted (check_removable). "start", "stop"
// and "restart" act on the id of the sandbox one inspect shows under the
// name (check_changeable); a name no container holds is a NotFound error,
// "docker {word} {name} failed: no such container".
base::Status vm_action(const std::string& name, const std::string& action);
// Engine "start" of the sandbox's id; a start refused because the SSH port
// is taken repairs the sandbox on a new port instead (heal_port).
base::Status start_with_heal(const ContainerRecord& sandbox);
// "rm -fv" of the container by the id the engine gives for the name (only a
// labelled one), then both volumes unless another container still mounts
// them (their failures ignored). An inspect that fails or cannot be read ends
// it first; a removal that timed out counts once the container is gone.
base::Status destroy_container(const std::string& name);

// The labelled containers the engine reports (rebuilds hidden), merged with
// the stored records, sorted by the names' bytes. A backup container (a name
// of the backup form that no record holds) is no sandbox of its own and is
// left out.
base::Result<std::vector<state::VmEntry>> list_vms(const base::AppHandle& app);

struct SandboxSizes {
  std::optional<std::string> image_size;
  std::map<std::string, std::string> containers;
  bool operator==(const SandboxSizes&) const = default;
};
// The record as JSON (the dispatcher's objects keep no member order).
nlohmann::ordered_json to_json(const SandboxSizes& sizes);
// The compact text, members in the order image_size, containers.
std::string to_compact(const SandboxSizes& sizes);
// The "{{.Names}}|{{.Size}}" lines of ps --size, sizes cut before " (".
std::map<std::string, std::string> parse_size_lines(std::string_view decoded);
// Never fails: an engine that is down or a failing listing leaves the defaults.
SandboxSizes sandbox_sizes();

// A free sandbox name from `base` (nothing: DEFAULT_SANDBOX_NAME): held by no
// container and not one of the user's own Host aliases in ~/.ssh/config. The
// only failure is an existence test that cannot run the engine.
base::Result<std::string> suggest_name(const base::AppHandle& app, const std::optional<std::string>& base);
// "box-12" -> "box"; "box-", "box-1a" and texts without "-" unchanged.
std::string strip_numeric_suffix(std::string_view text);

// Deletes the container and its volumes, drops the record and the Host block
// (the block's failure is ignored). A backup-form name is refused first.
base::Status remove_vm(const base::AppHandle& app, const std::string& name);

}  // namespace docker::container
