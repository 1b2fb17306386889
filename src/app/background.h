// The background reconcile loop and the setup step that starts it once the
// window shell's event loop is ready.
#pragma once

#include "base/app_handle.h"
#include "base/result.h"

namespace app {

// Starts the loop as a detached task and returns at once; never fails.
base::Status setup_hook(const base::AppHandle& app);

}  // namespace app
