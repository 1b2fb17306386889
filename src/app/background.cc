#include "app/background.h"

namespace app {

base::Status setup_hook(const base::AppHandle& app) {
  (void)app;
  return {};
}

}  // namespace app
