// The ids the sandbox user `ubuntu` works as. Bind mounts show the host's
// numeric owners and modes as they are, so a desktop user whose uid is not
// ubuntu's 1000 could neither read their own private folders inside nor own
// what ubuntu writes there. A sandbox created by such a user therefore carries
// the user's uid and gid in its container (SANDBOX_UID, SANDBOX_GID), and the
// image's entry script gives them to `ubuntu` when the container starts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

#include "docker/cli.h"

namespace docker::container {

struct SandboxUserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const SandboxUserIds&) const = default;
};

// The ids for a sandbox made by a process of `uid`/`gid` on `rt`: none when
// run by root (the image's ubuntu, uid 1000, as ever) and none on Podman,
// whose containers run rootless for a desktop user and map ids themselves.
std::optional<SandboxUserIds> sandbox_user_ids_for(uid_t uid, gid_t gid, ContainerRuntime rt);
// sandbox_user_ids_for of this process and the engine its queries use.
std::optional<SandboxUserIds> sandbox_user_ids();

// For tests: sandbox_user_ids() answers `ids` (none included) in every thread
// while the object lives, whoever runs the test.
class ScopedSandboxUserIds {
 public:
  explicit ScopedSandboxUserIds(std::optional<SandboxUserIds> ids);
  ~ScopedSandboxUserIds();
  ScopedSandboxUserIds(const ScopedSandboxUserIds&) = delete;
  ScopedSandboxUserIds& operator=(const ScopedSandboxUserIds&) = delete;

 private:
  std::optional<std::optional<SandboxUserIds>> previous_;
};

// The `create` options that hand the ids to the container; none without ids.
std::vector<std::string> sandbox_user_args(const std::optional<SandboxUserIds>& ids);

}  // namespace docker::container
