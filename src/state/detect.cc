/*
 * Finds host tools by running `which` through the shared process runner, and finds the IDE bundle
 * by checking a system place and then one under the home directory with stat. Every lookup answers
 * an optional: a failure of any kind gives nothing, never an error.
 */
#include "state/detect.h"

#include <sys/stat.h>

#include <chrono>

#include "base/app_handle.h"
#include "base/text.h"
#include "platform/process.h"

namespace detect {

std::optional<std::string> which(const std::string& name) {
  platform::Command cmd;
  cmd.program = "which";
  cmd.args = {name};
  cmd.timeout = std::chrono::seconds(10);
  auto r = platform::runner().run(cmd);
  // A failed start, a non-zero exit, a timeout kill or empty output all give nothing. A blank
  // first line still gives an empty string, not nothing.
  if (!r.ok() || !r->success() || r->out.empty()) return std::nullopt;
  const std::string out = text::latin1_to_utf8(r->out);
  return text::trimmed(text::first_line(out));
}

namespace {

// Any kind of entry, links followed.
bool entry_exists(const std::filesystem::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

std::optional<std::filesystem::path> detect_kiro_in(const std::filesystem::path& system_bundle,
                                                    const std::optional<std::filesystem::path>& home) {
  if (entry_exists(system_bundle)) return system_bundle;
  std::filesystem::path user_bundle =
      home ? *home / "Applications/Kiro.app" : std::filesystem::path("Applications/Kiro.app");
  if (entry_exists(user_bundle)) return user_bundle;
  return std::nullopt;
}

std::optional<std::filesystem::path> detect_kiro() {
  return detect_kiro_in("/Applications/Kiro.app", base::home_dir());
}

}  // namespace detect
