/*
 * Edits known-hosts text line by line. Each line is split into blank-separated fields, its key
 * fields are compared with the given keys, and its host field is matched against the names. Plain
 * fields match pattern by pattern; hashed ones match by recomputing the HMAC-SHA1 with GLib.
 * forget_host_keys wraps this pure edit with the file read, the refusals and a whole-file
 * replacement under a process-wide mutex.
 */
#include "state/known_hosts.h"

#include <glib.h>

#include <mutex>
#include <optional>

#include "base/app_handle.h"
#include "base/files.h"
#include "state/ssh_config.h"

namespace known_hosts {
namespace {

// Serialises the read-change-write of the file within the process.
std::mutex g_edit_mutex;

// The largest file read: far more than any user's known hosts.
constexpr size_t kMaxFileBytes = size_t(16) << 20;

bool blank(char c) { return c == ' ' || c == '\t'; }

// The next field of `line` from `at`, blanks before it skipped; empty at the end.
std::string_view next_field(std::string_view line, size_t& at) {
  while (at < line.size() && blank(line[at])) ++at;
  // `at` stops on the first blank after the field, so successive calls walk the fields in order.
  // Past the last field, start equals at and the view is empty.
  const size_t start = at;
  while (at < line.size() && !blank(line[at])) ++at;
  return line.substr(start, at - start);
}

// Base64 as OpenSSH writes it (padded, no line breaks); nothing for any other text.
std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  const size_t pad = text.find('=');
  // "=" may stand only in the last two places, as a run to the end. For example, "QQ==" passes,
  // while "Q=Q=", "Q===" and "QQ=A" fail.
  if (pad != std::string_view::npos && (pad < text.size() - 2 || text.substr(pad).find_first_not_of('=') != std::string_view::npos))
    return std::nullopt;
  const std::string_view body = text.substr(0, pad == std::string_view::npos ? text.size() : pad);
  // Only the standard alphabet is allowed, so only strict base64 reaches g_base64_decode.
  if (body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/") != std::string_view::npos)
    return std::nullopt;
  const std::string copy(text);
  gsize len = 0;
  guchar* data = g_base64_decode(copy.c_str(), &len);
  std::string out(reinterpret_cast<const char*>(data), len);
  g_free(data);
  return out;
}

// Whether the hashed host field "|1|<salt>|<hash>" is `name`'s.
bool hashed_is(std::string_view field, std::string_view name) {
  constexpr std::string_view kMagic = "|1|";
  constexpr size_t kSha1Size = 20;
  if (field.substr(0, kMagic.size()) != kMagic) return false;
  const std::string_view rest = field.substr(kMagic.size());
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return false;
  auto salt = decode_base64(rest.substr(0, bar));
  auto hash = decode_base64(rest.substr(bar + 1));
  // Both salt and hash must decode to 20 bytes, the SHA-1 size. Any other field simply does not
  // match the name; it is not an error.
  if (!salt || !hash || salt->size() != kSha1Size || hash->size() != kSha1Size) return false;
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(salt->data()), salt->size());
  g_hmac_update(hmac, reinterpret_cast<const guchar*>(name.data()), static_cast<gssize>(name.size()));
  guint8 digest[kSha1Size];
  gsize len = sizeof digest;
  g_hmac_get_digest(hmac, digest, &len);
  g_hmac_unref(hmac);
  return len == kSha1Size && std::string_view(reinterpret_cast<const char*>(digest), len) == *hash;
}

}  // namespace

std::filesystem::path known_hosts_path() {
  std::filesystem::path home;
  if (auto h = base::home_dir()) home = *h;
  return home / ".ssh" / "known_hosts";
}

