/*
 * Builds the engine arguments that create a sandbox container, then runs that create, answering
 * either a status or the new container's id. Both runners give docker_change a check, made_from,
 * which inspects the engine for a container of that name that carries the sandbox label and was
 * made from the same image. The id-answering create tries three sources in order: the id that
 * check found, then the last hex line the create printed, then a fresh inspection after the call.
 */
#include "docker/create.h"

#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/operation_record.h"
#include "docker/sandbox_user.h"

namespace docker::container {

namespace {

// The id of the container `name` when the engine shows one that this very
// create made: labelled, and created from `image`.
std::optional<std::string> made_from(const std::string& name, const std::string& image) {
  // An engine error and an absent container both end as nullopt, so callers cannot tell them
  // apart.
  auto e = inspect_element(name);
  if (!e.ok() || !*e) return std::nullopt;
  // A container of the same name that lacks the label, or comes from another image, is not taken
  // as this create's.
  if (!element_labelled(**e) || !same_image_ref(element_image(**e), image)) return std::nullopt;
  std::string id = element_id(**e);
  if (id.empty()) return std::nullopt;
  return id;
}

// The container id that `create` prints as its last line (both engines).
std::optional<std::string> printed_id(const std::string& out) {
  // Keeps the last non-blank line, trimmed, so earlier lines such as pull progress are passed
  // over.
  std::string last;
  for (std::string_view line : text::lines(out))
    if (!text::trim(line).empty()) last = text::trimmed(line);
  // The range 12 to 64 admits both a short id and a full one.
  if (last.size() < 12 || last.size() > 64) return std::nullopt;
  // Only lowercase hex counts, so a warning printed last yields nothing rather than a wrong id.
  if (last.find_first_not_of("0123456789abcdef") != std::string::npos) return std::nullopt;
  return last;
}

}  // namespace

std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                     const SandboxVolumes& volumes, const std::optional<std::string>& owner_value,
                                     const std::string& operation_token) {
  std::vector<std::string> args = {
      "create",
      "--name", name,
      "--hostname", name,
      "--label", SANDBOX_LABEL,
      "--restart", RESTART_POLICY,
      "-p", "127.0.0.1:" + std::to_string(port) + ":22/tcp",
      "-v", volumes.home + ":" + HOME_MOUNT_POINT,
      "-v", volumes.host_keys + ":" + HOST_KEYS_MOUNT_POINT,
  };
  for (const auto& m : mounts) {
    std::string host = m.host_path;
    // A host path C:\Users\me becomes C:/Users/me before it is joined to the sandbox path.
    for (char& c : host)
      if (c == '\\') c = '/';
    args.push_back("-v");
    args.push_back(host + ":" + m.vm_path);
  }
  for (auto& a : sandbox_user_args(sandbox_user_ids())) args.push_back(std::move(a));
  // Given even when empty: a snapshot carries its maker's label, which an
  // empty value overrides for a sandbox made before the label.
  args.push_back("--label");
  args.push_back(owner_value ? owner_label(*owner_value) : owner_label());
  // An empty token adds no label at all.
  if (!operation_token.empty()) {
    args.push_back("--label");
    args.push_back(std::string(OPERATION_LABEL_KEY) + "=" + operation_token);
  }
  // The image comes last, after every option.
  args.push_back(image);
  return args;
}

std::vector<std::string> create_args(const std::string& name, const std::string& image,
                                     const std::vector<state::SharedFolder>& mounts, uint16_t port) {
  return create_args(name, image, mounts, port, default_volumes(name));
}

base::Status create_with_mounts(const std::string& name, const std::string& image,
                                const std::vector<state::SharedFolder>& mounts, uint16_t port) {
  return docker_change(create_args(name, image, mounts, port), [&] { return made_from(name, image).has_value(); });
}

base::Result<std::string> create_with_mounts(const std::string& name, const std::string& image,
                                             const std::vector<state::SharedFolder>& mounts, uint16_t port,
                                             const SandboxVolumes& volumes, const std::optional<std::string>& owner_value,
                                             const std::string& operation_token) {
  std::optional<std::string> late;
  // The check stores what it found in `late`, which it captures by reference, so an id found there
  // is not looked up again.
  auto out = docker_change_output(create_args(name, image, mounts, port, volumes, owner_value, operation_token), [&] {
    late = made_from(name, image);
    return late.has_value();
  });
  if (!out.ok()) return out.take_error();
  if (late) return *late;
  if (auto id = printed_id(*out)) return *id;
  // Nothing readable printed: the engine's description tells which container it made.
  if (auto id = made_from(name, image)) return *id;
  return base::err("docker create " + name + " failed: the engine did not name the container it made");
}

}  // namespace docker::container
