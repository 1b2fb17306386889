// The user's OpenSSH known-hosts file (~/.ssh/known_hosts) and the one edit
// the application makes to it: when a sandbox is removed, the lines that pin
// that sandbox's own host keys to its address go, so that a new sandbox on
// the same port is not taken for a changed host. Every other byte stays.
// A pure text editor plus one file edit; any thread (file edits of the
// process run one at a time, an internal mutex).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace known_hosts {

// $HOME/.ssh/known_hosts; without a home directory the relative ".ssh/known_hosts".
std::filesystem::path known_hosts_path();

// The name OpenSSH records a server under: the host for port 22, else "[host]:port".
std::string host_name(std::string_view host, uint16_t port);

// One public key: its type ("ssh-ed25519") and its base64 blob.
struct HostKey {
  std::string type;
  std::string blob;
  bool operator==(const HostKey&) const = default;
};

// The keys of public-key lines ("<type> <base64> [comment]", as a server's
// ssh_host_*_key.pub holds them); any other line gives none.
std::vector<HostKey> parse_public_keys(std::string_view text);

struct Removal {
  std::string text;  // the content without the removed lines
  int removed = 0;   // lines removed
  // Lines that hold one of the keys for one of the names but are left: they
  // name other hosts too ("line 3: ..."), for the caller to say.
  std::vector<std::string> left;
};

// The content without its lines whose host field is one of `names`, plain or
// hashed ("|1|salt|hash", HMAC-SHA1 of the name keyed by the salt), alone,
// and whose key is one of `keys`. Comments, blank lines, marker lines
// (@cert-authority, @revoked) and every other line stay byte for byte, with
// their line ends (LF or CR LF, the last one without); a removed line goes
// with its line end. Touches no file.
Removal remove_host_keys(std::string_view content, const std::vector<std::string>& names,
                         const std::vector<HostKey>& keys);

// remove_host_keys on known_hosts_path() (a link followed to the file it
// names), the file replaced whole with its mode kept; nothing is written when
// nothing matches, and a missing file is left missing. A file that cannot be
// read, holds a NUL byte, or was made read-only is left as it is, with an
// error that says why.
base::Result<Removal> forget_host_keys(const std::vector<std::string>& names, const std::vector<HostKey>& keys);

}  // namespace known_hosts
