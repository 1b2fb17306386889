/*
 * Registers two task commands in the command table. The launch command finds the IDE bundle and
 * starts `open` on it without waiting. The install command passes the installer's error on
 * unchanged. Both answer JSON null when they succeed.
 */
#include "state/detect_commands.h"

#include "platform/process.h"
#include "state/detect.h"
#include "state/installer.h"

namespace state {
namespace {

base::Answer launch_kiro(const base::AppHandle&, const base::Args&) {
  auto bundle = detect::detect_kiro();
  if (!bundle) return base::err("Không tìm thấy Kiro IDE trên máy này. Hãy cài Kiro trước.");
  platform::Command open;
  open.program = "open";  // along the application's own PATH
  open.args = {bundle->string()};
  open.stdin_mode = platform::Stream::Inherit;
  open.stdout_mode = platform::Stream::Inherit;
  open.stderr_mode = platform::Stream::Inherit;
  // Not waited for: its exit status says nothing we act on.
  auto started = platform::runner().spawn_detached(open);
  // Only a failure to start `open` is reported. An `open` that starts and then exits non-zero
  // still answers null, because its exit is never collected.
  if (!started.ok()) return base::err("Không mở được Kiro: " + started.error());
  return nlohmann::ordered_json(nullptr);
}

base::Answer install_ssh_keygen_now(const base::AppHandle& app, const base::Args&) {
  auto st = installer::install_ssh_keygen(app);
  if (!st.ok()) return st.take_error();
  return nlohmann::ordered_json(nullptr);
}

}  // namespace

void add_detect_commands(base::CommandTable& table) {
  table.add("launch_kiro", base::Runs::Task, launch_kiro);
  table.add("install_ssh_keygen_now", base::Runs::Task, install_ssh_keygen_now);
}

}  // namespace state
