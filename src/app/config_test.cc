/*
 * Checks the built configuration against its constants: window identity and size, the security
 * policy, the version parsed from the build setting, the updater endpoint's form, the public key's
 * length and the exact grant set.
 */
#include "app/config.h"

#include <gtest/gtest.h>

namespace {

TEST(AppConfiguration, WindowIdentityAndPolicy) {
  auto ctx = app::build_app_context(app::PageAssets({}));
  EXPECT_EQ(ctx.config.product_name, "Tarnow Belfry Ruvavaz");
  EXPECT_EQ(ctx.config.identifier, "us.halvorix.tarnow");
  EXPECT_EQ(ctx.config.window.label, "main");
  EXPECT_EQ(ctx.config.window.title, "Tarnow Belfry Ruvavaz");
  EXPECT_EQ(ctx.config.window.width, 720.0);
  EXPECT_EQ(ctx.config.window.height, 620.0);
  EXPECT_TRUE(ctx.config.window.center);
  EXPECT_EQ(ctx.config.security.csp, std::string("default-src 'self'; connect-src 'self' ") + app::kSiteOrigin +
                                         "; style-src 'self' 'unsafe-inline'");
  // These expect the default build version 0.1.38, so a build that sets another version fails
  // them.
  EXPECT_EQ(ctx.package.version.major, 0u);
  EXPECT_EQ(ctx.package.version.minor, 1u);
  EXPECT_EQ(ctx.package.version.patch, 38u);
  EXPECT_EQ(ctx.package.package_name, "tarnow-belfry");
  const auto& updater = ctx.config.plugins.at("updater");
  ASSERT_EQ(updater.at("endpoints").size(), 1u);
  std::string endpoint = updater.at("endpoints")[0];
  // The endpoint must use HTTPS and keep the literal {{target}}-{{arch}} path placeholders.
  EXPECT_EQ(endpoint.rfind("https://", 0), 0u);
  EXPECT_NE(endpoint.find("/tarnow-belfry-sandbox/{{target}}-{{arch}}/latest-v2.json"), std::string::npos);
  EXPECT_EQ(updater.at("windows"), nlohmann::json({{"installMode", "passive"}}));
}

TEST(AppConfiguration, PublicKeyHasTheMinisignForm) {
  std::string key = app::kUpdatePubkey;
  // 152 is a multiple of four, so the text decodes as base64 without any '=' padding.
  EXPECT_EQ(key.size(), 152u);
  EXPECT_EQ(key.find('='), std::string::npos);
}

TEST(AppConfiguration, GrantsAreExactlyTheHundredForMainOnly) {
  auto ctx = app::build_app_context(app::PageAssets({}));
  EXPECT_EQ(ctx.allowed_plugin_commands.size(), 100u);
  // Grants match only window "main" and local pages. Names outside the two tables, another window
  // or remote content are refused.
  EXPECT_TRUE(ctx.allows("dialog:allow-message", "main", true));
  EXPECT_TRUE(ctx.allows("dialog:allow-open", "main", true));
  EXPECT_TRUE(ctx.allows("shell:allow-open", "main", true));
  EXPECT_FALSE(ctx.allows("dialog:allow-save", "main", true));
  EXPECT_FALSE(ctx.allows("shell:allow-spawn", "main", true));
  EXPECT_FALSE(ctx.allows("dialog:allow-open", "other", true));   // another window
  EXPECT_FALSE(ctx.allows("dialog:allow-open", "main", false));   // remote content
}

}  // namespace
