/*
 * Checks the test helpers against the real environment and file system. ScopedEnv must restore a
 * variable's earlier value or its absence, even when nested and changed mid-scope. TempDir must
 * make a uniquely named folder whose files have the requested permission bits, and remove it
 * afterwards. TempHome must point HOME and XDG_DATA_HOME into its folder and restore both at its
 * end.
 */
#include "base/test_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace base::testing {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::optional<std::string>(v) : std::nullopt;
}

TEST(ScopedEnv, PutsBackTheValueOrTheAbsenceItFound) {
  struct Case {
    std::optional<std::string> before, during, later;
  } cases[] = {
      {std::nullopt, "set", std::nullopt}, {std::nullopt, std::nullopt, "late"}, {"old", "new", std::nullopt},
      {"old", std::nullopt, "late"},       {"", "x", ""},
  };
  for (const auto& tc : cases) {
    // The inner scope records what the outer one set, so leaving it must bring back tc.before even
    // after set() changed the value to tc.later.
    ScopedEnv outer("TBTEST_SCOPED", tc.before);
    {
      ScopedEnv inner("TBTEST_SCOPED", tc.during);
      EXPECT_EQ(env("TBTEST_SCOPED"), tc.during);
      inner.set(tc.later);
      EXPECT_EQ(env("TBTEST_SCOPED"), tc.later);
    }
    EXPECT_EQ(env("TBTEST_SCOPED"), tc.before);
  }
  // Each outer scope put back what it found before the test, which the test expects to be no
  // variable at all.
  EXPECT_EQ(env("TBTEST_SCOPED"), std::nullopt);
}

TEST(TempDir, HoldsWrittenFilesAndGoesWithThem) {
  fs::path kept;
  {
    TempDir dir("tbtest-dir");
    kept = dir.path();
    EXPECT_TRUE(fs::is_directory(kept));
    EXPECT_EQ(kept.filename().string().rfind("tbtest-dir-", 0), 0u);
    fs::path script = dir.program("bin/tool", "#!/bin/sh\n");
    fs::path data = dir.write("notes", "abc");
    EXPECT_EQ(script, dir / "bin/tool");
    EXPECT_EQ(read_file(script), "#!/bin/sh\n");
    // program() asks for owner_all and write() for owner read and write, so the files read back as
    // 0700 and 0600.
    EXPECT_EQ(mode_of(script), 0700u);
    EXPECT_EQ(mode_of(data), 0600u);
    TempDir other("tbtest-dir");
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

TEST(TempHome, MovesHomeAndDataThenPutsThemBack) {
  ScopedEnv home("HOME", "/tbtest/home-before");
  ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  fs::path root;
  {
    TempHome temp("tbtest-home");
    root = temp.root();
    EXPECT_EQ(env("HOME"), temp.home().string());
    EXPECT_EQ(env("XDG_DATA_HOME"), temp.data().string());
    for (const auto& dir : {temp.home(), temp.data(), temp.resources()}) EXPECT_TRUE(fs::is_directory(dir));
  }
  EXPECT_EQ(env("HOME"), "/tbtest/home-before");
  EXPECT_EQ(env("XDG_DATA_HOME"), std::nullopt);
  EXPECT_FALSE(fs::exists(root));
}

}  // namespace
}  // namespace base::testing
