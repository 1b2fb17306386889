// Test support: the engine's `inspect` answer for one container, with just
// the members the sandbox code reads (id, name, state and its times, creation
// time, image, labels, mounts, port binding and published port), for the fake
// runner's rules, and its ContainerRecord.
// Test-only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "docker/container_record.h"
#include "docker/install.h"
#include "docker/names.h"
#include "platform/fake_runner.h"
#include "state/state.h"

namespace docker::container::testing {

// A real engine answer kept under tests/engine/fixtures, `rel` below it.
inline std::string engine_fixture(const std::string& rel) {
  auto path = std::filesystem::path(__FILE__).parent_path() / "../../tests/engine/fixtures" / rel;
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A container id (64 hexadecimal digits) of its own for each name.
inline std::string id_for(const std::string& name) {
  const std::string h = hex16(fnv1a64(name));
  return h + h + h + h;
}

// One container; the setters chain: ContainerJson("box").status("exited").
struct ContainerJson {
  explicit ContainerJson(std::string name = "") : name_(std::move(name)) {}
  ContainerJson& name(std::string v) { name_ = std::move(v); return *this; }
  ContainerJson& status(std::string v) { status_ = std::move(v); return *this; }
  // The engine's last error for the container (State.Error).
  ContainerJson& error(std::string v) { error_ = std::move(v); return *this; }
  ContainerJson& started_at(std::string v) { started_at_ = std::move(v); return *this; }
  ContainerJson& finished_at(std::string v) { finished_at_ = std::move(v); return *this; }
  ContainerJson& created(std::string v) { created_ = std::move(v); return *this; }
  ContainerJson& image(std::string v) { image_ = std::move(v); return *this; }
  ContainerJson& labelled(bool v) { labelled_ = v; return *this; }
  // The owner label's value; nothing: no owner label (made before it).
  ContainerJson& owner(std::optional<std::string> v) { owner_ = std::move(v); return *this; }
  ContainerJson& binds(std::vector<state::SharedFolder> v) { binds_ = std::move(v); return *this; }
  ContainerJson& volumes(SandboxVolumes v) { volumes_ = std::move(v); return *this; }
  ContainerJson& port(std::optional<uint16_t> v) { port_ = v; return *this; }
  // The port the engine publishes now; nothing: none (a stopped Docker container).
  ContainerJson& published(std::optional<uint16_t> v) { published_ = v; return *this; }
  ContainerJson& id(std::string v) { id_ = std::move(v); return *this; }
  // One more label of Config.Labels.
  ContainerJson& label(std::string key, std::string value) { labels_[std::move(key)] = std::move(value); return *this; }

  std::string name_;
  std::string status_ = "running";
  std::string error_;
  std::string started_at_ = "2023-11-14T22:00:00.5Z";
  std::string finished_at_ = "0001-01-01T00:00:00Z";
  std::string created_ = "2023-11-14T21:59:00.25Z";
  std::string image_ = "tarnow-belfry:local";
  bool labelled_ = true;
  std::optional<std::string> owner_;
  std::vector<state::SharedFolder> binds_;
  std::optional<SandboxVolumes> volumes_;  // nothing: default_volumes(name)
  std::optional<uint16_t> port_ = 23000;
  std::optional<uint16_t> published_;
  std::optional<std::string> id_;          // nothing: id_for(name)
  std::map<std::string, std::string> labels_;
};

inline nlohmann::json container_element(const ContainerJson& c) {
  const SandboxVolumes v = c.volumes_.value_or(default_volumes(c.name_));
  nlohmann::json mounts = nlohmann::json::array({
      {{"Type", "volume"}, {"Name", v.home}, {"Source", "/var/lib/docker/volumes/h/_data"}, {"Destination", "/home/ubuntu"}},
      {{"Type", "volume"}, {"Name", v.host_keys}, {"Source", "/var/lib/docker/volumes/k/_data"},
       {"Destination", "/etc/ssh/host_keys"}},
  });
  for (const auto& b : c.binds_) mounts.push_back({{"Type", "bind"}, {"Source", b.host_path}, {"Destination", b.vm_path}});
  nlohmann::json labels = nlohmann::json::object();
  if (c.labelled_) labels["us.halvorix.tarnow"] = "1";
  if (c.owner_) labels["us.halvorix.tarnow.owner"] = *c.owner_;
  for (const auto& [key, value] : c.labels_) labels[key] = value;
  nlohmann::json e = {
      {"Id", c.id_.value_or(id_for(c.name_))},
      {"Name", "/" + c.name_},
      {"Created", c.created_},
      {"State", {{"Status", c.status_}, {"Error", c.error_}, {"StartedAt", c.started_at_}, {"FinishedAt", c.finished_at_}}},
      {"Config", {{"Image", c.image_}, {"Labels", labels}}},
      {"Mounts", mounts},
  };
  if (c.port_)
    e["HostConfig"]["PortBindings"]["22/tcp"] = {{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(*c.port_)}}};
  e["NetworkSettings"]["Ports"] = nlohmann::json::object();
  if (c.published_)
    e["NetworkSettings"]["Ports"]["22/tcp"] = {{{"HostIp", "127.0.0.1"}, {"HostPort", std::to_string(*c.published_)}}};
  return e;
}

inline ContainerRecord record_from(const ContainerJson& c) { return record_of(container_element(c), c.name_); }

inline std::string inspect_json(const ContainerJson& c) { return nlohmann::json::array({container_element(c)}).dump(); }

// Answers the look at a container before work inside it (`container inspect
// NAME`) with a running sandbox of that name and id_for(NAME), so that each
// container a test names counts as this user's sandbox.
inline void labelled(platform::FakeRunner& f) {
  f.on_call({"container", "inspect"}, [](const platform::Command& c) -> base::Result<platform::Output> {
    return platform::FakeRunner::ok(inspect_json(ContainerJson(c.args.back())));
  });
}

}  // namespace docker::container::testing
