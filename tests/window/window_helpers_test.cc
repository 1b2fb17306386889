#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "app/window.h"
#include "base/test_home.h"

namespace {

TEST(WindowLinks, OnlyWebMailAndPhoneLinksLeaveTheWindow) {
  struct Case {
    const char* uri;
    bool external;
  } cases[] = {
      {"https://halvorix.us/download", true},
      {"http://example.com", true},
      {"HTTPS://EXAMPLE.COM/", true},
      {"mailto:someone@example.com", true},
      {"tel:+84123456", true},
      {"https://", false},  // a scheme with nothing after it
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"app://localhost/index.html", false},
      {"data:text/html,x", false},
      {"/usr/bin/xterm", false},
      {"ftp://example.com", false},
      {" https://example.com", false},
      {"", false},
  };
  // Streaming the URI names the failing row, since one test covers the whole table.
  for (const auto& c : cases) EXPECT_EQ(app::is_external_link(c.uri), c.external) << c.uri;
}

TEST(WindowOrigin, OnlyTheAppLocalhostOriginIsOurOwnPage) {
  struct Case {
    const char* uri;
    bool own;
  } cases[] = {
      {"app://localhost/index.html", true},
      {"app://localhost/", true},
      {"app://localhost.evil.com/index.html", false},
      {"app://evil@localhost/index.html", false},
      {"app://localhost:8080/index.html", false},
      {"app://main/index.html", false},
      {"http://localhost/index.html", false},
      {"about:blank", false},
      {"data:text/html,<p>x</p>", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(app::is_own_page(c.uri), c.own) << c.uri;
}

TEST(WindowResources, EnvironmentOverridesTheResourceFolder) {
  base::testing::ScopedEnv dir("TARNOW_RESOURCE_DIR", "/tmp/tbtest-resources");
  EXPECT_EQ(platform::resource_dir(), std::filesystem::path("/tmp/tbtest-resources"));
  // Clearing the variable within the same scope lets the second half check the fallback.
  dir.set(std::nullopt);
  // Without the variable, and no resources/ beside this test binary: the source tree's.
  auto beside = std::filesystem::read_symlink("/proc/self/exe").parent_path() / "resources";
  // Guards the fallback check: a resources folder beside the binary would be chosen instead, so
  // the expectation would test the wrong branch.
  ASSERT_FALSE(std::filesystem::exists(beside));
  EXPECT_EQ(platform::resource_dir(), std::filesystem::path(TARNOW_SOURCE_RESOURCE_DIR));
}

}  // namespace
