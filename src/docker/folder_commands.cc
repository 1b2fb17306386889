// The page's commands that share and unshare folders, rename and re-authorise
// a sandbox: each reads its arguments and calls docker/shared_folders.h.
#include "docker/folder_commands.h"

#include "docker/shared_folders.h"
#include "state/state.h"

namespace docker {

namespace dc = docker::container;

void add_folder_commands(base::CommandTable& table) {
  // Each command reads its arguments in order and answers the first argument error before it
  // touches any sandbox, so hostPath is read only after name has been found.
  table.add("add_shared_folder", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name.ok()) return name.take_error();
    auto host_path = args.required_text("hostPath");
    if (!host_path.ok()) return host_path.take_error();
    // vmPath may be left out; whatever optional_text yields is passed on as is.
    auto vm_path = args.optional_text("vmPath");
    if (!vm_path.ok()) return vm_path.take_error();
    auto added = dc::add_shared_folder(app, *name, *host_path, *vm_path);
    if (!added.ok()) return added.take_error();
    // Adding answers the folder as recorded, in state's JSON form, while the other three commands
    // answer null on success.
    return state::to_json(*added);
  });
  table.add("remove_shared_folder", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name.ok()) return name.take_error();
    auto vm_path = args.required_text("vmPath");
    if (!vm_path.ok()) return vm_path.take_error();
    // An error from the removal is answered unchanged.
    if (auto r = dc::remove_shared_folder(app, *name, *vm_path); !r.ok()) return r.take_error();
    return nlohmann::ordered_json(nullptr);
  });
  table.add("rename_vm", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name.ok()) return name.take_error();
    // Both names must be present as text; this command checks nothing else about them.
    auto new_name = args.required_text("newName");
    if (!new_name.ok()) return new_name.take_error();
    if (auto r = dc::rename_vm(app, *name, *new_name); !r.ok()) return r.take_error();
    return nlohmann::ordered_json(nullptr);
  });
  table.add("reauthorize_vm", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name.ok()) return name.take_error();
    // Only the sandbox name is needed here.
    if (auto r = dc::reauthorize_vm(app, *name); !r.ok()) return r.take_error();
    return nlohmann::ordered_json(nullptr);
  });
}

}  // namespace docker
