// Installers for missing host tools. On this platform there is nothing to
// install: every operation fails at once, starting, fetching and writing
// nothing. Any thread.
#pragma once

#include "base/app_handle.h"
#include "base/result.h"

namespace installer {

inline constexpr const char* kNothingToInstallSshKeygen = "ssh-keygen has nothing to install on this platform";

// Always fails with kNothingToInstallSshKeygen; sends no event.
base::Status install_ssh_keygen(const base::AppHandle& app);

}  // namespace installer
