// The updater's libraries (libcurl with its TLS, LDAP and SSH dependencies,
// libarchive, libsodium) serve the update commands only, so the program does
// not link them: loading them would cost every start before the window. They
// live in a module of their own beside the program, with the three files that
// use them (platform/http.cc, platform/archive.cc, app/minisign.cc); the module
// answers one table of those files' functions, and the program's own
// definitions of the functions forward to it, loading it the first time one
// is called (the page's first update check, a few seconds after start).
// Tests and tools link the three files directly. Any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/archive.h"
#include "platform/http.h"

namespace app::update_module {

inline constexpr const char* kFileName = "tarnow-belfry-update.so";
// The module carries the version of its build in its bytes as this text, the
// version and a line end, so that a module of another build is told before
// it is loaded: loaded, it would stay in the process (a module with unique
// symbols is never unloaded) under its file's name and inode.
#define TARNOW_UPDATE_MODULE_STAMP "\ntarnow-belfry update module version: "
inline constexpr std::string_view kStamp = TARNOW_UPDATE_MODULE_STAMP;
inline constexpr const char* kEntryPoint = "tarnow_update_module";
// Changes whenever the table below, or a type it passes, does.
inline constexpr unsigned kAbi = 2;

struct Api {
  unsigned abi;         // kAbi of the build that made the module
  const char* version;  // and its version text: a module of another build is refused
  base::Result<platform::http::Response> (*http_get)(const platform::http::Request& request);
  std::string (*reason_phrase)(long status);
  base::Status (*unpack_tar_gz)(std::string_view bytes, const std::filesystem::path& dest,
                                const platform::archive::UnpackLimits& limits);
  base::Status (*verify)(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data);
};
using EntryPoint = const Api* (*)();

// The module beside the running program (where it was at start), loaded at
// the first call that finds it and kept for the life of the process; a call
// that cannot load it answers why, and the next call tries the file as it is
// then.
base::Result<const Api*> load();
// The module at `path` as the file is now, loaded when it carries this
// build's version and kept loaded; a module of another build is not loaded.
// What load() does with the file beside the program.
base::Result<const Api*> load_file(const std::filesystem::path& path);

}  // namespace app::update_module
