// A sandbox's SSH host keys as the user's known_hosts pins them: read from
// the container before a removal takes it and its host-keys volume away, and
// forgotten in ~/.ssh/known_hosts once it is gone, so that a sandbox made
// again under the name (and so on the same port, with new keys) is not taken
// for a changed host. Blocking; any worker thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/known_hosts.h"

namespace docker::container {

// What a removal forgets: the names ssh records the sandbox under (its
// address with each port it binds) and its own host keys; `unread` says why
// there is nothing to forget when the keys could not be had.
struct HostKeyPins {
  std::vector<std::string> names;
  std::vector<known_hosts::HostKey> keys;
  std::string unread;
};

// The pins of the sandbox container `name`, when it is this user's sandbox
// (check_mine): its ports from `inspect`, its public host keys copied out of
// it by the id the engine gives (a stopped container too), each bounded in
// size and time.
HostKeyPins read_host_key_pins(const std::string& name);

// Takes the pins out of the user's known_hosts; what it cannot do, or leaves,
// it says on standard error, naming the sandbox.
void forget_host_key_pins(const std::string& name, const HostKeyPins& pins);

// The content of the first regular file of a tar stream (what `cp ... -`
// prints), at most `max` bytes; nothing for a stream that does not hold one
// whole.
std::optional<std::string> first_file_of_tar(std::string_view tar, size_t max);

}  // namespace docker::container
