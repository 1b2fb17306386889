#include "docker/ports.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/recreate.h"

namespace docker::container {

namespace {

// A listening TCP socket on 127.0.0.1:port, reuse set before the bind; -1 and
// errno on failure.
int open_listener(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0) {
    int saved = errno;
    ::close(fd);
    errno = saved;
    return -1;
  }
  return fd;
}

base::Error socket_error() { return base::err(base::os_error(errno)); }

base::Result<uint16_t> system_chosen_port() {
  int fd = open_listener(0);
  if (fd < 0) return socket_error();
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    auto e = socket_error();
    ::close(fd);
    return e;
  }
  ::close(fd);
  return static_cast<uint16_t>(ntohs(addr.sin_port));
}

}  // namespace

uint16_t preferred_port(std::string_view name) {
  return static_cast<uint16_t>(PORT_RANGE_FIRST + fnv1a64(name) % PORT_RANGE_SIZE);
}

bool port_is_free(uint16_t port) {
  int fd = open_listener(port);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

base::Result<uint16_t> pick_port_with(const std::string& name, const std::function<bool(uint16_t)>& is_free) {
  const uint64_t h = fnv1a64(name) % PORT_RANGE_SIZE;
  for (uint64_t i = 0; i < PORT_RANGE_SIZE; ++i) {
    const auto port = static_cast<uint16_t>(PORT_RANGE_FIRST + (h + i) % PORT_RANGE_SIZE);
    if (is_free(port)) return port;
  }
  return system_chosen_port();
}

base::Result<uint16_t> pick_port_for(const std::string& name) { return pick_port_with(name, port_is_free); }

bool is_port_conflict(std::string_view message) {
  const std::string lower = text::ascii_lower(message);
  auto has = [&](const char* phrase) { return lower.find(phrase) != std::string::npos; };
  return has("port is already allocated") || has("address already in use") || (has("bind for") && has("failed"));
}

namespace {

// Rebuilds the sandbox, read under its lock, on a newly chosen port with the
// shared folders its record holds.
base::Result<uint16_t> heal(const ContainerRecord& sandbox) {
  auto port = pick_port_for(sandbox.name);
  if (!port.ok()) return port.take_error();
  if (auto r = recreate_preserving(sandbox, *port, sandbox.binds); !r.ok()) return r.take_error();
  return *port;
}

}  // namespace

base::Result<uint16_t> heal_port(const std::string& name) {
  // Without the folders the rebuild would drop them: an unreadable answer
  // stops it. Read and rebuild as one, like a share.
  auto lock = RebuildLock::acquire(name);
  if (!lock.ok()) return lock.take_error();
  auto read = inspect_record(name);
  if (!read.ok()) return read.take_error();
  if (!*read) return base::err("docker inspect " + name + " failed: no such container", base::ErrorKind::NotFound);
  return heal(**read);
}

base::Result<std::optional<uint16_t>> heal_if_port_conflict(const std::string& name) {
  const std::optional<uint16_t> nothing;
  // A rebuild under way (here or in another process) has its new container
  // "created" on the port its backup still holds: that is no conflict to repair.
  auto lock = RebuildLock::try_acquire(name);
  if (!lock.ok()) return lock.take_error();
  if (!*lock) return nothing;
  // A pass looks at every sandbox: one whose description cannot be read now
  // is looked at again at the next pass.
  auto out = platform::runner().run(cli::engine_cmd({"inspect", name}));
  if (!out.ok()) return out.take_error();
  if (!out->success()) return nothing;
  nlohmann::json doc = base::parse_json_or_discarded(out->out);
  if (!doc.is_array() || doc.empty()) return nothing;
  const std::optional<ContainerRecord> found = record_if_named(doc[0], name);
  if (!found) return nothing;
  const ContainerRecord& sandbox = *found;

  bool repair = false;
  if (sandbox.last_error == base::ErrorKind::PortConflict) {
    repair = true;
  } else if (sandbox.status == "created" && sandbox.configured_port) {
    repair = !port_is_free(*sandbox.configured_port);
  }
  if (!repair) return nothing;
  // The record was read under the lock, with the folders: it is the rebuild's.
  auto healed = heal(sandbox);
  if (!healed.ok()) return healed.take_error();
  return std::optional<uint16_t>(*healed);
}

}  // namespace docker::container
