// The ids the sandbox user `ubuntu` works as. Bind mounts show the host's
// numeric owners and modes as they are, so a desktop user whose uid is not
// ubuntu's 1000 could neither read their own private folders inside nor own
// what ubuntu writes there. A sandbox created by such a user on an engine
// that keeps the host's ids (rootful Docker) therefore carries the user's uid
// and gid in its container (SANDBOX_UID, SANDBOX_GID), and the image's entry
// script gives them to `ubuntu` when the container starts. Engines that put
// their containers in a user namespace of their own (rootless Docker, Podman
// run by the user, Docker's userns-remap) would turn those ids into
// subordinate ones on the user's files, so there `ubuntu` keeps its ids.
// Blocking (one engine call), any thread but the GTK one.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "docker/cli.h"

namespace docker::container {

struct SandboxUserIds {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const SandboxUserIds&) const = default;
};

// The ids for a sandbox made by a process of `uid`/`gid` on `rt`: none when
// run by root (the image's ubuntu, uid 1000, as ever), on Podman (whose
// containers run rootless for a desktop user), and when the engine remaps the
// ids of its containers itself (`engine_maps_ids`).
std::optional<SandboxUserIds> sandbox_user_ids_for(uid_t uid, gid_t gid, ContainerRuntime rt, bool engine_maps_ids);

// The engine query that tells how Docker runs its containers: its security
// options as one JSON list.
std::vector<std::string> security_options_args();
inline constexpr std::chrono::seconds SECURITY_OPTIONS_LIMIT{30};
// Whether the security options (the query's output) name a rootless daemon
// ("name=rootless") or one that remaps ids ("name=userns"); none when the text
// is not a JSON list of strings.
std::optional<bool> security_options_map_ids(std::string_view json_text);
// Asks the Docker engine the queries use; none when no readable answer comes
// within SECURITY_OPTIONS_LIMIT.
std::optional<bool> docker_maps_ids();

// sandbox_user_ids_for of `uid`/`gid` on the engine the queries use; an
// answer of Docker that cannot be had or read gives no ids, so that no id of
// the user's ends up on files of a host that would remap it.
std::optional<SandboxUserIds> sandbox_user_ids_as(uid_t uid, gid_t gid);
// sandbox_user_ids_as of this process (root: none, without asking the engine).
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
