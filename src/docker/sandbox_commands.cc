// The sandbox commands of the page: install, list, sizes, name suggestion and
// removal. Each reads its arguments, calls the sandbox module and answers.
#include "docker/sandbox_commands.h"

#include "docker/actions.h"
#include "docker/recreate.h"
#include "docker/install.h"
#include "state/state.h"

namespace docker {

namespace container = docker::container;

// Registers five commands, all run as tasks; an error from reading arguments or from the container
// module is returned as the answer, and success answers with JSON.
void add_sandbox_commands(base::CommandTable& table) {
  table.add("install_vm", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto raw = args.record("opts");
    if (!raw.ok()) return raw.take_error();
    // A missing or malformed "opts" record fails with the argument reader's own error, but a
    // record that reads yet fails read_install_opts is reported as an invalid "opts" with the
    // parser's message.
    auto opts = container::read_install_opts(*raw);
    if (!opts.ok()) return args.invalid("opts", opts.error());
    auto ip = container::install_vm(app, *opts);
    if (!ip.ok()) return ip.take_error();
    return nlohmann::ordered_json(*ip);
  });

  table.add("remove_vm", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name.ok()) return name.take_error();
    if (auto s = container::remove_vm(app, *name); !s.ok()) return s.take_error();
    // Success carries no data, so the answer is JSON null.
    return nlohmann::ordered_json(nullptr);
  });

  table.add("list_vms", base::Runs::Task, [](const base::AppHandle& app, const base::Args&) -> base::Answer {
    container::startup_recovery::wait();  // a backup a crash left is no sandbox of its own
    auto vms = container::list_vms(app);
    if (!vms.ok()) return vms.take_error();
    return state::to_json(*vms);
  });

  table.add("sandbox_sizes", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    // Reads no arguments and has no failure path.
    return container::to_json(container::sandbox_sizes());
  });

  table.add("suggest_vm_name", base::Runs::Task, [](const base::AppHandle& app, const base::Args& args) -> base::Answer {
    // The "base" argument is optional; whatever optional_text yields is passed to suggest_name
    // unchanged.
    auto base_name = args.optional_text("base");
    if (!base_name.ok()) return base_name.take_error();
    auto name = container::suggest_name(app, *base_name);
    if (!name.ok()) return name.take_error();
    return nlohmann::ordered_json(*name);
  });
}

}  // namespace docker
