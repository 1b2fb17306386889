#include "docker/shared_folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/text.h"
#include "docker/actions.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/install.h"
#include "docker/key_pair.h"
#include "docker/operation_record.h"
#include "docker/probe.h"
#include "docker/sandbox_op.h"
#include "docker/recreate.h"
#include "state/ssh_config.h"

namespace docker::container {

namespace {

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

// A new name as the page sent it: the rule's messages, before anything runs.
base::Status check_new_name(const std::string& new_name) {
  const std::string fresh = text::trimmed(new_name);
  if (fresh.empty()) return base::err(EMPTY_NAME_MESSAGE);
  if (!is_valid_sandbox_name(fresh)) return base::err(BAD_NAME_MESSAGE);
  return check_not_backup_name(fresh);
}

base::Status gone(const std::string& name) {
  return base::err("Ruvavaz " + quoted(name) + " không còn tồn tại.");
}

// A mount point given by the caller is used as it is, but a ":" in either path
// of an explicit pair could make the engine read "host:dest:mode" as another
// mount than the one asked for.
base::Status check_explicit_pair(const std::string& host_path, const std::string& mount_point) {
  if (host_path.find(':') != std::string::npos || mount_point.find(':') != std::string::npos)
    return base::err(COLON_PATH_MESSAGE);
  if (text::has_control_character(mount_point)) return base::err(CONTROL_PATH_MESSAGE);
  if (mount_point.front() != '/')
    return base::err("Đường dẫn trong sandbox phải bắt đầu bằng /: " + mount_point);
  return {};
}

// Reads the sandbox once, under its lock, and rebuilds it with the folders
// `change` makes of those it shares now: two shares at once must not both
// start from the same folders and each drop the other's, and folders that
// cannot be read stop the rebuild, which would drop them. The rebuild acts
// on the id of the container read here.
base::Status rebuild_with(
    const std::string& name,
    const std::function<std::vector<state::SharedFolder>(std::vector<state::SharedFolder>)>& change) {
  if (auto r = check_not_option(name); !r.ok()) return r;
  auto locks = SandboxOp::enter({name});
  if (!locks.ok()) return locks.take_error();
  auto sandbox = inspect_record(name);
  if (!sandbox.ok()) return sandbox.take_error();
  // A container gone has no port to keep.
  if (!*sandbox) return base::err(NO_SSH_PORT_MESSAGE);
  if (auto r = check_changeable(**sandbox); !r.ok()) return r;
  return recreate_with_mounts(**sandbox, change((*sandbox)->binds));
}

}  // namespace

std::string default_mount_point(const std::string& host_path) {
  // The last normal component: empty and "." components do not count, and a
  // path that ends in ".." (or has none) has no last component.
  std::string last;
  size_t i = 0;
  while (i <= host_path.size()) {
    size_t j = host_path.find('/', i);
    if (j == std::string::npos) j = host_path.size();
    std::string part = host_path.substr(i, j - i);
    if (!part.empty() && part != ".") last = part;
    i = j + 1;
  }
  if (last.empty() || last == "..") return std::string(HOME_MOUNT_POINT) + "/shared";
  return std::string(HOME_MOUNT_POINT) + "/" + text::decode_lossy(last);
}

base::Status check_host_path_text(const std::string& host_path) {
  // A relative path would be resolved against the application's own working
  // folder; a ":" makes the engine read another mount than the one asked for;
  // a line break has no business in a path and breaks every text it goes into.
  if (text::has_control_character(host_path)) return base::err(CONTROL_PATH_MESSAGE);
  if (host_path.empty() || host_path.front() != '/') return base::err(RELATIVE_PATH_MESSAGE + host_path);
  if (host_path.find(':') != std::string::npos) return base::err(COLON_PATH_MESSAGE);
  return {};
}

base::Status check_host_path(const std::string& host_path) {
  struct stat st{};
  if (host_path.empty() || ::stat(host_path.c_str(), &st) != 0) return base::err("Folder không tồn tại: " + host_path);
  return {};
}

base::Result<state::SharedFolder> add_mount(const std::string& name, const std::string& host_path,
                                            const std::optional<std::string>& vm_path) {
  if (auto r = check_host_path_text(host_path); !r.ok()) return r.take_error();
  if (auto r = check_host_path(host_path); !r.ok()) return r.take_error();
  const bool explicit_point = vm_path && !vm_path->empty();
  const std::string mount_point = explicit_point ? *vm_path : default_mount_point(host_path);
  if (explicit_point) {
    if (auto r = check_explicit_pair(host_path, mount_point); !r.ok()) return r.take_error();
  }
  state::SharedFolder added{host_path, mount_point};
  auto rebuilt = rebuild_with(name, [&](std::vector<state::SharedFolder> mounts) {
    std::erase_if(mounts, [&](const state::SharedFolder& m) { return m.vm_path == mount_point; });
    mounts.push_back(added);
    return mounts;
  });
  if (!rebuilt.ok()) return rebuilt.take_error();
  return added;
}

base::Status remove_mount(const std::string& name, const std::string& vm_path) {
  return rebuild_with(name, [&](std::vector<state::SharedFolder> mounts) {
    std::erase_if(mounts, [&](const state::SharedFolder& m) { return m.vm_path == vm_path; });
    return mounts;
  });
}

base::Status rename_container(const std::string& old_name, const std::string& new_name,
                              const std::function<base::Status(const std::string&)>& refuse_new_name,
                              const std::function<base::Status(const std::string& id)>& before_rename) {
  if (auto r = check_new_name(new_name); !r.ok()) return r;
  const std::string fresh = text::trimmed(new_name);
  if (fresh == old_name) return {};
  if (auto r = check_not_option(old_name); !r.ok()) return r;
  if (auto r = probe::ensure_daemon_running(); !r.ok()) return r;

  // Both names, checked under their locks: not in the middle of the old
  // one's rebuild, and not into a name whose sandbox is being rebuilt (it is
  // under its backup name then, and the name looks free). rename_vm holds
  // them already, until its records are written.
  auto locks = SandboxOp::enter({old_name, fresh}, SandboxOp::Names::Changed);
  if (!locks.ok()) return locks.take_error();
  auto old = inspect_record(old_name);
  if (!old.ok()) return old.take_error();
  if (!*old) return gone(old_name);
  if (auto r = check_changeable(**old); !r.ok()) return r;
  auto new_exists = container_exists(fresh);
  if (!new_exists.ok()) return new_exists.take_error();
  if (*new_exists) return base::err("Đã có sandbox tên " + quoted(fresh) + ". Vui lòng chọn tên khác.");
  if (refuse_new_name)
    if (auto r = refuse_new_name(fresh); !r.ok()) return r;
  // Renamed by the id the engine gave for the old name; a rename that timed
  // out is done once that container holds the new name.
  const std::string id = (*old)->id;
  if (before_rename)
    if (auto r = before_rename(id); !r.ok()) return r;
  return docker_change({"rename", id, fresh}, [&] { return shown_under(id, fresh); }, {"rename", old_name, fresh});
}

base::Status reauthorize(const std::string& name, const std::string& key_path) {
  if (auto r = probe::ensure_daemon_running(); !r.ok()) return r;
  if (auto r = check_not_option(name); !r.ok()) return r;
  auto sandbox = inspect_record(name);
  if (!sandbox.ok()) return sandbox.take_error();
  if (!*sandbox) return gone(name);
  if (auto r = check_changeable(**sandbox); !r.ok()) return r;
  if (!(*sandbox)->running)
    return base::err("Ruvavaz " + quoted(name) + " đang tắt. Hãy bật sandbox trước rồi thử lại.");

  const std::string public_path = key_path + ".pub";
  struct stat st{};
  if (::stat(public_path.c_str(), &st) != 0)
    return base::err("Không tìm thấy public key tại " + public_path + ". Vui lòng kiểm tra đường dẫn khóa SSH.");
  auto bytes = read_public_key(public_path);
  if (!bytes.ok()) return bytes.take_error();
  const std::string key_text = text::decode_lossy(*bytes);
  if (text::trim(key_text).empty()) return base::err("File public key " + public_path + " rỗng.");
  return inject_pubkey((*sandbox)->id, key_text);
}

base::Result<state::SharedFolder> add_shared_folder(const base::AppHandle& app, const std::string& name,
                                                    const std::string& host_path,
                                                    const std::optional<std::string>& vm_path) {
  // What is refused without the engine is refused before waiting for the name.
  if (auto r = check_host_path_text(host_path); !r.ok()) return r.take_error();
  if (auto r = check_host_path(host_path); !r.ok()) return r.take_error();
  if (auto r = check_not_option(name); !r.ok()) return r.take_error();
  // The record's copy follows the rebuild before another change of the name begins.
  auto locks = SandboxOp::enter({name});
  if (!locks.ok()) return locks.take_error();
  auto added = add_mount(name, host_path, vm_path);
  if (!added.ok()) return added.take_error();
  const state::SharedFolder folder = *added;
  auto saved = state::update(app, [&](state::AppState& s) -> base::Status {
    for (auto& vm : s.vms) {
      if (vm.vm_name != name) continue;
      std::erase_if(vm.mounts, [&](const state::SharedFolder& m) { return m.host_path == host_path; });
      vm.mounts.push_back(folder);
      break;
    }
    return {};
  });
  if (!saved.ok()) return saved.take_error();
  return folder;
}

base::Status remove_shared_folder(const base::AppHandle& app, const std::string& name, const std::string& vm_path) {
  if (auto r = check_not_option(name); !r.ok()) return r;
  auto locks = SandboxOp::enter({name});
  if (!locks.ok()) return locks.take_error();
  if (auto r = remove_mount(name, vm_path); !r.ok()) return r;
  return state::update(app, [&](state::AppState& s) -> base::Status {
    for (auto& vm : s.vms) {
      if (vm.vm_name != name) continue;
      std::erase_if(vm.mounts, [&](const state::SharedFolder& m) { return m.vm_path == vm_path; });
      break;
    }
    return {};
  });
}

base::Status rename_vm(const base::AppHandle& app, const std::string& name, const std::string& new_name) {
  const std::string fresh = text::trimmed(new_name);
  if (fresh == name) return {};
  // The page's name reaches no engine unless the rule takes it.
  if (auto r = check_new_name(fresh); !r.ok()) return r;
  if (auto r = check_not_option(name); !r.ok()) return r;
  // Both names stay held until the record and the Host block have moved: a
  // removal or rename of either waits for them, and a reconcile pass that
  // overlaps writes no block for either.
  auto op = SandboxOp::enter({name, fresh}, SandboxOp::Names::Changed);
  if (!op.ok()) return op.take_error();
  // The new name's Host block would take the user's own section of that
  // alias; and a configuration that cannot be written would leave the
  // record moved and the block behind.
  auto alias_free = [&](const std::string& checked) -> base::Status {
    if (auto r = ssh_config::check_alias_free(app, checked); !r.ok()) return r;
    return ssh_config::check_can_write();
  };
  // Written before the engine's rename, removed after the Host block: a
  // crash in between leaves it for the next start, which moves the record
  // and the block to the name the engine shows.
  std::string id;
  auto record = [&](const std::string& renamed) -> base::Status {
    id = renamed;
    OperationRecord planned;
    planned.kind = OperationRecord::Kind::Rename;
    planned.name = name;
    planned.new_name = fresh;
    planned.container_id = id;
    return op->begin_record(planned);
  };
  if (auto r = rename_container(name, fresh, alias_free, record); !r.ok()) return r;

  std::string key_path;
  std::optional<std::string> last_ip;
  auto saved = state::update(app, [&](state::AppState& s) -> base::Status {
    for (auto& vm : s.vms) {
      if (vm.vm_name != name) continue;
      key_path = vm.key_path;
      last_ip = vm.last_ip;
      vm.vm_name = fresh;
      vm.host_alias = fresh;
      return {};
    }
    return base::err("Không tìm thấy sandbox " + quoted(name) + " trong cấu hình.");
  });
  // The engine has the new name: a record that cannot follow it is left
  // for the recovery, which moves it and the block.
  if (!saved.ok()) {
    op->keep_record();
    return saved;
  }

  if (auto r = ssh_config::remove_host_alias(name); !r.ok()) {
    op->keep_record();
    return r;
  }
  // The port of the container renamed, not of whatever holds the new name now.
  const std::optional<uint16_t> port = host_port_for(id);
  auto written = ssh_config::upsert_host(fresh, last_ip.value_or(SANDBOX_IP), port, SANDBOX_USER, key_path);
  if (!written.ok()) op->keep_record();
  return written;
}

base::Status reauthorize_vm(const base::AppHandle& app, const std::string& name) {
  auto loaded = state::load(app);
  if (!loaded.ok()) return loaded.take_error();
  std::string key = state::default_key_path();
  for (const auto& vm : loaded->vms) {
    if (vm.vm_name == name) {
      key = vm.key_path;
      break;
    }
  }
  return reauthorize(name, key);
}

}  // namespace docker::container
