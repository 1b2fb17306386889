// The update commands: each call obtains a fresh updater from the configured
// settings and runs its operations in order (updater.h does the work).
#include <cstdlib>

#include "app/commands.h"
#include "app/config.h"
#include "app/updater.h"
#include "platform/restart.h"

namespace app {
namespace {

base::Result<updater::Settings> configured_settings() {
  nlohmann::json config = updater_config();
#if TARNOW_TEST_SETTINGS
  // Test builds only: a test's own server, key and CA in place of the maker's.
  if (const char* e = std::getenv("TARNOW_TEST_UPDATE_ENDPOINT")) config["endpoints"] = nlohmann::json::array({e});
  if (const char* k = std::getenv("TARNOW_TEST_UPDATE_PUBKEY")) config["pubkey"] = k;
#endif
  auto settings = updater::settings_from_config(config, kVersion);
#if TARNOW_TEST_SETTINGS
  if (const char* ca = std::getenv("TARNOW_TEST_UPDATE_CA"); ca && *ca && settings) settings->ca_file = ca;
#endif
  return settings;
}

}  // namespace

void add_update_commands(base::CommandTable& table) {
  table.add("check_for_updates", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    auto version = updater::check_for_updates(configured_settings());
    if (!version) return version.take_error();
    if (!*version) return nlohmann::ordered_json(nullptr);
    return nlohmann::ordered_json(**version);
  });
  table.add("install_update", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    // A successful install ends in the restart and never answers; an install
    // that put the new version in place but could not restart, and one
    // refused because another runs, answer their status.
    auto r = updater::install_update(configured_settings(), platform::restart_as);
    if (!r) return r.take_error();
    return updater::to_json(*r);
  });
}

}  // namespace app
