/*
 * Checks an update package against a minisign signature with libsodium's Ed25519. The key and the
 * signature each arrive as base64 of a whole minisign file. read_public_key pulls out the key id
 * and key; verify then checks the signature's key id, the package signature and finally the global
 * signature over the trusted comment. The first failure found is returned with its own message.
 */
#include "app/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <optional>
#include <vector>

namespace minisign {
namespace {

constexpr size_t kKeyIdBytes = 8;

// Trailing newlines, carriage returns and spaces are dropped. Padded and unpadded alphabets are
// then tried in turn, and a variant counts only if it consumed every character.
std::optional<std::string> from_base64(std::string_view text) {
  std::string trimmed(text);
  while (!trimmed.empty() && (trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == ' '))
    trimmed.pop_back();
  std::vector<unsigned char> out(trimmed.size() / 4 * 3 + 3);
  for (int variant : {sodium_base64_VARIANT_ORIGINAL, sodium_base64_VARIANT_ORIGINAL_NO_PADDING}) {
    size_t len = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), trimmed.data(), trimmed.size(), nullptr, &len, &end, variant) == 0 &&
        end == trimmed.data() + trimmed.size())
      return std::string(reinterpret_cast<const char*>(out.data()), len);
  }
  return std::nullopt;
}

// Splits on newlines and drops one trailing carriage return per line. A final newline adds no
// empty line, so "a\r\nb\n" gives ["a", "b"], while blank lines in the middle are kept.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string::npos) j = text.size();
    std::string line = text.substr(i, j - i);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    i = j + 1;
  }
  return out;
}

std::string hex_id(const std::string& id) {
  // minisign prints the little-endian id as one number.
  std::string out;
  char buf[3];
  // Bytes are printed from last to first, so an id stored as 01 02 … 08 prints as
  // 0807060504030201.
  for (size_t i = id.size(); i-- > 0;) {
    std::snprintf(buf, sizeof buf, "%02X", static_cast<unsigned char>(id[i]));
    out += buf;
  }
  return out;
}

bool starts_with(const std::string& s, std::string_view prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

struct PublicKey {
  std::string id, key;
};

base::Result<PublicKey> read_public_key(std::string_view pubkey_b64) {
  auto text = from_base64(pubkey_b64);
  if (!text) return base::err("the updater's public key is not valid base64");
  for (const auto& line : lines_of(*text)) {
    // Only the first line that is neither blank nor an untrusted comment is read. It must decode
    // to 42 bytes: the "Ed" tag, an 8-byte key id and a 32-byte key.
    if (line.empty() || starts_with(line, "untrusted comment:")) continue;
    auto raw = from_base64(line);
    if (!raw || raw->size() != 2 + kKeyIdBytes + crypto_sign_PUBLICKEYBYTES || raw->compare(0, 2, "Ed") != 0)
      return base::err("the updater's public key is not a minisign public key");
    return PublicKey{raw->substr(2, kKeyIdBytes), raw->substr(2 + kKeyIdBytes)};
  }
  return base::err("the updater's public key is not a minisign public key");
}

bool verify_detached(const std::string& sig, std::string_view message, const std::string& key) {
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(sig.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     reinterpret_cast<const unsigned char*>(key.data())) == 0;
}

}  // namespace

base::Status verify(std::string_view pubkey_b64, std::string_view signature_b64, std::string_view data) {
  if (sodium_init() < 0) return base::err("the signature library could not start");
  auto pk = read_public_key(pubkey_b64);
  if (!pk) return pk.take_error();

  auto text = from_base64(signature_b64);
  if (!text) return base::err("the update's signature is not valid base64");
  auto lines = lines_of(*text);
  // The first four lines must be the untrusted comment, the signature, the trusted comment and the
  // global signature; later lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") ||
      !starts_with(lines[2], "trusted comment: "))
    return base::err("the update's signature is not a minisign signature");
  auto sig_raw = from_base64(lines[1]);
  auto global = from_base64(lines[3]);
  if (!sig_raw || sig_raw->size() != 2 + kKeyIdBytes + crypto_sign_BYTES || !global ||
      global->size() != crypto_sign_BYTES)
    return base::err("the update's signature is not a minisign signature");
  const std::string algorithm = sig_raw->substr(0, 2);
  const std::string key_id = sig_raw->substr(2, kKeyIdBytes);
  const std::string signature = sig_raw->substr(2 + kKeyIdBytes);
  // Only the two minisign tags are accepted. The key id is compared before any cryptography, so a
  // wrong key gets its own message with both ids in hex.
  if (algorithm != "Ed" && algorithm != "ED")
    return base::err("the update's signature uses an unknown algorithm");
  if (key_id != pk->id)
    return base::err("the update was signed with another key (key id " + hex_id(key_id) + ", expected " +
                     hex_id(pk->id) + ")");

  bool ok;
  // "ED" signatures cover the unkeyed 64-byte BLAKE2b hash of the package instead of the package
  // bytes.
  if (algorithm == "ED") {
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr, 0);
    ok = verify_detached(signature, std::string_view(reinterpret_cast<const char*>(hash), sizeof hash), pk->key);
  } else {
    ok = verify_detached(signature, data, pk->key);
  }
  if (!ok) return base::err("the update's signature does not match the package");

  // The global signature covers the 64 signature bytes followed by the trusted comment text after
  // its prefix, so editing that comment breaks it. It is checked only after the package signature
  // has passed.
  const std::string trusted = lines[2].substr(std::string_view("trusted comment: ").size());
  if (!verify_detached(*global, signature + trusted, pk->key))
    return base::err("the update's signature has a forged trusted comment");
  return {};
}

}  // namespace minisign
