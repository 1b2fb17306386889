/*
 * Tests TaskGroup with real threads. A throwing task is reported on standard error and still
 * counted down. shut_down waits for tasks that end within the grace and reports how many remain.
 * Sleepers wake early once shutdown begins.
 */
#include "base/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, ATaskThatThrowsEndsAloneAndIsCounted) {
  base::TaskGroup tasks;
  std::promise<void> ran;
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(tasks.spawn([] { throw std::runtime_error("inner failure"); }));
  ASSERT_TRUE(tasks.spawn([&] { ran.set_value(); }));
  // Waiting for the second task also gives the first one time to throw; shut_down then shows that
  // both were counted down.
  EXPECT_EQ(ran.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(tasks.shut_down(10s), 0u);
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "a background task failed: inner failure\n");
}

TEST(TaskGroup, ShutDownWaitsForRunningTasksThenAbandonsTheRest) {
  base::TaskGroup tasks;
  std::atomic<bool> release{false};
  std::atomic<bool> quick_done{false};
  ASSERT_TRUE(tasks.spawn([&] {
    std::this_thread::sleep_for(50ms);
    quick_done = true;
  }));
  ASSERT_TRUE(tasks.spawn([&] {
    while (!release) std::this_thread::sleep_for(5ms);
  }));
  auto began = std::chrono::steady_clock::now();
  // The 50 ms task ends inside the 300 ms grace; the loop task waits on release, so the whole
  // grace passes and one task remains.
  EXPECT_EQ(tasks.shut_down(300ms), 1u);  // the blocked one is left running
  EXPECT_GE(std::chrono::steady_clock::now() - began, 300ms);
  EXPECT_TRUE(quick_done.load());
  EXPECT_TRUE(tasks.stopping());

  // Nothing new starts once the group shuts down.
  std::atomic<bool> late{false};
  EXPECT_FALSE(tasks.spawn([&] { late = true; }));
  release = true;
  // With release set, the abandoned loop ends, and a second shut_down waits for it to reach zero.
  EXPECT_EQ(tasks.shut_down(10s), 0u);
  EXPECT_FALSE(late.load());
}

TEST(TaskGroup, ShutDownWakesSleepers) {
  base::TaskGroup tasks;
  std::promise<bool> slept;
  ASSERT_TRUE(tasks.spawn([&] { slept.set_value(tasks.sleep_for(1h)); }));
  EXPECT_TRUE(tasks.sleep_for(1ms));  // an ordinary sleep runs out normally
  auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(tasks.shut_down(10s), 0u);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 5s);
  EXPECT_FALSE(slept.get_future().get());
}

}  // namespace
