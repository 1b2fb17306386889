#include "app/background.h"

#include <thread>

#include "docker/operation_record.h"
#include "docker/recreate.h"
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
void discard_pass(const base::AppHandle& app) {
  // An installation, removal or rename cut short leaves its record, and a
  // rebuild cut short a backup that is no sandbox of its own: both mended at
  // the next pass, whenever they came about (a crash, a record the start
  // could not finish, a rollback that could not give the name back, a step
  // the engine finished after its time limit).
  docker::container::mend_interrupted_operations(app);
  docker::container::mend_interrupted_rebuilds(app);
  (void)tarnow::sync::reconcile(app);
}

}  // namespace detail

void reconcile_loop(base::AppHandle app) {
  detail::run_loop(app, RECONCILE_INTERVAL, detail::discard_pass, [] { return true; });
}

namespace detail {

void start_background(const base::AppHandle& app, base::TaskGroup& tasks) {
  base::AppHandle copy = app;
  // Operations and rebuilds that a previous run left halfway are mended
  // before any pass (the page's first sync_now waits for it), on the loop's
  // own task.
  docker::container::startup_recovery::arm();
  const bool started = tasks.spawn([copy, &tasks]() {
    // The engine's programs would take the processor from the window's first
    // frame; the page's own first commands come after its load anyway.
    if (copy.wait_for_first_page) copy.wait_for_first_page(FIRST_PAGE_WAIT);
    docker::container::startup_recovery::run(copy);
    run_loop(copy, RECONCILE_INTERVAL, discard_pass, [] { return true; }, tasks);
  });
  // No task, no recovery: the page's passes must not wait for one.
  if (!started) docker::container::startup_recovery::open();
}

}  // namespace detail

base::Status setup_hook(const base::AppHandle& app) {
  detail::start_background(app, base::process_tasks());
  return {};
}

}  // namespace app
