// Semantic versions: what parses, how it prints back, and the precedence order
// the updater compares offered and running versions by.
#include "base/semver.h"

#include <gtest/gtest.h>

namespace {

TEST(SemVer, OrdersByPrecedenceAndPrintsBack) {
  // Each row: lower, higher.
  const std::pair<const char*, const char*> rows[] = {
      {"0.1.38", "0.1.39"},        {"0.1.39", "0.2.0"},           {"0.9.9", "1.0.0"},
      {"1.0.0-alpha", "1.0.0"},    {"1.0.0-alpha", "1.0.0-alpha.1"}, {"1.0.0-alpha.1", "1.0.0-alpha.beta"},
      {"1.0.0-beta.2", "1.0.0-beta.11"}, {"1.0.0-rc.1", "1.0.0"},  {"0.1.38", "0.1.100"},
      {"1.2.3", "10.2.3"},         {"0.1.38+9", "0.1.39"},        {"1.0.0-rc.1+b9", "1.0.0+b1"},
  };
  for (const auto& [lo, hi] : rows) {
    auto a = semver::parse(lo), b = semver::parse(hi);
    ASSERT_TRUE(a && b) << lo << " " << hi;
    EXPECT_LT(semver::compare(*a, *b), 0) << lo << " < " << hi;
    EXPECT_GT(semver::compare(*b, *a), 0) << hi << " > " << lo;
    EXPECT_EQ(semver::compare(*a, *a), 0) << lo;
    EXPECT_EQ(a->text(), lo);
  }
  // Build metadata has no say in precedence: each row compares equal, while
  // both print back as they were written.
  const std::pair<const char*, const char*> same[] = {
      {"0.1.38", "0.1.38+1"}, {"1.0.0+build.1", "1.0.0+build.2"}, {"1.0.0-rc.1", "1.0.0-rc.1+b7"},
      {"2.0.0+a.b", "2.0.0+a"},
  };
  for (const auto& [x, y] : same) {
    auto a = semver::parse(x), b = semver::parse(y);
    ASSERT_TRUE(a && b) << x << " " << y;
    EXPECT_EQ(semver::compare(*a, *b), 0) << x << " = " << y;
    EXPECT_EQ(semver::compare(*b, *a), 0) << y << " = " << x;
    EXPECT_EQ(b->text(), y);
  }
  auto v = semver::parse("0.2.0-rc.1+b5");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 2u);
  EXPECT_EQ(v->patch, 0u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "1"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"b5"}));
}

TEST(SemVer, RefusesWhatIsNotOneVersion) {
  for (const char* bad : {"", "1", "1.2", "0.1", "1.2.3.4", "01.2.3", "0..1", "1.2.3-", "1.2.3-01", "1.2.3+",
                          "v1.2.3", "1.2.x", "0.1.38 ", " 0.1.38", "1.2.3-a..b", "1.2.3-a_b",
                          "99999999999999999999.0.0"})
    EXPECT_FALSE(semver::parse(bad)) << bad;
}

}  // namespace
