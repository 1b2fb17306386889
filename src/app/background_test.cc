#include "app/background.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "docker/recreate.h"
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

// A backup left by a rebuild that no one runs any more (a crash, a rollback
// that could not give the name back, a step the engine finished after its
// time limit) is mended at the next pass of the loop, whenever it appeared,
// not only at start-up.
TEST(ReconcileLoop, EveryPassMendsTheBackupsNoRebuildOwns) {
  synctest::TempHome home;
  synctest::write_file(home.state_file(), R"({"vms": [
    {"vm_name": "one", "key_path": "/k", "host_alias": "one", "last_ip": null},
    {"vm_name": "two", "key_path": "/k", "host_alias": "two", "last_ip": null}]})");
  platform::FakeRunner fake;
  fake.on({"version"}, platform::FakeRunner::ok("20.10.24\n"));
  std::mutex mu;  // guards `listed`
  std::string listed = "one-preheal-1700000000\n";
  fake.on_call({"ps"}, [&](const platform::Command& c) {
    std::lock_guard<std::mutex> lock(mu);
    const bool names_only = c.args.back() == "{{.Names}}";
    return base::Result<platform::Output>(platform::FakeRunner::ok(names_only ? listed : ""));
  });
  for (const std::string backup : {"one-preheal-1700000000", "two-preheal-1700000100"})
    fake.on_exact({"inspect", backup},
                  platform::FakeRunner::ok(R"([{"Id": ")" + std::string(64, backup[1]) + R"(", "Name": "/)" + backup +
                                           R"(", "State": {"Status": "exited"},
                                           "Config": {"Labels": {"us.halvorix.tarnow": "1"}}}])"));
  fake.on({"inspect"}, platform::FakeRunner::exit_with(1, "[]", "Error: No such object"));
  platform::ScopedRunner scope(fake);
  synctest::EventLog events;
  int passes = 0;
  app::detail::run_loop(
      events.handle(), milliseconds(5),
      [&](const base::AppHandle& a) {
        app::detail::discard_pass(a);
        ++passes;
        std::lock_guard<std::mutex> lock(mu);
        listed = "two-preheal-1700000100\n";  // another one, after the first pass
      },
      [&] { return passes < 2; });
  EXPECT_EQ(fake.count({"rename", std::string(64, 'n'), "one"}), 1u);
  EXPECT_EQ(fake.count({"rename", std::string(64, 'w'), "two"}), 1u);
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

// The start-up recovery's engine programs would compete with the window's
// first page load for the processor: no engine call before that load ends.
TEST(SetupStep, RecoveryWaitsForTheFirstPageBeforeAnyEngineCall) {
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  base::TaskGroup tasks;
  std::promise<size_t> calls_when_waiting;
  std::promise<milliseconds> bound_given;
  std::promise<void> page_loaded;
  std::shared_future<void> loaded = page_loaded.get_future().share();
  base::AppHandle handle = base::headless_app_handle();
  handle.wait_for_first_page = [&, loaded](milliseconds bound) {
    calls_when_waiting.set_value(fake.calls().size());
    bound_given.set_value(bound);
    loaded.wait();
  };

  app::detail::start_background(handle, tasks);
  auto waiting = calls_when_waiting.get_future();
  ASSERT_EQ(waiting.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the task never waited";
  EXPECT_EQ(waiting.get(), 0u);
  EXPECT_EQ(bound_given.get_future().get(), app::FIRST_PAGE_WAIT);
  EXPECT_TRUE(fake.calls().empty());

  page_loaded.set_value();
  docker::container::startup_recovery::wait();  // the gate opens once the recovery ran
  EXPECT_FALSE(fake.calls().empty());           // the recovery asked the engine
  EXPECT_EQ(tasks.shut_down(std::chrono::seconds(10)), 0u);
}

TEST(ReconcileLoop, ProductIntervalIsThirtySeconds) {
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(app::RECONCILE_INTERVAL).count(), 30'000'000'000);
}

}  // namespace
