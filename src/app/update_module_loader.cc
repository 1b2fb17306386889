// The program's side of the updater's module (see update_module.h): the
// functions of http.h, archive.h and minisign.h, forwarded to the module that
// is loaded at the first call.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/minisign.h"
#include "app/update_module.h"
#include "base/files.h"
#include "platform/app_folder.h"

namespace app::update_module {
namespace {

std::mutex load_mu;
const Api* loaded = nullptr;  // guarded by load_mu; set once, never reset
// Guarded by load_mu: the descriptors under whose /proc/self/fd names the
// system holds a module. Each stays open, so that no later module gets that
// name.
std::vector<int> held_fds;

// A module is far smaller: what is over it is not one.
constexpr size_t kMaxModuleBytes = size_t(256) << 20;

// The system's reason, said of `path` rather than of the descriptor's name.
std::string dl_error(const std::filesystem::path& path, const std::string& name) {
  const char* why = dlerror();
  std::string text = why ? why : "unknown error";
  if (text.compare(0, name.size() + 2, name + ": ") == 0) text.erase(0, name.size() + 2);
  return "the updater's libraries cannot be loaded: " + path.string() + ": " + text;
}

// The file open at `fd`, whole; nothing when it cannot be read or is too large.
std::optional<std::string> read_whole(int fd) {
  std::string bytes;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n == 0) return bytes;
    if (n < 0 || bytes.size() + static_cast<size_t>(n) > kMaxModuleBytes) return std::nullopt;
    bytes.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// load_file's work; load_mu held.
base::Result<const Api*> open_module(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::err("the updater's libraries cannot be loaded: " + path.string() + ": " + base::os_error(errno));
  const std::string refused = path.string() + " does not belong to this build of the application";
  // Told by the version it carries, before it is loaded: a module of another
  // build, once loaded, may stay in the process for good (one with unique
  // symbols is never unloaded), and a later dlopen of that file, by its name
  // or its inode, would answer with it, whatever the file holds by then.
  const auto bytes = read_whole(fd);
  if (!bytes || platform::stamped_versions(*bytes, kStamp) != std::vector<std::string>{TARNOW_VERSION}) {
    ::close(fd);
    return base::err(refused);
  }
  // Loaded by the name of the descriptor just read, not by its path: the
  // file checked is the file loaded.
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    auto error = dl_error(path, name);
    ::close(fd);
    return base::err(std::move(error));
  }
  void* symbol = dlsym(handle, kEntryPoint);
  EntryPoint entry = nullptr;
  static_assert(sizeof entry == sizeof symbol);
  std::memcpy(&entry, &symbol, sizeof entry);
  const Api* api = entry ? entry() : nullptr;
  if (!api || api->abi != kAbi || !api->version || std::strcmp(api->version, TARNOW_VERSION) != 0) {
    dlclose(handle);
    if (void* still = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD)) {
      dlclose(still);
      held_fds.push_back(fd);
    } else {
      ::close(fd);
    }
    return base::err(refused);
  }
  // Never closed: the table and the libraries stay for the life of the process.
  held_fds.push_back(fd);
  return api;
}

}  // namespace

base::Result<const Api*> load_file(const std::filesystem::path& path) {
  std::lock_guard<std::mutex> lock(load_mu);
  return open_module(path);
}

base::Result<const Api*> load() {
  // A failed load is not kept: the module may be put in place meanwhile, and
  // the next call tries again. Callers wait for one load in progress.
  std::lock_guard<std::mutex> lock(load_mu);
  if (loaded) return loaded;
  // Where the program was at start: an update may since have exchanged its
  // folder. By its full path beside the program: never looked up on a search
  // path.
  const auto& program = platform::program_at_start();
  if (program.empty()) return base::err("cannot find the running program");
  auto api = open_module(program.parent_path() / kFileName);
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
