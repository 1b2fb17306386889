/*
 * Tests the two registered commands through the command table, with a temporary home and PATH.
 * Launching is checked end to end with a shell script standing in for `open` that logs its
 * arguments, and through a fake runner that records the detached command. Installing is checked to
 * refuse with the fixed message and touch nothing. Tests that need no bundle in the system place
 * skip when one exists there.
 */
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/fake_runner.h"
#include "state/detect_commands.h"

namespace state {
namespace {

namespace fs = std::filesystem;

// A temporary HOME and XDG_DATA_HOME (and PATH, which tests change) for one test.
class DetectCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "bin");
    add_detect_commands(table_);
    app_.emit = [this](const std::string&, const nlohmann::json&) { ++events_; };
  }
  // Looks the command up by name and fails the test if it is missing or not registered as a task.
  // It then runs the command with an empty argument object.
  base::Answer call(const std::string& name) {
    const base::CommandSpec* spec = table_.find(name);
    EXPECT_NE(spec, nullptr) << name;
    if (!spec) return base::err("not registered");
    EXPECT_EQ(spec->runs, base::Runs::Task);
    return spec->work(app_, base::Args(name, nlohmann::json::object()));
  }
  // A stand-in `open` that writes its arguments to a file.
  fs::path install_fake_open() {
    fs::path script = root_ / "bin/open";
    // The script writes to a temporary name and renames it, so the polling test never reads a
    // half-written log.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$TBTEST_OPEN_LOG.tmp\"\n"
                             "mv \"$TBTEST_OPEN_LOG.tmp\" \"$TBTEST_OPEN_LOG\"\n";
    fs::permissions(script, fs::perms::owner_all);
    // The script's folder comes first on PATH, so the bare name `open` resolves to the script.
    path_.set((root_ / "bin").string() + ":/usr/bin:/bin");
    return script;
  }
  static bool system_kiro_present() { return fs::exists("/Applications/Kiro.app"); }

  base::testing::TempHome env_{"tbtest-detectcmd"};
  base::testing::ScopedEnv path_{"PATH"};
  fs::path root_ = env_.root();
  base::CommandTable table_;
  base::AppHandle app_ = base::headless_app_handle();
  int events_ = 0;
};

TEST_F(DetectCommands, LaunchKiroOpensTheHomeBundleWithOpen) {
  if (system_kiro_present()) GTEST_SKIP() << "/Applications/Kiro.app exists on this machine";
  fs::create_directories(root_ / "home/Applications/Kiro.app");
  install_fake_open();
  fs::path log = root_ / "open.log";
  base::testing::ScopedEnv log_env("TBTEST_OPEN_LOG", log.string());
  base::Answer a = call("launch_kiro");
  ASSERT_TRUE(a.ok()) << a.error();
  EXPECT_TRUE(a->is_null());
  auto began = std::chrono::steady_clock::now();
  // The process runs detached, so the log appears only after the command has returned. The
  // 20-second cap keeps a script that never starts from hanging the test.
  while (!fs::exists(log)) {
    ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20)) << "open never ran";
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(log);
  std::string arg;
  std::getline(in, arg);
  EXPECT_EQ(arg, (root_ / "home/Applications/Kiro.app").string());
}

TEST_F(DetectCommands, LaunchKiroFailures) {
  if (system_kiro_present()) GTEST_SKIP() << "/Applications/Kiro.app exists on this machine";
  {
    platform::FakeRunner fake;
    platform::ScopedRunner scope(fake);
    base::Answer a = call("launch_kiro");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "Không tìm thấy Kiro IDE trên máy này. Hãy cài Kiro trước.");
    // With no bundle in either place, the command fails before any process is started.
    EXPECT_TRUE(fake.calls().empty());
  }
  fs::create_directories(root_ / "home/Applications/Kiro.app");
  // The bundle now exists, but no `open` is on PATH. The start fails and the OS error text follows
  // the message's prefix.
  path_.set((root_ / "bin").string());  // no `open` anywhere on it
  base::Answer a = call("launch_kiro");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "Không mở được Kiro: No such file or directory (os error 2)");

  // `open` that starts but fails in its own process: still null.
  fs::path failing = root_ / "bin/open";
  std::ofstream(failing) << "#!/bin/sh\nexit 1\n";
  fs::permissions(failing, fs::perms::owner_all);
  // This script starts and exits 1. Because the command does not wait for it, the answer is still
  // null.
  base::Answer failed_later = call("launch_kiro");
  ASSERT_TRUE(failed_later.ok()) << failed_later.error();
  EXPECT_TRUE(failed_later->is_null());

  // What is started: `open` by its bare name, the bundle, the app's streams.
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  base::Answer started = call("launch_kiro");
  ASSERT_TRUE(started.ok()) << started.error();
  auto detached = fake.detached_calls();
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].program, "open");
  EXPECT_EQ(detached[0].args, std::vector<std::string>{(root_ / "home/Applications/Kiro.app").string()});
  EXPECT_EQ(detached[0].stdout_mode, platform::Stream::Inherit);
  // An empty env means `open` gets the application's environment unchanged.
  EXPECT_TRUE(detached[0].env.empty());
}

TEST_F(DetectCommands, InstallSshKeygenNowAlwaysRefusesAndDoesNothing) {
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  for (int i = 0; i < 2; ++i) {
    base::Answer a = call("install_ssh_keygen_now");
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "ssh-keygen has nothing to install on this platform");
  }
  // Two refusals in a row leave no process call, no event and nothing written under home or data.
  EXPECT_TRUE(fake.calls().empty());
  EXPECT_EQ(events_, 0);
  EXPECT_TRUE(fs::is_empty(root_ / "home"));
  EXPECT_TRUE(fs::is_empty(root_ / "data"));
}

}  // namespace
}  // namespace state
