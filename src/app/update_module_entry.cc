// The entry point of the updater's module (see update_module.h): the one
// symbol the module exports.
#include "app/minisign.h"
#include "app/update_module.h"

namespace {

const app::update_module::Api kApi{
    app::update_module::kAbi, TARNOW_VERSION, &platform::http::get, &platform::http::reason_phrase,
    &platform::archive::unpack_tar_gz, &minisign::verify,
};

// Read by the program before it loads the module.
[[gnu::used]] const char kVersionStamp[] = TARNOW_UPDATE_MODULE_STAMP TARNOW_VERSION "\n";

}  // namespace

extern "C" __attribute__((visibility("default"))) const app::update_module::Api* tarnow_update_module() {
  return &kApi;
}
