#include "state/detect.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/fake_runner.h"

namespace detect {
namespace {

namespace fs = std::filesystem;
using platform::FakeRunner;

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "tbtest-detect-XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }
  fs::path operator/(const std::string& name) const { return path_ / name; }

 private:
  fs::path path_;
};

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
  std::string old = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.path().string() + ":/usr/bin:/bin").c_str(), 1);
  auto found = which("tbtest-tool");
  ::setenv("PATH", "/usr/bin:/bin", 1);
  auto gone = which("tbtest-tool");
  ::setenv("PATH", old.c_str(), 1);
  EXPECT_EQ(found, tool.string());
  EXPECT_EQ(gone, std::nullopt);
}

TEST(DetectKiro, SystemBundleFirstThenTheHomeOne) {
  TempDir dir;
  fs::path system = dir / "Applications/Kiro.app";
  fs::path home = dir / "home";
  fs::path user = home / "Applications/Kiro.app";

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
