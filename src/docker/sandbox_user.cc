#include "docker/sandbox_user.h"

#include <unistd.h>

#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "docker/container.h"
#include "platform/process.h"

namespace docker::container {

namespace {
// A test's answer for sandbox_user_ids(), when one is set; guarded by override_mu.
std::mutex override_mu;
std::optional<std::optional<SandboxUserIds>> override_ids;

// The list is a few short words; anything longer is no answer of Docker's.
constexpr size_t SECURITY_OPTIONS_MAX_BYTES = 64 * 1024;

// One option is "name=seccomp,profile=default": its comma-separated fields.
bool option_maps_ids(std::string_view option) {
  while (true) {
    size_t comma = option.find(',');
    std::string_view field = text::trim(option.substr(0, comma));
    if (field == "name=rootless" || field == "name=userns") return true;
    if (comma == std::string_view::npos) return false;
    option.remove_prefix(comma + 1);
  }
}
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

std::optional<SandboxUserIds> sandbox_user_ids_for(uid_t uid, gid_t gid, ContainerRuntime rt, bool engine_maps_ids) {
  if (uid == 0 || rt != ContainerRuntime::Docker || engine_maps_ids) return std::nullopt;
  return SandboxUserIds{uid, gid};
}

std::vector<std::string> security_options_args() { return {"info", "--format", "{{json .SecurityOptions}}"}; }

std::optional<bool> security_options_map_ids(std::string_view json_text) {
  if (json_text.size() > SECURITY_OPTIONS_MAX_BYTES) return std::nullopt;
  const nlohmann::json list = base::parse_json_or_discarded(json_text);
  if (list.is_null()) return false;  // a daemon without options prints null
  if (!list.is_array()) return std::nullopt;
  bool maps = false;
  for (const auto& option : list) {
    if (!option.is_string()) return std::nullopt;
    if (option_maps_ids(option.get_ref<const std::string&>())) maps = true;
  }
  return maps;
}

std::optional<bool> docker_maps_ids() {
  // Asked only while the engine the thread drives is Docker.
  platform::Command cmd = cli::engine_cmd(security_options_args());
  cmd.timeout = SECURITY_OPTIONS_LIMIT;
  cmd.max_output = SECURITY_OPTIONS_MAX_BYTES;
  cmd.stderr_mode = platform::Stream::Null;
  auto r = platform::runner().run(cmd);
  if (!r.ok() || !r->success() || r->out_truncated) return std::nullopt;
  const std::string out = text::decode_trimmed(r->out);
  return security_options_map_ids(out);
}

std::optional<SandboxUserIds> sandbox_user_ids_as(uid_t uid, gid_t gid) {
  const ContainerRuntime rt = query_runtime();
  if (uid == 0 || rt != ContainerRuntime::Docker) return sandbox_user_ids_for(uid, gid, rt, false);
  const std::optional<bool> maps = docker_maps_ids();
  return sandbox_user_ids_for(uid, gid, rt, maps.value_or(true));
}

std::optional<SandboxUserIds> sandbox_user_ids() {
  {
    std::lock_guard<std::mutex> lock(override_mu);
    if (override_ids) return *override_ids;
  }
  // Root first: a root run never needs the engine selection for this.
  if (::getuid() == 0) return std::nullopt;
  return sandbox_user_ids_as(::getuid(), ::getgid());
}

std::vector<std::string> sandbox_user_args(const std::optional<SandboxUserIds>& ids) {
  if (!ids) return {};
  return {"-e", "SANDBOX_UID=" + std::to_string(ids->uid), "-e", "SANDBOX_GID=" + std::to_string(ids->gid)};
}

}  // namespace docker::container
