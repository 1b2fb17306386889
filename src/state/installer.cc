#include "state/installer.h"

namespace installer {

base::Status install_ssh_keygen(const base::AppHandle& app) {
  (void)app;  // the progress events of other platforms would go through it
  return base::err(kNothingToInstallSshKeygen);
}

}  // namespace installer
