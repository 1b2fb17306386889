// Minisign signature checking for update packages (libsodium's Ed25519 and
// BLAKE2b). Keys and signatures come as the updater settings and manifests
// carry them: standard base64 of the whole minisign file text. Stateless; any
// thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace minisign {

// Succeeds when `signature_b64` is a minisign signature of `data` by the key
// of `pubkey_b64`: the key ids match, the signature verifies over the data
// ("Ed") or over its BLAKE2b-512 prehash ("ED"), and the global signature over
// the signature and its trusted comment verifies too.
base::Status verify(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data);

}  // namespace minisign
