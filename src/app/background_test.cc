#include "app/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fake_runner.h"
#include "sync/sync_test_env.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(ReconcileLoop, WaitsAnIntervalBeforeEachPassCountedFromThePreviousEnd) {
  const milliseconds interval(60), pass_time(40);
  std::vector<Clock::time_point> starts, ends;
  const auto t0 = Clock::now();
  app::detail::run_loop(
      base::headless_app_handle(), interval,
      [&](const base::AppHandle&) {
        starts.push_back(Clock::now());
        std::this_thread::sleep_for(pass_time);
        ends.push_back(Clock::now());
      },
      [&] { return starts.size() < 3; });

  ASSERT_EQ(starts.size(), 3u);
  EXPECT_GE(starts[0] - t0, interval);  // no pass at start-up
  for (size_t i = 1; i < starts.size(); ++i) {
    EXPECT_GE(starts[i] - ends[i - 1], interval);          // the wait follows the end of a pass
    EXPECT_GE(starts[i] - starts[i - 1], interval + pass_time);  // so a long pass stretches the rhythm
  }
}

TEST(ReconcileLoop, AFailingPassLeavesNoTraceAndTheLoopGoesOn) {
  synctest::TempHome home;
  synctest::write_file(home.state_file(), "");  // every load fails
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  synctest::EventLog events;
  int passes = 0;
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  app::detail::run_loop(
      events.handle(), milliseconds(5),
      [&](const base::AppHandle& a) {
        app::detail::discard_pass(a);
        ++passes;
      },
      [&] { return passes < 2; });
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(passes, 2);
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_TRUE(events.snapshot().empty());
  EXPECT_TRUE(fake.calls().empty());  // the pass stopped at the state file
  EXPECT_EQ(synctest::read_file(home.state_file()), "");
}

TEST(ReconcileLoop, AThrowingPassIsDroppedAndShutDownEndsTheLoop) {
  base::TaskGroup tasks;
  std::atomic<int> passes{0};
  std::promise<void> ended;
  ASSERT_TRUE(tasks.spawn([&] {
    app::detail::run_loop(
        base::headless_app_handle(), milliseconds(5),
        [&](const base::AppHandle&) {
          ++passes;
          throw std::runtime_error("unexpected");
        },
        [] { return true; }, tasks);
    ended.set_value();
  }));
  while (passes < 3) std::this_thread::sleep_for(milliseconds(5));  // the loop went on after each throw
  EXPECT_EQ(tasks.shut_down(std::chrono::seconds(10)), 0u);
  EXPECT_EQ(ended.get_future().wait_for(std::chrono::seconds(0)), std::future_status::ready);
}

TEST(ReconcileLoop, ProductIntervalIsThirtySeconds) {
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(app::RECONCILE_INTERVAL).count(), 30'000'000'000);
}

}  // namespace
