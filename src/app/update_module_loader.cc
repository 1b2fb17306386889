// The program's side of the updater's module (see update_module.h): the
// functions of http.h, archive.h and minisign.h, forwarded to the module that
// is loaded at the first call.
#include <dlfcn.h>

#include <cstring>

#include "app/minisign.h"
#include "app/update_module.h"
#include "platform/app_folder.h"

namespace app::update_module {
namespace {

struct Loaded {
  const Api* api = nullptr;
  std::string error;
};

Loaded load_once() {
  // Where the program was at start: an update may since have exchanged its
  // folder. By its full path beside the program: never looked up on a search
  // path.
  const auto& program = platform::program_at_start();
  if (program.empty()) return {nullptr, "cannot find the running program"};
  const auto path = program.parent_path() / kFileName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return {nullptr, "the updater's libraries cannot be loaded: " + std::string(why ? why : path.string())};
  }
  // Never closed: the table and the libraries stay for the life of the process.
  void* symbol = dlsym(handle, kEntryPoint);
  EntryPoint entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  const Api* api = entry ? entry() : nullptr;
  if (!api || api->abi != kAbi || !api->version || std::strcmp(api->version, TARNOW_VERSION) != 0)
    return {nullptr, path.string() + " does not belong to this build of the application"};
  return {api, ""};
}

}  // namespace

base::Result<const Api*> load() {
  static const Loaded loaded = load_once();  // once, whichever thread comes first
  if (!loaded.api) return base::err(loaded.error);
  return loaded.api;
}

}  // namespace app::update_module

namespace platform::http {

base::Result<Response> get(const Request& request) {
  auto api = app::update_module::load();
  if (!api) return api.take_error();
  return (*api)->http_get(request);
}

std::string reason_phrase(long status) {
  auto api = app::update_module::load();
  return api ? (*api)->reason_phrase(status) : std::string();
}

}  // namespace platform::http

namespace platform::archive {

base::Status unpack_tar_gz(std::string_view bytes, const std::filesystem::path& dest, const UnpackLimits& limits) {
  auto api = app::update_module::load();
  if (!api) return api.take_error();
  return (*api)->unpack_tar_gz(bytes, dest, limits);
}

}  // namespace platform::archive

namespace minisign {

base::Status verify(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data) {
  auto api = app::update_module::load();
  if (!api) return api.take_error();
  return (*api)->verify(pubkey_b64, signature_b64, data);
}

}  // namespace minisign
