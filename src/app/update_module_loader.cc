// The program's side of the updater's module (see update_module.h): the
// functions of http.h, archive.h and minisign.h, forwarded to the module that
// is loaded at the first call.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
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
// system holds a module (the one loaded, and refused ones that stay after
// dlclose: a module with unique symbols is never unloaded). Each stays open,
// so that no later module gets that name. And the refused modules: their
// handles, and the files they were loaded from as those were then.
std::vector<int> held_fds;
std::vector<void*> refused_handles;
std::vector<struct stat> refused_files;

// The system's reason, said of `path` rather than of the descriptor's name.
std::string dl_error(const std::filesystem::path& path, const std::string& name) {
  const char* why = dlerror();
  std::string text = why ? why : "unknown error";
  if (text.compare(0, name.size() + 2, name + ": ") == 0) text.erase(0, name.size() + 2);
  return "the updater's libraries cannot be loaded: " + path.string() + ": " + text;
}

bool refused_before(void* handle) {
  return std::find(refused_handles.begin(), refused_handles.end(), handle) != refused_handles.end();
}

// The very file refused before, unchanged since.
bool refused_before(const struct stat& st) {
  return std::any_of(refused_files.begin(), refused_files.end(), [&](const struct stat& r) {
    return r.st_dev == st.st_dev && r.st_ino == st.st_ino && r.st_size == st.st_size &&
           r.st_mtim.tv_sec == st.st_mtim.tv_sec && r.st_mtim.tv_nsec == st.st_mtim.tv_nsec &&
           r.st_ctim.tv_sec == st.st_ctim.tv_sec && r.st_ctim.tv_nsec == st.st_ctim.tv_nsec;
  });
}

// The bytes of the file open at `fd` in a memory file of their own (a new
// inode), or -1.
int private_copy(int fd) {
  const int copy = ::memfd_create(kFileName, MFD_CLOEXEC);
  if (copy < 0) return -1;
  char buf[1 << 16];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n == 0) return copy;
    if (n < 0 || ::write(copy, buf, static_cast<size_t>(n)) != n) break;
    at += n;
  }
  ::close(copy);
  return -1;
}

// load_file's work; load_mu held.
base::Result<const Api*> open_module(const std::filesystem::path& path) {
  // Loaded by the name of a descriptor of the file as it is now, not by its
  // path: the system answers a second dlopen of a name it still holds with
  // the module it loaded first, a refused one included, whatever the file
  // under that name has become since.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::err("the updater's libraries cannot be loaded: " + path.string() + ": " + base::os_error(errno));
  const std::string refused = path.string() + " does not belong to this build of the application";
  struct stat file;
  if (::fstat(fd, &file) != 0) {
    const int code = errno;
    ::close(fd);
    return base::err("the updater's libraries cannot be loaded: " + path.string() + ": " + base::os_error(code));
  }
  // Not loaded again, which would load one more copy at every command.
  if (refused_before(file)) {
    ::close(fd);
    return base::err(refused);
  }
  std::string name = "/proc/self/fd/" + std::to_string(fd);
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  // The system matches a file it holds by its device and inode too: a
  // refused module written over in place, rather than replaced, comes back
  // as the module refused (whose code is no longer what its pages hold, so
  // nothing of it is called). A copy of the file as it is now has an inode
  // of its own.
  if (handle && refused_before(handle)) {
    dlclose(handle);
    handle = nullptr;
    const int copy = private_copy(fd);
    ::close(fd);
    fd = copy;
    if (fd < 0)
      return base::err("the updater's libraries cannot be loaded: " + path.string() +
                       ": an earlier copy of it, written over in place, is still loaded");
    name = "/proc/self/fd/" + std::to_string(fd);
    handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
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
      refused_handles.push_back(still);
      refused_files.push_back(file);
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
