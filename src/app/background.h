// The background reconcile loop and the setup step that starts it once the
// window shell's event loop is ready. The loop is one task of the process's
// task group and ends when the group shuts down; its passes never overlap
// each other.
#pragma once

#include <chrono>
#include <functional>

#include "base/app_handle.h"
#include "base/result.h"
#include "base/tasks.h"

namespace app {

inline constexpr std::chrono::seconds RECONCILE_INTERVAL{30};
// The longest the start-up recovery waits for the window's first page load.
inline constexpr std::chrono::milliseconds FIRST_PAGE_WAIT{5000};

// Starts the loop as a detached task and returns at once; never fails. The
// task first mends rebuilds that a previous run left halfway, once the
// window's first page load has ended; passes from the page wait for that (and
// no longer when the task cannot start).
base::Status setup_hook(const base::AppHandle& app);

// Until shut-down: sleep RECONCILE_INTERVAL, run one reconcile pass, drop its
// outcome (an unexpected failure included).
void reconcile_loop(base::AppHandle app);

namespace detail {
// The loop's rhythm with the interval and the pass given, for tests: sleeps
// `interval`, runs `pass`, and repeats while `keep_going()` holds after a pass
// and `tasks` is not shutting down (which also cuts a wait short).
void run_loop(const base::AppHandle& app, std::chrono::nanoseconds interval,
              const std::function<void(const base::AppHandle&)>& pass, const std::function<bool()>& keep_going,
              base::TaskGroup& tasks = base::process_tasks());
// One reconcile pass whose summary or error is dropped, as the loop runs it,
// after mending the rebuilds that no one runs any more.
void discard_pass(const base::AppHandle& app);
// The setup step's work, its task in `tasks`: the recovery once the first page
// has loaded (app.wait_for_first_page), then the loop.
void start_background(const base::AppHandle& app, base::TaskGroup& tasks);
}  // namespace detail

}  // namespace app