std::string host_name(std::string_view host, uint16_t port) {
  if (port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::vector<HostKey> parse_public_keys(std::string_view text) {
  std::vector<HostKey> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    // `at` steps past the LF. On a last line without LF it passes the size and ends the loop.
    at = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t pos = 0;
    const std::string_view type = next_field(line, pos);
    const std::string_view blob = next_field(line, pos);
    // No key comes from a line with no type, a type starting with "#", or a second field that is
    // not strict base64. Fields after the blob are ignored.
    if (type.empty() || type.front() == '#' || !decode_base64(blob)) continue;
    HostKey key{std::string(type), std::string(blob)};
    bool seen = false;
    // A repeated key, for example the same line ending once in CR LF and once in LF, is kept once,
    // in first-seen order.
    for (const auto& k : out) seen = seen || k == key;
    if (!seen) out.push_back(std::move(key));
  }
  return out;
}

Removal remove_host_keys(std::string_view content, const std::vector<std::string>& names,
                         const std::vector<HostKey>& keys) {
  Removal r;
  r.text.reserve(content.size());
  size_t at = 0;
  int number = 0;
  while (at < content.size()) {
    size_t end = content.find('\n', at);
    // `end` includes the LF, so `whole` carries its own line end and is copied back unchanged. A
    // last line without LF ends at the content's size.
    end = end == std::string_view::npos ? content.size() : end + 1;
    const std::string_view whole = content.substr(at, end - at);  // with its line end
    at = end;
    ++number;
    std::string_view line = whole;
    if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

    size_t pos = 0;
    const std::string_view hosts = next_field(line, pos);
    // Comments, blank lines and marker lines are never ours.
    if (hosts.empty() || hosts.front() == '#' || hosts.front() == '@') {
      r.text.append(whole);
      continue;
    }
    const std::string_view type = next_field(line, pos);
    const std::string_view blob = next_field(line, pos);
    bool our_key = false;
    // Both type and blob must equal one key. Missing fields are empty views, which never equal a
    // parsed key, since parsing rejects an empty blob.
    for (const auto& k : keys) our_key = our_key || (k.type == type && k.blob == blob);
    if (!our_key) {
      r.text.append(whole);
      continue;
    }
    // A hashed field is one name; a plain one may list several, each of
    // which must be ours for the line to go.
    size_t ours = 0, others = 0;
    if (hosts.substr(0, 3) == "|1|") {
      bool hit = false;
      for (const auto& n : names) hit = hit || hashed_is(hosts, n);
      (hit ? ours : others) += 1;
    } else {
      for (size_t p = 0; p <= hosts.size();) {
        size_t comma = hosts.find(',', p);
        if (comma == std::string_view::npos) comma = hosts.size();
        const std::string_view pattern = hosts.substr(p, comma - p);
        bool hit = false;
        for (const auto& n : names) hit = hit || pattern == n;
        (hit ? ours : others) += 1;
        p = comma + 1;
      }
    }
    // Negated and wildcard patterns never equal a name, so they count as other hosts and keep the
    // line.
    if (ours > 0 && others == 0) {
      ++r.removed;
      continue;
    }
    if (ours > 0)
      r.left.push_back("line " + std::to_string(number) + " also names other hosts: " + std::string(hosts));
    r.text.append(whole);
  }
  return r;
}

base::Result<Removal> forget_host_keys(const std::vector<std::string>& names, const std::vector<HostKey>& keys) {
  // Holding the mutex across the read and the replacement stops two calls in this process from
  // writing over each other's edit.
  std::lock_guard<std::mutex> lock(g_edit_mutex);
  const std::filesystem::path path = known_hosts_path();
  const std::filesystem::path target = ssh_config::final_target(path);
  auto data = base::read_regular_file(target, kMaxFileBytes);
  if (!data.ok()) return base::err(path.string() + ": " + data.error());
  if (!data->has_value()) return Removal{};
  const std::string& content = **data;
  // A NUL byte makes the whole file refused before any edit.
  if (content.find('\0') != std::string::npos) return base::err(path.string() + " holds a NUL byte: not a known-hosts file");
  Removal r = remove_host_keys(content, names, keys);
  // When no line matches, nothing is written, so the file's inode and time stay as they were.
  if (r.removed == 0) return r;
  if (ssh_config::made_read_only(target)) return base::err(path.string() + " is read-only");
  if (auto s = base::replace_file(target, r.text, 0600); !s.ok()) return base::err(path.string() + ": " + s.error());
  return r;
}

}  // namespace known_hosts
