/*
 * Reads a sandbox container's public SSH host keys so that its known_hosts lines can be removed.
 * read_host_key_pins inspects the container, stops at one that check_mine rejects, and gathers a
 * host name for each SSH port. It then copies each key file out with the engine's cp, whose output
 * is a tar stream that first_file_of_tar unpacks. `unread` says why no key was had.
 * forget_host_key_pins passes the names and keys on to known_hosts, and when no key was read it
 * only logs.
 */
#include "docker/host_keys.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>

#include "docker/cli.h"
#include "docker/container.h"
#include "docker/names.h"
#include "platform/process.h"

namespace docker::container {
namespace {

// The key types the entry script makes.
constexpr const char* kKeyTypes[] = {"ed25519", "ecdsa"};
constexpr size_t kMaxKeyFile = 16 * 1024;
constexpr size_t kMaxCopyOutput = 64 * 1024;
constexpr std::chrono::seconds kCopyLimit{30};
constexpr size_t kBlock = 512;

// A tar header's octal number field; nothing for any other form (base-256 among them).
std::optional<size_t> octal(std::string_view field) {
  size_t v = 0;
  bool digits = false;
  for (char c : field) {
    if (c >= '0' && c <= '7') {
      // The check comes before the multiply: a value past 2^40 is refused, so v * 8 + 7 cannot
      // overflow.
      if (v > (size_t(1) << 40)) return std::nullopt;
      v = v * 8 + static_cast<size_t>(c - '0');
      digits = true;
    } else if (c == ' ' || c == '\0') {
      if (digits) break;
    } else {
      // Any other byte, including the high-bit marker of base-256, refuses the field.
      return std::nullopt;
    }
  }
  if (!digits) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> first_file_of_tar(std::string_view tar, size_t max) {
  size_t at = 0;
  // Only whole 512-byte blocks are read; a shorter tail counts as no file.
  while (at + kBlock <= tar.size()) {
    const std::string_view header = tar.substr(at, kBlock);
    if (header.find_first_not_of('\0') == std::string_view::npos) return std::nullopt;  // the end
    // The ustar magic sits at offset 257, so older tar forms are refused.
    if (header.substr(257, 5) != "ustar") return std::nullopt;
    // The size field is the 12 bytes at offset 124.
    auto size = octal(header.substr(124, 12));
    if (!size) return std::nullopt;
    at += kBlock;
    // Here `at` never exceeds the archive size, so the subtraction cannot wrap; a size past the
    // data means the archive was cut.
    if (*size > tar.size() - at) return std::nullopt;
    // Offset 156 holds the type, and '0' or NUL marks a regular file.
    const char type = header[156];
    if (type == '0' || type == '\0') {
      // A file over `max` is refused, not cut short.
      if (*size > max) return std::nullopt;
      return std::string(tar.substr(at, *size));
    }
    // Extended headers and anything else before the file: skipped.
    at += (*size + kBlock - 1) / kBlock * kBlock;
  }
  return std::nullopt;
}

HostKeyPins read_host_key_pins(const std::string& name) {
  HostKeyPins pins;
  auto element = inspect_element(name);
  if (!element.ok()) {
    pins.unread = element.error();
    return pins;
  }
  if (!*element) {
    pins.unread = "no such container";
    return pins;
  }
  const nlohmann::json& e = **element;
  // Nothing is read from a container the removal will refuse.
  if (auto mine = check_mine(e, name); !mine.ok()) {
    pins.unread = mine.error();
    return pins;
  }
  const std::string id = element_id(e);
  // Both the configured and the bound port are tried, and when both are 2222 only one name is
  // kept.
  for (auto port : {configured_host_port(e), bound_ssh_port(e, "NetworkSettings", "Ports", true)}) {
    if (!port) continue;
    const std::string host = known_hosts::host_name(SANDBOX_IP, *port);
    if (std::find(pins.names.begin(), pins.names.end(), host) == pins.names.end()) pins.names.push_back(host);
  }
  if (id.empty() || pins.names.empty()) {
    pins.unread = id.empty() ? "the engine's answer names no container" : "it binds no SSH port";
    return pins;
  }
  std::string failures;
  for (const char* type : kKeyTypes) {
    const std::string file = std::string(HOST_KEYS_MOUNT_POINT) + "/ssh_host_" + type + "_key.pub";
    // A destination of "-" makes cp write a tar archive to standard output.
    platform::Command cmd = cli::engine_cmd({"cp", id + ":" + file, "-"});
    cmd.timeout = kCopyLimit;
    cmd.max_output = kMaxCopyOutput;
    auto out = platform::runner().run(cmd);
    std::optional<std::string> content;
    // Truncated output is never parsed.
    if (out.ok() && out->success() && !out->out_truncated) content = first_file_of_tar(out->out, kMaxKeyFile);
    if (!content) {
      failures += (failures.empty() ? "" : "; ") + file + ": " +
                  (!out.ok() ? out.error() : out->success() ? std::string("not one file") : out->err.substr(0, 200));
      continue;
    }
    for (auto& key : known_hosts::parse_public_keys(*content)) pins.keys.push_back(std::move(key));
  }
  // If one key type gave keys, the other type's failures are dropped, because `unread` is set only
  // when no key was read.
  if (pins.keys.empty()) pins.unread = failures.empty() ? "no host key found" : failures;
  return pins;
}

void forget_host_key_pins(const std::string& name, const HostKeyPins& pins) {
  // Without keys nothing is removed, and the reason is logged.
  if (pins.keys.empty()) {
    std::fprintf(stderr, "[known-hosts] %s: its host keys could not be read (%s), so no line of known_hosts is removed\n",
                 name.c_str(), pins.unread.c_str());
    return;
  }
  auto removed = known_hosts::forget_host_keys(pins.names, pins.keys);
  if (!removed.ok()) {
    std::fprintf(stderr, "[known-hosts] %s: known_hosts is left as it is: %s\n", name.c_str(), removed.error().c_str());
    return;
  }
  // Each line reported in `left` is logged.
  for (const auto& line : removed->left)
    std::fprintf(stderr, "[known-hosts] %s: left %s\n", name.c_str(), line.c_str());
}

}  // namespace docker::container
