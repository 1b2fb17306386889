// The application's background tasks: detached threads that are counted, so
// that closing the window can stop the loop and let running tasks end before
// the process does, instead of destroying process-wide objects under them.
// Any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>

namespace base {

class TaskGroup {
 public:
  // Starts `fn` on a detached thread. False (and `fn` never runs) once the
  // group is shutting down or when no thread can be started. Whatever `fn`
  // throws ends the task only, with one line on standard error.
  bool spawn(std::function<void()> fn);

  bool stopping() const;
  // Sleeps `d`, or less when the group begins to shut down; false then.
  bool sleep_for(std::chrono::nanoseconds d);

  // No task starts any more and every sleeper wakes; waits up to `grace` for
  // the running tasks to end. Answers how many still run (abandoned).
  std::size_t shut_down(std::chrono::nanoseconds grace);

  std::size_t running() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::size_t running_ = 0;
  bool stopping_ = false;
};

// The process's group; never destroyed, so that an abandoned task may still
// reach it while the process ends.
TaskGroup& process_tasks();

}  // namespace base
