#include "docker/sandbox_user.h"

#include <unistd.h>

#include "docker/container.h"

namespace docker::container {

std::optional<SandboxUserIds> sandbox_user_ids_for(uid_t uid, gid_t gid, ContainerRuntime rt) {
  if (uid == 0 || rt != ContainerRuntime::Docker) return std::nullopt;
  return SandboxUserIds{uid, gid};
}

std::optional<SandboxUserIds> sandbox_user_ids() {
  // Root first: a root run never needs the engine selection for this.
  if (::getuid() == 0) return std::nullopt;
  return sandbox_user_ids_for(::getuid(), ::getgid(), query_runtime());
}

std::vector<std::string> sandbox_user_args(const std::optional<SandboxUserIds>& ids) {
  if (!ids) return {};
  return {"-e", "SANDBOX_UID=" + std::to_string(ids->uid), "-e", "SANDBOX_GID=" + std::to_string(ids->gid)};
}

}  // namespace docker::container
