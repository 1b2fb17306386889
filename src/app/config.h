// The application configuration: everything the window shell needs before it
// shows anything, fixed at build time and gathered into one immutable
// AppContext by build_app_context (on the start-up thread), then owned and
// only read by the shell.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/page_assets.h"
#include "base/semver.h"

namespace app {

struct WindowConfig {
  std::string label;  // "main"
  std::string url;    // "index.html", served from PageAssets
  std::string title;
  double width = 0, height = 0;  // inner size, logical pixels
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, visible = true, decorations = true, shadow = true;
  bool drag_drop_enabled = true;
};

struct SecurityConfig {
  std::string csp;  // content security policy, sent as a response header
  bool global_page_api = true;
  bool freeze_prototype = false;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string frontend_dist;  // build setting: the page sources folder
  WindowConfig window;
  SecurityConfig security;
  std::vector<std::string> bundle_icons;
  nlohmann::json plugins;  // {"updater": {...}}
};

struct PackageInfo {
  std::string name;
  semver::Version version;
  std::string package_name, authors, description;
};

// One grant: an operation the page may call, for one window, for the
// application's own (local) page only.
struct PluginGrant {
  std::string permission;  // e.g. "dialog:allow-ask"
  std::string window;      // window-name pattern: "main"
  bool local_only = true;
};

struct AppContext {
  AppConfig config;
  PackageInfo package;
  std::array<unsigned char, 4096> window_icon_rgba;  // 32 x 32 RGBA
  std::vector<PluginGrant> allowed_plugin_commands;
  PageAssets assets;

  // True when `permission` is granted to `window` for a page of the given origin.
  bool allows(const std::string& permission, const std::string& window, bool local_origin) const;
};

inline constexpr const char* kProductName = "Tarnow Belfry Ruvavaz";
// The build setting TARNOW_VERSION (0.1.38 unless a build chose another).
inline constexpr const char* kVersion = TARNOW_VERSION;
inline constexpr const char* kIdentifier = "us.halvorix.tarnow";
inline constexpr const char* kSiteOrigin = TARNOW_SITE_ORIGIN;
inline constexpr const char* kUpdateEndpoint = TARNOW_UPDATE_ENDPOINT;
inline constexpr const char* kUpdatePubkey = TARNOW_UPDATE_PUBKEY;

AppContext build_app_context(PageAssets assets);
// The updater plug-in's settings: {"endpoints": [...], "pubkey": ..., "windows": {...}}.
nlohmann::json updater_config();

}  // namespace app
