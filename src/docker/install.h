// Installing a sandbox: the sandbox image built from the template in the
// resource directory (identified by a hash label), the key injection into a
// container and the readiness wait for its SSH server; the key pair it makes
// is key_pair.h's.
// Blocking calls (engine commands, ssh-keygen, sockets); any thread but the GTK one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"
#include "docker/names.h"

namespace docker::container {

inline constexpr const char* SANDBOX_IMAGE = "tarnow-belfry:local";
inline constexpr const char* TEMPLATE_LABEL_KEY = "us.halvorix.tarnow.template";
inline constexpr const char* TEMPLATE_DOCKERFILE = "Dockerfile";
inline constexpr const char* TEMPLATE_ENTRYPOINT = "entrypoint.sh";

// Appends the key lines read on standard input to the sandbox user's
// authorized_keys (each line once) and keeps a copy in /root/inbox.
inline constexpr std::string_view INJECT_KEY_SCRIPT =
    "set -e; key=\"$(cat)\"; install -d -m 700 -o ubuntu -g ubuntu /home/ubuntu/.ssh; "
    "touch /home/ubuntu/.ssh/authorized_keys; printf '%s\\n' \"$key\" | while IFS= read -r line; do "
    "[ -z \"$line\" ] && continue; grep -qxF \"$line\" /home/ubuntu/.ssh/authorized_keys || "
    "printf '%s\\n' \"$line\" >> /home/ubuntu/.ssh/authorized_keys; done; chmod 600 "
    "/home/ubuntu/.ssh/authorized_keys; chown ubuntu:ubuntu /home/ubuntu/.ssh/authorized_keys; "
    "(mkdir -p /root/inbox && printf '%s\\n' \"$key\" > /root/inbox/authorized_keys) || true";

inline constexpr const char* INVALID_NAME_MESSAGE =
    "Tên sandbox không hợp lệ. Chỉ dùng chữ, số, dấu gạch dưới (_), gạch nối (-) và dấu chấm (.); "
    "không có khoảng trắng.";

// A key name follows the sandbox-name rule (names.h).
inline constexpr const char* INVALID_KEY_NAME_MESSAGE =
    "Tên khóa SSH không hợp lệ. Chỉ dùng chữ, số, dấu gạch dưới (_), gạch nối (-) và dấu chấm (.), bắt đầu bằng "
    "chữ hoặc số, từ 2 đến 63 ký tự.";

// The refusal of an install whose sandbox would mount a volume whose owner
// label names another user ({} = the volume, then the sandbox name).
inline constexpr const char* OTHER_USERS_VOLUME_MESSAGE =
    "Volume \"{}\" thuộc về một người dùng khác trên máy này nên sandbox \"{}\" không được dùng nó. "
    "Vui lòng chọn tên khác.";

// The argument record of install_vm.
struct InstallOpts {
  std::string vm_name;
  std::string key_name;
  bool operator==(const InstallOpts&) const = default;
};

// Reads {"vm_name": s, "key_name": s} (other keys ignored) or [vm_name, key_name].
// The error is the reader's detail text ("missing field `vm_name`",
// "invalid length 1, expected struct InstallOpts with 2 elements", ...), which
// the command wraps into its invalid-argument message.
base::Result<InstallOpts> read_install_opts(const nlohmann::json& value);

// FNV-1a 64 (published basis and prime), continued from `hash`.
inline constexpr uint64_t FNV_OFFSET_BASIS = 14695981039346656037ull;
uint64_t fnv1a64(std::string_view bytes, uint64_t hash = FNV_OFFSET_BASIS);
// The 16 lower-case hexadecimal digits of a hash, zero-padded.
std::string hex16(uint64_t hash);

// FNV-1a over the Dockerfile, 0xFF, the entrypoint, 0xFF; the read error otherwise.
base::Result<std::string> template_hash(const std::filesystem::path& dockerfile,
                                        const std::filesystem::path& entrypoint);
// The template label of SANDBOX_IMAGE; nothing without image, label or engine.
std::optional<std::string> image_template_hash();
// Builds SANDBOX_IMAGE from the resource directory unless its label is current.
base::Status ensure_image(const base::AppHandle& app);

// Pushes `key_text` into the container's authorized_keys (INJECT_KEY_SCRIPT as root).
base::Status inject_pubkey(const std::string& name, const std::string& key_text);

// How hard wait_for_ssh tries; the defaults are the product's.
struct SshWaitOpts {
  int attempts = 30;
  std::chrono::milliseconds connect_limit{2000};  // also bounds the wait for the server's greeting
  std::chrono::milliseconds pause{1000};          // after each failed attempt
};
// Succeeds once 127.0.0.1:port accepts a TCP connection and the server sends
// its SSH identification line ("SSH-2.0-..."): a port-forwarding proxy accepts
// connections before sshd behind it runs, so a bare connect proves nothing.
base::Status wait_for_ssh(uint16_t port, const SshWaitOpts& opts = {});

// The whole installation sequence: the name rules (the sandbox name and the
// key name, before any engine call), engine check, image, existence, what
// later steps need (the SSH configuration can be written, the state file
// read), key pair, container on its port, key injection, SSH wait, Host
// block, record. The name's locks are held throughout. A step that fails
// once the container was created removes what this installation made (the
// container by its id, the volumes that were not there before, its Host
// block) and its message says which step failed and what was removed.
base::Status install(const base::AppHandle& app, const InstallOpts& opts);
// install, answering the sandbox address "127.0.0.1".
base::Result<std::string> install_vm(const base::AppHandle& app, const InstallOpts& opts);

}  // namespace docker::container
