// Test support shared by the unit, engine and benchmark programs: a temporary
// folder, a scoped environment variable (PATH included), a temporary HOME and
// XDG_DATA_HOME for the life of one object (so no test touches the user's own
// ~/.ssh/config or state file), whole-file helpers, and a child process that
// runs work which might hang. Test-only.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <thread>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/app_handle.h"

namespace base::testing {

// Writes `bytes` as the whole file, creating its folder.
inline void write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::error_code ec;
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The permission bits of a file, or 0 when it cannot be read.
inline unsigned mode_of(const std::filesystem::path& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// A fresh folder under the system's temporary folder for the life of the
// object, removed with everything in it at its end. Throws when none can be made.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "tbtest") {
    std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp " + pattern);
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes the whole file `name` (its folders made) with the permission bits `mode`.
  std::filesystem::path write(const std::string& name, const std::string& bytes,
                              std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_write) const {
    std::filesystem::path p = path_ / name;
    write_file(p, bytes);
    std::filesystem::permissions(p, mode);
    return p;
  }
  // An executable file `name` holding `script`.
  std::filesystem::path program(const std::string& name, const std::string& script) const {
    return write(name, script, std::filesystem::perms::owner_all);
  }

 private:
  std::filesystem::path path_;
};

// Sets one environment variable (or unsets it, given nothing) for the life of
// the object; the previous value, or its absence, comes back at its end.
class ScopedEnv {
 public:
  // Keeps the current value until set() changes it.
  explicit ScopedEnv(std::string name) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
  }
  ScopedEnv(std::string name, const std::optional<std::string>& value) : ScopedEnv(std::move(name)) { set(value); }
  ~ScopedEnv() { set(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  // A new value while the scope lasts; the value before the scope still comes back.
  void set(const std::optional<std::string>& value) {
    if (value) ::setenv(name_.c_str(), value->c_str(), 1);
    else ::unsetenv(name_.c_str());
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// HOME and XDG_DATA_HOME point into a fresh folder for the life of the object;
// the previous values come back and the folder is removed at its end.
class TempHome {
 public:
  explicit TempHome(const std::string& prefix = "tbtest")
      : dir_(prefix), home_env_("HOME", home().string()), data_env_("XDG_DATA_HOME", data().string()) {
    for (const auto& dir : {home(), data(), resources()}) std::filesystem::create_directories(dir);
  }
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& root() const { return dir_.path(); }
  std::filesystem::path home() const { return root() / "home"; }
  std::filesystem::path data() const { return root() / "data"; }
  std::filesystem::path resources() const { return root() / "resources"; }
  std::filesystem::path state_file() const { return data() / kAppIdentifier / "state.json"; }
  std::filesystem::path ssh_config() const { return home() / ".ssh" / "config"; }

  // The headless handle, its image template taken from resources().
  AppHandle app() const {
    AppHandle h = headless_app_handle();
    std::filesystem::path dir = resources();
    h.resource_dir = [dir] { return dir; };
    return h;
  }

 private:
  TempDir dir_;  // declared first: removed after the variables are restored
  ScopedEnv home_env_, data_env_;
};

// Runs `work` in a forked child, with its memory bounded (outside the
// sanitizers, whose reservations such a bound breaks), and answers what it
// returned; nothing when the child did not end within `limit` (it is then
// killed) or died. So a test of a fault that hangs or eats memory fails.
inline std::optional<std::string> in_child(const std::function<std::string()>& work,
                                           std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  int out[2];
  if (::pipe(out) != 0) return std::nullopt;
  pid_t child = ::fork();
  if (child < 0) return std::nullopt;
  if (child == 0) {
    ::close(out[0]);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    rlimit bound{rlim_t(1) << 30, rlim_t(1) << 30};
    ::setrlimit(RLIMIT_AS, &bound);
#endif
    std::string said = work();
    for (std::size_t at = 0; at < said.size();) {
      ssize_t n = ::write(out[1], said.data() + at, said.size() - at);
      if (n <= 0) ::_exit(1);
      at += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(out[1]);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  pid_t done = 0;
  while ((done = ::waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (done == 0) {
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    ::close(out[0]);
    return std::nullopt;
  }
  std::string said;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) said.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return said;
}

}  // namespace base::testing
