// The program's side of the updater's module (see update_module.h): the
// functions of http.h, archive.h and minisign.h, forwarded to the module that
// is loaded at the first call.
#include <dlfcn.h>

#include <cstring>
#include <mutex>

#include "app/minisign.h"
#include "app/update_module.h"
#include "platform/app_folder.h"

namespace app::update_module {
namespace {

base::Result<const Api*> load_from_disk() {
  // Where the program was at start: an update may since have exchanged its
  // folder. By its full path beside the program: never looked up on a search
  // path.
  const auto& program = platform::program_at_start();
  if (program.empty()) return base::err("cannot find the running program");
  const auto path = program.parent_path() / kFileName;
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* why = dlerror();
    return base::err("the updater's libraries cannot be loaded: " + std::string(why ? why : path.string()));
  }
  void* symbol = dlsym(handle, kEntryPoint);
  EntryPoint entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  const Api* api = entry ? entry() : nullptr;
  if (!api || api->abi != kAbi || !api->version || std::strcmp(api->version, TARNOW_VERSION) != 0) {
    dlclose(handle);  // so that the right module, once in its place, loads afresh
    return base::err(path.string() + " does not belong to this build of the application");
  }
  // Never closed: the table and the libraries stay for the life of the process.
  return api;
}

std::mutex load_mu;
const Api* loaded = nullptr;  // guarded by load_mu; set once, never reset

}  // namespace

base::Result<const Api*> load() {
  // A failed load is not kept: the module may be put in place meanwhile, and
  // the next call tries again. Callers wait for one load in progress.
  std::lock_guard<std::mutex> lock(load_mu);
  if (loaded) return loaded;
  auto api = load_from_disk();
  if (api) loaded = *api;
  return api;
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
