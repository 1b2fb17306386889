// Creating a sandbox container: the engine arguments of its create and the
// create itself, which answers the id of the container made. Used by the
// installation and by a rebuild; blocking engine calls, any thread but the
// GTK one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "docker/names.h"
#include "state/state.h"

namespace docker::container {

inline constexpr const char* RESTART_POLICY = "unless-stopped";

// The engine arguments that create (not start) a sandbox container: "create",
// name, host name, label, restart policy, port, both volumes, one "-v" per
// shared folder (backslashes of the host path made "/"), the desktop user's
// ids when the sandbox user works as them (sandbox_user.h), the owner label,
// then the image. The owner label holds `owner_value` (a rebuild carries the
// old container's, empty for one made before the label), this process's uid
// when none is given. An installation's `operation_token` goes into one more
// label (OPERATION_LABEL_KEY), by which its record knows the container.
std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                     const SandboxVolumes& volumes,
                                     const std::optional<std::string>& owner_value = std::nullopt,
                                     const std::string& operation_token = {});
std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port);
// Runs create_args; the error is docker_run's. A create that timed out
// counts as done when the engine shows the labelled container of that name
// made from `image`.
base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port);
// The same, answering the id of the container made.
base::Result<std::string> create_with_mounts(const std::string& name, const std::string& image,
                                             const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                             const SandboxVolumes& volumes,
                                             const std::optional<std::string>& owner_value = std::nullopt,
                                             const std::string& operation_token = {});

}  // namespace docker::container
