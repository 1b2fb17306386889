/*
 * Finds the docker or podman command-line program and builds platform::Command values that run it
 * with a PATH extended by ENGINE_PATH_DIRS. Lookup tries the fixed candidate files in order, then
 * runs `which` under that extended PATH, and runtime_cmd_in falls back to the bare executable
 * name. engine_cmd takes the runtime from selection::query_runtime and picks a timeout from the
 * first arguments. Each `_in` function takes a Places value, and its plain twin uses
 * default_places, built from the home directory. An installation check also accepts desktop app
 * bundles, and the shim check searches the found docker program's version output, link target and
 * small text content for "podman".
 */
#include "docker/cli.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "base/app_handle.h"
#include "base/files.h"
#include "base/text.h"
#include "docker/selection.h"

namespace docker::cli {
namespace {

// Any kind of entry, links followed (a dangling link does not exist).
bool path_exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

// stat follows links, so a link to a regular file counts, while a dangling link or a directory
// does not.
bool is_regular_file(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool any_exists(const std::vector<std::string>& paths) {
  for (const auto& p : paths)
    if (path_exists(p)) return true;
  return false;
}

// Case-insensitive, so "Podman" and "PODMAN" both match.
bool contains_podman(const std::string& s) { return text::ascii_lower(s).find("podman") != std::string::npos; }

const std::vector<std::string>& candidates(const Places& places, ContainerRuntime rt) {
  return rt == ContainerRuntime::Podman ? places.podman_candidates : places.docker_candidates;
}

}  // namespace

const char* executable_name(ContainerRuntime rt) { return rt == ContainerRuntime::Podman ? "podman" : "docker"; }

// Puts each ENGINE_PATH_DIRS entry that is not already an exact PATH piece in front of PATH,
// keeping their order. It returns nullopt when nothing is missing. A missing or non-UTF-8 PATH
// counts as empty, so the result is then the prefix alone. Example: with dirs "/a" and "/b" and
// PATH "/b:/usr/bin", only "/a" is missing, giving "/a:/b:/usr/bin".
std::optional<std::string> augmented_path(const std::optional<std::string>& app_path) {
  std::string path = (app_path && text::is_valid_utf8(*app_path)) ? *app_path : std::string();
  std::vector<std::string_view> entries;
  std::string_view rest(path);
  // Every piece is pushed, empty ones included, and the last piece is pushed even when there is no
  // colon, so "x:" yields "x" and "".
  while (true) {
    auto colon = rest.find(':');
    entries.push_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  std::string prefix;
  for (const auto& dir : ENGINE_PATH_DIRS) {
    bool present = false;
    for (auto e : entries)
      if (e == dir) present = true;
    if (present) continue;
    if (!prefix.empty()) prefix += ':';
    prefix += dir;
  }
  if (prefix.empty()) return std::nullopt;
  return path.empty() ? prefix : prefix + ":" + path;
}

void apply_docker_path(platform::Command& cmd) {
  // The command's PATH: its own change if it made one, else the application's.
  std::optional<std::string> current;
  if (auto it = cmd.env.find("PATH"); it != cmd.env.end()) {
    current = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    current = std::string(p);
  }
  // When nothing is missing, the command's env is left unchanged rather than given a copy of the
  // inherited PATH.
  if (auto path = augmented_path(current)) cmd.env["PATH"] = *path;
}

std::optional<std::string> which(const std::string& name) {
  platform::Command cmd;
  cmd.program = "which";
  cmd.args = {name};
  apply_docker_path(cmd);
  cmd.timeout = WHICH_LIMIT;
  auto r = platform::runner().run(cmd);
  // A runner error, a nonzero exit or empty stdout all mean not found.
  if (!r.ok() || !r->success() || r->out.empty()) return std::nullopt;
  const std::string out = text::decode_lossy(r->out);
  // This can still be empty when the first line is blank, which callers must reject.
  return text::trimmed(text::first_line(out));
}

Places places_for_home(const std::optional<std::filesystem::path>& home) {
  Places p;
  p.docker_candidates = DOCKER_CANDIDATES;
  p.podman_candidates = PODMAN_CANDIDATES;
  p.docker_desktop_bundles = {"/Applications/Docker.app", "/Applications/Docker Desktop.app"};
  p.podman_desktop_bundles = {"/Applications/Podman Desktop.app"};
  // Home bundles come after the system-wide ones; with no home only the system paths are checked.
  if (home) {
    p.docker_desktop_bundles.push_back((*home / "Applications/Docker.app").string());
    p.docker_desktop_bundles.push_back((*home / "Applications/Docker Desktop.app").string());
    p.podman_desktop_bundles.push_back((*home / "Applications/Podman Desktop.app").string());
  }
  return p;
}

Places default_places() { return places_for_home(base::home_dir()); }

std::optional<std::string> find_program_in(const Places& places, ContainerRuntime rt) {
  // The first candidate in list order that is a regular file wins, without running `which`.
  for (const auto& c : candidates(places, rt))
    if (is_regular_file(c)) return c;
  // A blank first line from `which` names no program: an empty path could
  // never be started, and the bare name still gets looked up at run time.
  auto found = which(executable_name(rt));
  if (found && !found->empty()) return found;
  return std::nullopt;
}

std::optional<std::string> find_program(ContainerRuntime rt) { return find_program_in(default_places(), rt); }

platform::Command runtime_cmd(ContainerRuntime rt) { return runtime_cmd_in(default_places(), rt); }

platform::Command runtime_cmd_in(const Places& places, ContainerRuntime rt) {
  platform::Command cmd;
  auto found = find_program_in(places, rt);
  // Without a found path, the bare name is resolved at run time through the PATH set by the next
  // call.
  cmd.program = found ? text::decode_lossy(*found) : std::string(executable_name(rt));
  apply_docker_path(cmd);
  cmd.timeout = ENGINE_CALL_LIMIT;
  return cmd;
}

std::chrono::milliseconds time_limit_for(const std::vector<std::string>& args) {
  if (args.empty()) return ENGINE_CALL_LIMIT;
  const std::string& verb = args[0];
  // Both "build" and "image build" get the build limit; "machine" with no second argument falls to
  // the default.
  if (verb == "build" || (verb == "image" && args.size() > 1 && args[1] == "build")) return IMAGE_BUILD_LIMIT;
  if (verb == "commit") return SNAPSHOT_LIMIT;
  if (verb == "machine" && args.size() > 1 && args[1] == "start") return MACHINE_START_LIMIT;
  return ENGINE_CALL_LIMIT;
}

std::string timed_out_text(const platform::Command& cmd) {
  // With no timeout the text says 0 s, and the cast truncates, so 1500 ms reads "1 s".
  long long secs = cmd.timeout ? std::chrono::duration_cast<std::chrono::seconds>(*cmd.timeout).count() : 0;
  return "no answer within " + std::to_string(secs) + " s";
}

platform::Command engine_cmd(std::vector<std::string> args) {
  platform::Command cmd = runtime_cmd(selection::query_runtime());
  // This must run before args is moved away, or the verb would be lost and the default limit used.
  // It also replaces the timeout runtime_cmd set.
  cmd.timeout = time_limit_for(args);
  cmd.args = std::move(args);
  return cmd;
}

// No timeout is set, unlike the other builders here.
platform::Command std_no_window_cmd(const std::string& program) {
  platform::Command cmd;
  cmd.program = program;
  apply_docker_path(cmd);
  return cmd;
}

bool docker_desktop_present_in(const Places& places) { return any_exists(places.docker_desktop_bundles); }

bool docker_desktop_present() { return docker_desktop_present_in(default_places()); }

bool runtime_installed_in(const Places& places, ContainerRuntime rt) {
  if (find_program_in(places, rt)) return true;
  // Without a program on disk, an existing desktop bundle of the matching runtime still counts as
  // installed.
  if (rt == ContainerRuntime::Podman) return any_exists(places.podman_desktop_bundles);
  return docker_desktop_present_in(places);
}

bool runtime_installed(ContainerRuntime rt) { return runtime_installed_in(default_places(), rt); }

std::string version_output(const std::string& program) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = {"--version"};
  apply_docker_path(cmd);
  // A program that hangs is killed from 3 s on; its output then counts as none.
  cmd.timeout = std::chrono::seconds(3);
  auto r = platform::runner().run(cmd);
  // A nonzero exit still returns its output; only a runner error or timeout yields "".
  if (!r.ok() || r->timed_out) return std::string();
  return text::decode_lossy(r->out);
}

std::optional<std::string> link_target_name(const std::string& program) {
  struct stat st;
  // lstat is used so that only a program that is itself a symlink is inspected; its target need
  // not exist.
  if (::lstat(program.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return std::nullopt;
  std::string target(4096, '\0');
  ssize_t n = ::readlink(program.c_str(), target.data(), target.size());
  if (n < 0) return std::nullopt;
  target.resize(static_cast<size_t>(n));
  std::string t = text::decode_lossy(target);
  // The last component, trailing separators and "." pieces ignored.
  while (true) {
    if (t.size() > 1 && t.back() == '/') {
      t.pop_back();
    } else if (t.size() >= 2 && t.compare(t.size() - 2, 2, "/.") == 0) {
      t.resize(t.size() - 2);
    } else {
      break;
    }
  }
  auto slash = t.rfind('/');
  std::string last = slash == std::string::npos ? t : t.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return last;
}

std::optional<std::string> small_utf8_content(const std::string& program) {
  struct stat st;
  if (::stat(program.c_str(), &st) != 0) return std::nullopt;
  // Stat limits the size first so large binaries are never read; the check after reading repeats
  // it because the file may change in between.
  if (st.st_size < 1 || st.st_size > 4096) return std::nullopt;
  auto read = base::read_file_bytes(program);
  if (!read.ok()) return std::nullopt;
  std::string content = std::move(*read);
  if (content.empty() || content.size() > 4096 || !text::is_valid_utf8(content)) return std::nullopt;
  return content;
}

bool docker_cli_is_podman_shim_in(const Places& places) {
  auto found = find_program_in(places, ContainerRuntime::Docker);
  if (!found) return false;
  // All three facts are gathered before any is looked at.
  std::string version = version_output(*found);
  auto link = link_target_name(*found);
  auto content = small_utf8_content(*found);
  // Any one hit is enough.
  return contains_podman(version) || (link && contains_podman(*link)) || (content && contains_podman(*content));
}

bool docker_cli_is_podman_shim() { return docker_cli_is_podman_shim_in(default_places()); }

}  // namespace docker::cli
