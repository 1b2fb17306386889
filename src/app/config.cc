/*
 * Builds the fixed application context the shell reads: window, security policy, icons, updater
 * settings, package version and the page's permissions. Two tables hold the permission names.
 * build_app_context turns each name into a local-only grant for the main window's label, and
 * AppContext::allows answers permission checks by scanning those grants. Construction throws when
 * the version constant does not parse or the label is empty.
 */
#include "app/config.h"

#include <cstring>
#include <stdexcept>

namespace app {
namespace {

// The shell's default grant for its core facilities: application queries and
// listeners, events, images, menus, paths, resources, tray, web-view and window
// queries.
const char* const kCoreGrants[] = {
    "core:app:allow-version", "core:app:allow-name", "core:app:allow-tauri-version",
    "core:app:allow-identifier", "core:app:allow-bundle-type", "core:app:allow-register-listener",
    "core:app:allow-remove-listener", "core:app:allow-default-window-icon",
    "core:event:allow-listen", "core:event:allow-unlisten", "core:event:allow-emit", "core:event:allow-emit-to",
    "core:image:allow-new", "core:image:allow-from-bytes", "core:image:allow-from-path", "core:image:allow-rgba",
    "core:image:allow-size",
    "core:menu:allow-new", "core:menu:allow-append", "core:menu:allow-prepend", "core:menu:allow-insert",
    "core:menu:allow-remove", "core:menu:allow-remove-at", "core:menu:allow-items", "core:menu:allow-get",
    "core:menu:allow-popup", "core:menu:allow-create-default", "core:menu:allow-set-as-app-menu",
    "core:menu:allow-set-as-window-menu", "core:menu:allow-text", "core:menu:allow-set-text",
    "core:menu:allow-is-enabled", "core:menu:allow-set-enabled", "core:menu:allow-set-accelerator",
    "core:menu:allow-set-as-windows-menu-for-nsapp", "core:menu:allow-set-as-help-menu-for-nsapp",
    "core:menu:allow-is-checked", "core:menu:allow-set-checked", "core:menu:allow-set-icon",
    "core:path:allow-resolve-directory", "core:path:allow-resolve", "core:path:allow-normalize",
    "core:path:allow-join", "core:path:allow-dirname", "core:path:allow-extname", "core:path:allow-basename",
    "core:path:allow-is-absolute",
    "core:resources:allow-close",
    "core:tray:allow-new", "core:tray:allow-get-by-id", "core:tray:allow-remove-by-id", "core:tray:allow-set-icon",
    "core:tray:allow-set-menu", "core:tray:allow-set-tooltip", "core:tray:allow-set-title",
    "core:tray:allow-set-visible", "core:tray:allow-set-temp-dir-path", "core:tray:allow-set-icon-as-template",
    "core:tray:allow-set-show-menu-on-left-click",
    "core:webview:allow-get-all-webviews", "core:webview:allow-webview-position", "core:webview:allow-webview-size",
    "core:webview:allow-internal-toggle-devtools",
    "core:window:allow-get-all-windows", "core:window:allow-scale-factor", "core:window:allow-inner-position",
    "core:window:allow-outer-position", "core:window:allow-inner-size", "core:window:allow-outer-size",
    "core:window:allow-is-fullscreen", "core:window:allow-is-minimized", "core:window:allow-is-maximized",
    "core:window:allow-is-focused", "core:window:allow-is-decorated", "core:window:allow-is-resizable",
    "core:window:allow-is-maximizable", "core:window:allow-is-minimizable", "core:window:allow-is-closable",
    "core:window:allow-is-visible", "core:window:allow-is-enabled", "core:window:allow-title",
    "core:window:allow-current-monitor", "core:window:allow-primary-monitor", "core:window:allow-monitor-from-point",
    "core:window:allow-available-monitors", "core:window:allow-cursor-position", "core:window:allow-theme",
    "core:window:allow-is-always-on-top", "core:window:allow-is-skip-taskbar",
    "core:window:allow-is-content-protected", "core:window:allow-is-visible-on-all-workspaces",
    "core:window:allow-internal-toggle-maximize",
};

// Permissions for the dialog, shell and updater plug-ins. Together with the core table, these make
// the hundred grants the tests expect.
const char* const kPluginGrants[] = {
    // The message box serves a message, a two-button question and a confirmation.
    "dialog:allow-message", "dialog:allow-open",
    // Opening with the default handler, and running a configured program (none is).
    "shell:allow-open", "shell:allow-execute",
    "updater:allow-check", "updater:allow-download", "updater:allow-install", "updater:allow-download-and-install",
};

}  // namespace

// A linear scan for an exact match on both permission and window name; the window string is
// compared as is, not as a pattern. A non-local page matches only grants with local_only false,
// and build_app_context creates none, so every check for remote content fails.
bool AppContext::allows(const std::string& permission, const std::string& window, bool local_origin) const {
  for (const auto& g : allowed_plugin_commands)
    if (g.permission == permission && g.window == window && (local_origin || !g.local_only)) return true;
  return false;
}

// One endpoint only. The values come from build constants, except the fixed passive install mode.
nlohmann::json updater_config() {
  return {{"endpoints", nlohmann::json::array({kUpdateEndpoint})},
          {"pubkey", kUpdatePubkey},
          {"windows", {{"installMode", "passive"}}}};
}

AppContext build_app_context(PageAssets assets) {
  AppConfig c;
  c.product_name = kProductName;
  c.version = kVersion;
  c.identifier = kIdentifier;
  c.frontend_dist = "../ui";
  c.window.label = "main";
  c.window.url = "index.html";
  c.window.title = kProductName;
  c.window.width = 720.0;
  c.window.height = 620.0;
  // With an origin O, the policy reads "default-src 'self'; connect-src 'self' O; style-src 'self'
  // 'unsafe-inline'", so the page may connect only to itself and that one site.
  c.security.csp = std::string("default-src 'self'; connect-src 'self' ") + kSiteOrigin +
                   "; style-src 'self' 'unsafe-inline'";
  c.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                    "icons/icon.ico"};
  c.plugins = {{"updater", updater_config()}};

  auto version = semver::parse(kVersion);
  // The window label becomes the window-name pattern of every grant.
  const std::string pattern = c.window.label;
  // Both checks run before anything is moved into the context. build_config in main.cc catches
  // this throw, and the process ends with status 101.
  if (!version || pattern.empty()) throw std::runtime_error("invalid application configuration constants");

  // The two empty braces leave the icon array and the grant list to be filled below; package
  // authors and description stay empty.
  AppContext ctx{std::move(c), PackageInfo{kProductName, *version, "tarnow-belfry", "", ""}, {}, {}, std::move(assets)};
  // Copies exactly the array's 4096 bytes, one 32 by 32 RGBA image, from the embedded asset data.
  std::memcpy(ctx.window_icon_rgba.data(), page_assets_data::kWindowIconRgba, ctx.window_icon_rgba.size());
  // Core and plug-in grants are added alike, in table order: each is bound to the window label and
  // marked local-only.
  for (const char* g : kCoreGrants) ctx.allowed_plugin_commands.push_back({g, pattern, true});
  for (const char* g : kPluginGrants) ctx.allowed_plugin_commands.push_back({g, pattern, true});
  return ctx;
}

}  // namespace app
