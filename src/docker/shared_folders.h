// The commands that change an existing sandbox: share and unshare a host
// folder (a rebuild of the container), rename, and push the public key again.
// The container halves first, then the command functions that also update the
// state file (through state::update) and the SSH configuration. Blocking; any
// thread but the GTK one.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/app_handle.h"
#include "base/result.h"
#include "state/state.h"

namespace docker::container {

inline constexpr const char* EMPTY_NAME_MESSAGE = "Tên sandbox không được để trống.";
inline constexpr const char* BAD_NAME_MESSAGE =
    "Tên sandbox chỉ được chứa chữ, số, dấu gạch dưới (_), gạch nối (-) và dấu chấm (.); không có khoảng trắng.";

// "/home/ubuntu/" + the last component of the host path; ".../shared" without one.
std::string default_mount_point(const std::string& host_path);
// "Folder không tồn tại: {}" unless the host path can be examined.
base::Status check_host_path(const std::string& host_path);
// The host path's own text, checked before anything else: absolute, no ":",
// no line break or other control character.
inline constexpr const char* RELATIVE_PATH_MESSAGE =
    "Đường dẫn thư mục trên máy phải là đường dẫn tuyệt đối (bắt đầu bằng /): ";
inline constexpr const char* COLON_PATH_MESSAGE = "Đường dẫn thư mục chia sẻ không được chứa dấu hai chấm (:).";
inline constexpr const char* CONTROL_PATH_MESSAGE =
    "Đường dẫn thư mục chia sẻ không được chứa ký tự xuống dòng hay ký tự điều khiển.";
base::Status check_host_path_text(const std::string& host_path);

// Rebuilds `name` with its bind mounts plus {host_path, mount point} (one per
// mount point), from one inspect of it under its lock. Answers the added folder.
base::Result<state::SharedFolder> add_mount(const std::string& name, const std::string& host_path,
                                            const std::optional<std::string>& vm_path);
// Rebuilds `name` without the bind mounts at vm_path (rebuilt even when none).
base::Status remove_mount(const std::string& name, const std::string& vm_path);
// Name rule (EMPTY_NAME_MESSAGE, BAD_NAME_MESSAGE) before anything runs,
// engine check, both existence tests (the old name's by one inspect, which
// check_changeable must pass), `refuse_new_name` (when given) on the trimmed
// new name, then the engine's rename of the id that inspect gave, which
// `renamed` (when given) receives; under both names' locks.
base::Status rename_container(const std::string& old_name, const std::string& new_name,
                              const std::function<base::Status(const std::string&)>& refuse_new_name = {},
                              std::string* renamed = nullptr);
// Engine check, sandbox exists and runs (one inspect), then pushes
// "<key_path>.pub" into the container of the id that inspect gave.
base::Status reauthorize(const std::string& name, const std::string& key_path);

// The commands: container half, then the record and the Host block, all
// under the locks of the names they touch (sandbox_locks.h), so that no other
// operation on those names comes between the engine's change and the records.
base::Result<state::SharedFolder> add_shared_folder(const base::AppHandle& app, const std::string& name,
                                                    const std::string& host_path,
                                                    const std::optional<std::string>& vm_path);
base::Status remove_shared_folder(const base::AppHandle& app, const std::string& name, const std::string& vm_path);
base::Status rename_vm(const base::AppHandle& app, const std::string& name, const std::string& new_name);
base::Status reauthorize_vm(const base::AppHandle& app, const std::string& name);

}  // namespace docker::container
