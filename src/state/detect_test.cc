/*
 * Tests `which` against a fake runner that answers each case with a prepared output, and once
 * against the real runner while PATH changes. It also tests the bundle search with temporary
 * folders standing for the system and home places.
 */
#include "state/detect.h"

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/fake_runner.h"

namespace detect {
namespace {

namespace fs = std::filesystem;
using base::testing::TempDir;
using platform::FakeRunner;

TEST(DetectWhich, OneCharacterPerByteFirstLineTrimmed) {
  struct Case {
    const char* name;
    base::Result<platform::Output> answer;
    std::optional<std::string> want;
  } cases[] = {
      {"plain", FakeRunner::ok("/usr/bin/ssh-keygen\n"), "/usr/bin/ssh-keygen"},
      {"trailing space", FakeRunner::ok("/usr/bin/ssh-keygen \n"), "/usr/bin/ssh-keygen"},
      {"crlf", FakeRunner::ok("/usr/bin/ssh-keygen\r\n/other\n"), "/usr/bin/ssh-keygen"},
      // A two-byte UTF-8 letter becomes two Latin-1 characters.
      {"non-ascii bytes", FakeRunner::ok("/caf\xc3\xa9/ssh-keygen\n"), "/caf\xc3\x83\xc2\xa9/ssh-keygen"},
      {"blank first line", FakeRunner::ok("\n/usr/bin/ssh-keygen\n"), ""},
      {"nothing printed", FakeRunner::ok(""), std::nullopt},
      {"exit 1", FakeRunner::exit_with(1, "/usr/bin/ssh-keygen\n"), std::nullopt},
      {"killed", FakeRunner::timed_out_output(), std::nullopt},
      {"start failure", base::err("No such file or directory"), std::nullopt},
  };
  // Each case gets a fresh fake runner, so exactly one call must be recorded. That call must carry
  // the program, the argument, an empty environment and the 10-second timeout that `which` sets.
  for (const auto& tc : cases) {
    FakeRunner fake;
    fake.on_call({}, [&](const platform::Command&) { return tc.answer; });
    platform::ScopedRunner scope(fake);
    EXPECT_EQ(which("ssh-keygen"), tc.want) << tc.name;
    auto calls = fake.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].program, "which");
    EXPECT_EQ(calls[0].args, std::vector<std::string>{"ssh-keygen"});
    EXPECT_TRUE(calls[0].env.empty());  // the application's own PATH, not augmented
    EXPECT_EQ(calls[0].timeout, std::optional<std::chrono::milliseconds>(std::chrono::seconds(10)));  // never hangs a command
  }
}

TEST(DetectWhich, FindsOnlyWhatTheApplicationsPathHolds) {
  TempDir dir;
  fs::path tool = dir / "tbtest-tool";
  std::ofstream(tool) << "#!/bin/sh\n";
  fs::permissions(tool, fs::perms::owner_all);
  base::testing::ScopedEnv path("PATH", dir.path().string() + ":/usr/bin:/bin");
  auto found = which("tbtest-tool");
  // The same name is looked up again after its folder leaves PATH. The two results show the answer
  // follows the process's PATH at the time of the call.
  path.set("/usr/bin:/bin");
  auto gone = which("tbtest-tool");
  EXPECT_EQ(found, tool.string());
  EXPECT_EQ(gone, std::nullopt);
}

TEST(DetectKiro, SystemBundleFirstThenTheHomeOne) {
  TempDir dir;
  fs::path system = dir / "Applications/Kiro.app";
  fs::path home = dir / "home";
  fs::path user = home / "Applications/Kiro.app";

  // The steps run in order. First nothing exists. Then only the home bundle exists. Then a plain
  // file in the system place wins. Then a dangling link there, which stat does not see, lets the
  // home bundle be found again.
  EXPECT_EQ(detect_kiro_in(system, home), std::nullopt);
  fs::create_directories(user);
  EXPECT_EQ(detect_kiro_in(system, home), user);
  fs::create_directories(system.parent_path());
  std::ofstream(system) << "";  // a plain file counts as found
  EXPECT_EQ(detect_kiro_in(system, home), system);
  fs::remove(system);
  fs::create_symlink(dir / "nowhere", system);  // dangling: not there
  EXPECT_EQ(detect_kiro_in(system, home), user);
}

TEST(DetectKiro, NoHomeMeansRelativeToTheCurrentDirectory) {
  TempDir dir;
  fs::path old = fs::current_path();
  // The current directory moves into the temporary folder so the relative home path lands inside
  // it. It is restored before the checks run.
  fs::current_path(dir.path());
  auto missing = detect_kiro_in(dir / "none/Kiro.app", std::nullopt);
  fs::create_directories(dir / "Applications/Kiro.app");
  auto found = detect_kiro_in(dir / "none/Kiro.app", std::nullopt);
  fs::current_path(old);
  EXPECT_EQ(missing, std::nullopt);
  EXPECT_EQ(found, fs::path("Applications/Kiro.app"));
}

}  // namespace
}  // namespace detect
