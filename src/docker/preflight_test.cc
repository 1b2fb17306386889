/*
 * Tests preflight_for in a temporary home, with the version call and `which ssh-keygen` answered
 * by a FakeRunner. The state file is either written or left absent. Compact JSON is compared as
 * exact strings, so key order is checked too. env_ is declared first, so it is built before app_
 * and the fake and destroyed after them.
 */
#include "docker/preflight.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/test_home.h"
#include "platform/fake_runner.h"
#include "state/state.h"

namespace detect {
namespace {

namespace fs = std::filesystem;
using docker::ContainerRuntime;
using platform::FakeRunner;

// The exact arguments server_version_probe sends.
const std::vector<std::string> kVersion = {"version", "--format", "{{.Server.Version}}"};

// A temporary HOME and XDG_DATA_HOME for one test, removed after it.
class PreflightTest : public ::testing::Test {
 protected:
  void write_state(const std::string& text) {
    std::ofstream(state::state_path(app_), std::ios::binary) << text;
  }

  base::testing::TempHome env_{"tbtest-preflight"};
  base::AppHandle app_ = base::headless_app_handle();
  FakeRunner fake_;
  platform::ScopedRunner scope_{fake_};
};

TEST_F(PreflightTest, ReportsTheMachineInKeyOrder) {
  // The probe trims the output and detect_version_for prefixes the engine word, giving "Docker
  // 20.10.24+dfsg1".
  fake_.on(kVersion, FakeRunner::ok("20.10.24+dfsg1\n"));
  fake_.on_exact({"ssh-keygen"}, FakeRunner::ok("/usr/bin/ssh-keygen\n")).for_program("which");
  auto r = preflight_for(app_, ContainerRuntime::Docker, {false, true, false, true});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_compact(*r),
            R"({"docker":"Docker 20.10.24+dfsg1","docker_installed":true,"runtime":"docker","ssh_keygen":true,)"
            R"("runtime_skipped":false})");
  // The check reads the state file but never writes it.
  EXPECT_FALSE(fs::exists(state::state_path(app_)));
}

TEST_F(PreflightTest, KeepsTheSkipSettingApartFromTheEngineFacts) {
  write_state(R"({"vms":[],"runtime_check_skipped":true})");
  // Exit 125 for every command fails each version and machine probe and `which`. docker_installed
  // still comes out true, because it comes from the selection facts, not from a probe.
  fake_.set_default(FakeRunner::exit_with(125));  // engine silent, `which` finds nothing
  auto r = preflight_for(app_, ContainerRuntime::Podman, {false, false, false, true});
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_compact(*r),
            R"({"docker":null,"docker_installed":true,"runtime":"podman","ssh_keygen":false,"runtime_skipped":true})");
}

// Truncated JSON makes the state load fail; the same error comes back and neither the version
// probe nor `which` is recorded.
TEST_F(PreflightTest, FailsWithTheStateErrorBeforeProbing) {
  write_state("{\"vms\": [");
  auto r = preflight_for(app_, ContainerRuntime::Docker, {true, true, false, false});
  ASSERT_FALSE(r.ok());
  auto direct = state::load_from(state::state_path(app_));
  ASSERT_FALSE(direct.ok());
  EXPECT_EQ(r.error(), direct.error());
  EXPECT_EQ(fake_.count(kVersion), 0u);
  EXPECT_EQ(fake_.count({"ssh-keygen"}), 0u);
}

}  // namespace
}  // namespace detect
