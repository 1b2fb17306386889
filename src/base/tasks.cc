/*
 * Runs work on detached threads and counts them under one mutex, so shutdown can refuse new work,
 * wake sleepers and wait a bounded time. spawn raises running_ before the thread exists, and the
 * thread lowers it when fn ends; shut_down sets stopping_ and waits on changed_ for zero.
 */
#include "base/tasks.h"

#include <cstdio>
#include <exception>
#include <string>
#include <system_error>
#include <thread>

namespace base {
namespace {

void report(const char* what) {
  std::string line = std::string("a background task failed: ") + what + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

bool TaskGroup::spawn(std::function<void()> fn) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    // Counted before the thread starts, so a shut_down racing with spawn still waits for this
    // task.
    ++running_;
  }
  auto body = [this, fn = std::move(fn)]() {
    try {
      fn();
    } catch (const std::exception& e) {
      report(e.what());
    } catch (...) {
      report("unknown exception");
    }
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    changed_.notify_all();
  };
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error&) {
    // Starting the thread threw, so the count taken above is given back and waiters are woken.
    std::lock_guard<std::mutex> lock(mu_);
    --running_;
    changed_.notify_all();
    return false;
  }
}

bool TaskGroup::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

bool TaskGroup::sleep_for(std::chrono::nanoseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !changed_.wait_for(lock, d, [this] { return stopping_; });
}

std::size_t TaskGroup::shut_down(std::chrono::nanoseconds grace) {
  std::unique_lock<std::mutex> lock(mu_);
  stopping_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, grace, [this] { return running_ == 0; });
  return running_;
}

std::size_t TaskGroup::running() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_;
}

TaskGroup& process_tasks() {
  // Never deleted, so detached threads still running at process exit never reach a destroyed
  // group.
  static TaskGroup* group = new TaskGroup();
  return *group;
}

}  // namespace base
