// The updater's module as another build of the application makes it: the
// same table, another version.
#include "app/minisign.h"
#include "app/update_module.h"

namespace {

const app::update_module::Api kApi{
    app::update_module::kAbi, "0.0.1-other-build", &platform::http::get, &platform::http::reason_phrase,
    &platform::archive::unpack_tar_gz, &minisign::verify,
};

[[gnu::used]] const char kVersionStamp[] = TARNOW_UPDATE_MODULE_STAMP "0.0.1-other-build\n";

}  // namespace

extern "C" __attribute__((visibility("default"))) const app::update_module::Api* tarnow_update_module() {
  return &kApi;
}
