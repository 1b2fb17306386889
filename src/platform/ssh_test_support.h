// Test support for the tests that ssh into a sandbox on a real engine: a
// sandbox just (re)started may greet and then reset the first connections
// while its sshd settles, on a busy machine for a while. ssh's own failures
// (status 255) are tried again for up to two minutes, as the window tests
// do; what the remote command answers comes back at once. Test-only.
#pragma once

#include <chrono>
#include <thread>

#include "platform/process.h"

namespace platform::testing {

inline base::Result<Output> run_ssh_patiently(ProcessRunner& runner, const Command& ssh,
                                              std::chrono::milliseconds patience = std::chrono::minutes(2),
                                              std::chrono::milliseconds pause = std::chrono::milliseconds(500)) {
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (true) {
    auto ran = runner.run(ssh);
    if (!ran.ok() || !ran->exited || ran->exit_code != 255 || std::chrono::steady_clock::now() >= deadline) return ran;
    std::this_thread::sleep_for(pause);
  }
}

}  // namespace platform::testing
