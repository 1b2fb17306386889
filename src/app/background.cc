#include "app/background.h"

#include <thread>

#include "base/dispatcher.h"
#include "sync/sync.h"

namespace app {

namespace detail {

void run_loop(const base::AppHandle& app, std::chrono::nanoseconds interval,
              const std::function<void(const base::AppHandle&)>& pass, const std::function<bool()>& keep_going,
              base::TaskGroup& tasks) {
  // The wait comes first: the first pass starts one interval after the setup
  // step, each later one an interval after the previous pass ended.
  while (tasks.sleep_for(interval)) {
    try {
      pass(app);
    } catch (...) {
      // A pass that fails in an unexpected way is dropped like any other
      // failed pass; the next one comes an interval later.
    }
    if (!keep_going()) return;
  }
}

// The pass reports on its own (events, standard error); the loop keeps
// neither its summary nor its error.
void discard_pass(const base::AppHandle& app) { (void)tarnow::sync::reconcile(app); }

}  // namespace detail

void reconcile_loop(base::AppHandle app) {
  detail::run_loop(app, RECONCILE_INTERVAL, detail::discard_pass, [] { return true; });
}

base::Status setup_hook(const base::AppHandle& app) {
  base::AppHandle copy = app;
  spawn_task([copy]() { reconcile_loop(copy); });
  return {};
}

}  // namespace app
