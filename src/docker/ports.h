// The SSH port of a sandbox: the stable choice from the name's FNV-1a hash
// (fnv1a64/hex16 are declared in docker/install.h and shared with the image
// label), the engine's port-conflict texts, and the repair that rebuilds a
// sandbox on a new port. Stateless; blocking calls, any thread but the GTK one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "docker/install.h"

namespace docker::container {

inline constexpr uint16_t PORT_RANGE_FIRST = 20000;
inline constexpr uint16_t PORT_RANGE_SIZE = 10000;

// 20000 + FNV-1a-64(name) % 10000: the first candidate for the name.
uint16_t preferred_port(std::string_view name);
// A listening socket can be opened on 127.0.0.1:port right now (closed at once).
bool port_is_free(uint16_t port);
// The first free port from preferred_port, wrapping within 20000..29999; a
// system-chosen port when none is free; the socket error when even that fails.
base::Result<uint16_t> pick_port_for(const std::string& name);
// pick_port_for with the freeness test given (tests).
base::Result<uint16_t> pick_port_with(const std::string& name, const std::function<bool(uint16_t)>& is_free);

// An engine error (or a container's last error) that says the port is taken;
// engine_error_kind (container.h) reads it as base::ErrorKind::PortConflict,
// which is what callers branch on.
bool is_port_conflict(std::string_view text);

// Rebuilds the sandbox on a newly chosen port with its shared folders; it is
// running afterwards. Answers the new port.
base::Result<uint16_t> heal_port(const std::string& name);
// For a sandbox that does not run: repairs it when its last error names a
// taken port, or when it was never started and its configured port is taken.
// The new port, or nothing when nothing was done.
base::Result<std::optional<uint16_t>> heal_if_port_conflict(const std::string& name);

}  // namespace docker::container
