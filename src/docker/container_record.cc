/*
 * Turns one `inspect` element into a ContainerRecord and fetches such a record by name.
 * inspect_record and inspect_exec_target each run a single engine inspect: the general one or the
 * containers-only one. record_if_named then drops an answer whose Name is not the one asked for,
 * and record_of reads every field from that same element. inspect_exec_target also applies
 * check_changeable, so its caller gets a record it may act on by id, the refusal, or nothing for
 * an unknown name.
 */
#include "docker/container_record.h"

#include "docker/container.h"

namespace docker::container {

std::optional<uint16_t> published_host_port(const nlohmann::json& element) {
  // The SSH configuration points at SANDBOX_IP: its binding counts first.
  return bound_ssh_port(element, "NetworkSettings", "Ports", true);
}

// All fields come from one element, so the id, labels, state, mounts and ports describe the same
// moment of the container.
ContainerRecord record_of(const nlohmann::json& element, const std::string& name) {
  ContainerRecord r;
  r.id = element_id(element);
  r.name = name;
  r.labelled = element_labelled(element);
  r.owner = element_owner_value(element);
  r.status = element_state(element, "Status");
  r.running = element_running(element);
  const std::string last_error = element_state(element, "Error");
  if (!last_error.empty()) r.last_error = engine_error_kind(last_error);
  r.image = element_image(element);
  r.volumes = volumes_from_inspect(element, r.name);
  r.binds = bind_mounts_of(element);
  r.configured_port = configured_host_port(element);
  r.published_port = published_host_port(element);
  return r;
}

std::optional<ContainerRecord> record_if_named(const nlohmann::json& element, const std::string& name) {
  // The engine also takes the start of an id for a name: a container it
  // found that way holds another name, and none holds this one.
  if (const std::string shown = element_name(element); !shown.empty() && shown != name) return std::nullopt;
  return record_of(element, name);
}

base::Result<std::optional<ContainerRecord>> inspect_record(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return std::optional<ContainerRecord>{};
  return record_if_named(**element, name);
}

base::Result<std::optional<ContainerRecord>> inspect_exec_target(const std::string& name) {
  auto element = inspect_container_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return std::optional<ContainerRecord>{};
  std::optional<ContainerRecord> record = record_if_named(**element, name);
  // A missing container is not checked: it comes back as an empty optional for the caller to
  // report.
  if (record)
    if (auto mine = check_changeable(*record); !mine.ok()) return mine.take_error();
  return record;
}

base::Status check_changeable(const ContainerRecord& record) {
  if (auto mine = check_mine(record.labelled, record.owner, record.name); !mine.ok()) return mine;
  // check_mine runs first, so a container that is foreign or another user's gets that refusal even
  // when its id is also empty.
  if (record.id.empty())
    return base::err("docker inspect " + record.name + " failed: the engine's answer names no container");
  return {};
}

}  // namespace docker::container
