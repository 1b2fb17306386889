// One container as a single `inspect` showed it: what the commands that
// change a sandbox need to know of it, read once, so that every later step
// acts on the id the engine gave for the name rather than on the name, which
// another process may take meanwhile. A plain value; blocking engine call in
// inspect_record, any thread but the GTK one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "docker/names.h"
#include "state/state.h"

namespace docker::container {

struct ContainerRecord {
  std::string id;
  std::string name;      // the name it was inspected by
  bool labelled = false; // carries SANDBOX_LABEL
  std::string owner;     // the owner label's value; empty: none (made before the label)
  std::string status;    // State.Status: "running", "exited", "created", ...
  bool running = false;
  // What State.Error, the engine's last error for the container, says went wrong.
  base::ErrorKind last_error = base::ErrorKind::Other;
  std::string image;  // Config.Image, as created
  SandboxVolumes volumes;
  std::vector<state::SharedFolder> binds;      // the shared folders (bind_mounts_of)
  std::optional<uint16_t> configured_port;     // HostConfig's binding of 22/tcp
  std::optional<uint16_t> published_port;      // NetworkSettings' binding of 22/tcp, while published

  // The port a rebuild keeps: the published one, else the configured one.
  std::optional<uint16_t> ssh_port() const { return published_port ? published_port : configured_port; }
  bool operator==(const ContainerRecord&) const = default;
};

// The record of one inspect element; `name` is the name it was asked for.
ContainerRecord record_of(const nlohmann::json& element, const std::string& name);
// The host port NetworkSettings publishes for 22/tcp (the binding on
// SANDBOX_IP first); nothing while the engine publishes none.
std::optional<uint16_t> published_host_port(const nlohmann::json& element);
// record_of for the element an inspect of `name` answered; nothing when it
// is another container's (the engine took the name for the start of its id).
std::optional<ContainerRecord> record_if_named(const nlohmann::json& element, const std::string& name);
// One `inspect` of `name` (inspect_element, record_if_named): nothing when
// no container has that name; an error when the answer cannot be had or read.
base::Result<std::optional<ContainerRecord>> inspect_record(const std::string& name);
// The sandbox `name` as work inside it (exec) needs it: one `container
// inspect` of the name (inspect_container_element, record_if_named) that
// check_changeable passes, or its refusal. Every exec then runs on the
// record's id, so a container that takes the name meanwhile runs none of it.
// Nothing when no container has that name.
base::Result<std::optional<ContainerRecord>> inspect_exec_target(const std::string& name);
// check_mine's refusals for the record, and a record the engine gave no id
// ("docker inspect {name} failed: the engine's answer names no container"):
// whatever changes a container acts on that id.
base::Status check_changeable(const ContainerRecord& record);

}  // namespace docker::container
