#include "docker/sandbox_user.h"

#include <unistd.h>

#include <mutex>

#include "docker/container.h"

namespace docker::container {

namespace {
// A test's answer for sandbox_user_ids(), when one is set; guarded by override_mu.
std::mutex override_mu;
std::optional<std::optional<SandboxUserIds>> override_ids;
}  // namespace

ScopedSandboxUserIds::ScopedSandboxUserIds(std::optional<SandboxUserIds> ids) {
  std::lock_guard<std::mutex> lock(override_mu);
  previous_ = override_ids;
  override_ids = ids;
}

ScopedSandboxUserIds::~ScopedSandboxUserIds() {
  std::lock_guard<std::mutex> lock(override_mu);
  override_ids = previous_;
}

std::optional<SandboxUserIds> sandbox_user_ids_for(uid_t uid, gid_t gid, ContainerRuntime rt) {
  if (uid == 0 || rt != ContainerRuntime::Docker) return std::nullopt;
  return SandboxUserIds{uid, gid};
}

std::optional<SandboxUserIds> sandbox_user_ids() {
  {
    std::lock_guard<std::mutex> lock(override_mu);
    if (override_ids) return *override_ids;
  }
  // Root first: a root run never needs the engine selection for this.
  if (::getuid() == 0) return std::nullopt;
  return sandbox_user_ids_for(::getuid(), ::getgid(), query_runtime());
}

std::vector<std::string> sandbox_user_args(const std::optional<SandboxUserIds>& ids) {
  if (!ids) return {};
  return {"-e", "SANDBOX_UID=" + std::to_string(ids->uid), "-e", "SANDBOX_GID=" + std::to_string(ids->gid)};
}

}  // namespace docker::container
