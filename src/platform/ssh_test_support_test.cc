#include "platform/ssh_test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fake_runner.h"

namespace platform::testing {
namespace {

using namespace std::chrono_literals;

// ssh tried again only while ssh itself failed (status 255, a reset or a
// refused connection) and time is left; the remote command's own answer, a
// kill or a start failure comes back from the first try.
TEST(RunSshPatiently, TriesAgainOnlyWhileSshItselfFails) {
  const Output reset = FakeRunner::exit_with(255, "", "kex_exchange_identification: read: Connection reset by peer");
  struct Case {
    const char* what;
    std::vector<Output> answers;  // one try each, the last one for every later try
    bool start_fails;
    std::chrono::milliseconds patience;
    int want_code;                // -1: no exit status
    size_t want_tries;
  };
  const std::vector<Case> cases = {
      {"resets, then the sandbox answers", {reset, reset, FakeRunner::ok("ok\n")}, false, 2min, 0, 3},
      {"the remote command fails", {FakeRunner::exit_with(1, "", "cat: x: No such file")}, false, 2min, 1, 1},
      {"ssh is killed at its time limit", {FakeRunner::timed_out_output()}, false, 2min, -1, 1},
      {"ssh cannot start", {}, true, 2min, -1, 1},
      {"no time left", {reset}, false, 0ms, 255, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeRunner fake;
    if (c.start_fails) fake.fail_start({"box"}, "No such file or directory");
    for (size_t i = 0; i < c.answers.size(); ++i) {
      auto& rule = fake.on({"box"}, c.answers[i]);
      if (i + 1 < c.answers.size()) rule.times(1);
    }
    Command ssh;
    ssh.program = "ssh";
    ssh.args = {"box", "true"};
    auto ran = run_ssh_patiently(fake, ssh, c.patience, 1ms);
    EXPECT_EQ(fake.calls().size(), c.want_tries);
    if (c.start_fails) {
      EXPECT_FALSE(ran.ok());
      continue;
    }
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(ran->exited ? ran->exit_code : -1, c.want_code);
  }
}

}  // namespace
}  // namespace platform::testing
