/*
 * Builds and recognises the names this application gives engine objects for a sandbox: its two
 * volumes, the snapshot image tag and reference of a rebuild, and the backup container name, along
 * with the rule a sandbox name must meet. backup_name and parse_backup_name are inverses, since
 * parsing accepts only what backup_name would write and reads the seconds back in std::to_string's
 * form. volumes_of asks the engine for one container's inspect element, and volumes_from_inspect
 * reads that element's volume mounts, falling back to default_volumes for each one missing.
 * Everything else is pure string work.
 */
#include "docker/names.h"

#include <limits>

#include "base/text.h"
#include "docker/container.h"

namespace docker::container {

namespace {

// Separates the owner from the seconds in a backup name; parse_backup_name splits at its last
// occurrence, so an owner may itself contain it.
constexpr std::string_view kBackupMarker = "-preheal-";

// These are byte tests by ASCII range, independent of locale, and any byte at or above 0x80 fails
// both.
bool is_alnum(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
bool is_name_char(unsigned char c) { return is_alnum(c) || c == '.' || c == '_' || c == '-'; }

// The seconds exactly as std::to_string writes a uint64_t.
std::optional<uint64_t> canonical_seconds(std::string_view digits) {
  // Twenty digits is the length of the largest uint64_t, 18446744073709551615; an empty suffix, as
  // in "box-preheal-", is refused here.
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  // A leading zero is refused except for "0" itself, because to_string never writes "01".
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Refuses before multiplying when v * 10 + d would pass the maximum: with v =
    // 1844674407370955161 and d = 6 the bound (max - 6) / 10 is 1844674407370955160, so "...616"
    // fails, while for d = 5 the bound is 1844674407370955161 and "...615" passes.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

// The name's characters alone: what a sandbox of an earlier version, or one
// made on Podman (which takes a single character), may be called.
bool has_name_characters(std::string_view name) {
  // Sixty-three bytes is the bound shared with the sandbox-name rule; unlike that rule, this
  // accepts a single byte and any name character first.
  if (name.empty() || name.size() > 63) return false;
  for (unsigned char c : name)
    if (!is_name_char(c)) return false;
  return true;
}

}  // namespace

bool is_valid_sandbox_name(std::string_view name) {
  // Adds the two rules has_name_characters leaves out, at least two bytes and a letter or digit
  // first, so "a", "-x" and ".x" fail here yet may still own a backup.
  return name.size() >= 2 && has_name_characters(name) && is_alnum(static_cast<unsigned char>(name.front()));
}

std::string home_volume_name(const std::string& name) { return "tarnow-belfry-home-" + name; }
std::string sshkeys_volume_name(const std::string& name) { return "tarnow-belfry-sshkeys-" + name; }

SandboxVolumes default_volumes(const std::string& name) {
  return SandboxVolumes{home_volume_name(name), sshkeys_volume_name(name)};
}

SandboxVolumes volumes_from_inspect(const nlohmann::json& element, const std::string& name) {
  SandboxVolumes v = default_volumes(name);
  if (!element.is_object()) return v;
  auto mounts = element.find("Mounts");
  if (mounts == element.end() || !mounts->is_array()) return v;
  // Only the first matching volume mount at each destination counts; a later one at the same
  // destination is ignored.
  bool have_home = false, have_keys = false;
  for (const auto& m : *mounts) {
    if (!m.is_object()) continue;
    auto type = m.find("Type"), vol = m.find("Name"), dest = m.find("Destination");
    if (type == m.end() || vol == m.end() || dest == m.end()) continue;
    if (!type->is_string() || !vol->is_string() || !dest->is_string()) continue;
    // A bind mount or a volume with an empty Name is skipped, so that destination keeps its
    // default.
    if (type->get<std::string>() != "volume" || vol->get<std::string>().empty()) continue;
    const std::string d = dest->get<std::string>();
    if (d == HOME_MOUNT_POINT && !have_home) {
      v.home = vol->get<std::string>();
      have_home = true;
    } else if (d == HOST_KEYS_MOUNT_POINT && !have_keys) {
      v.host_keys = vol->get<std::string>();
      have_keys = true;
    }
  }
  return v;
}

base::Result<SandboxVolumes> volumes_of(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  // The engine gave no element for this name, so the volumes a fresh sandbox of that name would
  // get are returned.
  if (!*element) return default_volumes(name);
  return volumes_from_inspect(**element, name);
}

uint64_t epoch_seconds(std::chrono::system_clock::time_point t) {
  auto since = t.time_since_epoch();
  // A negative count is a time before the epoch; casting it to uint64_t would wrap it to a huge
  // number.
  if (since.count() < 0) return 0;
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

std::string heal_snapshot_tag(std::string_view name, uint64_t seconds) {
  // One "-" per Unicode scalar value that is not a tag character: continuation
  // bytes of a multi-byte sequence add nothing.
  const std::string valid = text::decode_lossy(name);
  std::string tag;
  for (unsigned char c : valid) {
    // ASCII bytes map one to one; a byte that is not a continuation byte (10xxxxxx) starts a
    // character and becomes one "-", so "á" (C3 A1) gives a single "-".
    if (c < 0x80) {
      tag.push_back(is_name_char(c) ? static_cast<char>(c) : '-');
    } else if ((c & 0xC0) != 0x80) {
      tag.push_back('-');
    }
  }
  // Drops leading "." and "-": "-.a.b" becomes "a.b", and "---" becomes empty and then "snap".
  size_t start = tag.find_first_not_of(".-");
  tag = start == std::string::npos ? std::string() : tag.substr(start);
  if (tag.empty()) tag = "snap";
  // The cap applies before the suffix, so 120 'a's with seconds 77 give 96 'a's followed by "-77".
  if (tag.size() > 96) tag.resize(96);
  return tag + "-" + std::to_string(seconds);
}

std::string snapshot_ref(std::string_view name, uint64_t seconds) {
  return std::string(HEAL_REPOSITORY) + ":" + heal_snapshot_tag(name, seconds);
}

bool same_image_ref(std::string_view config_image, std::string_view ref) {
  constexpr std::string_view local = "localhost/";
  // Matches the exact reference, or the same reference with only "localhost/" in front;
  // "docker.io/..." does not match, and neither does ":box-10" against ":box-1".
  if (config_image == ref) return true;
  return config_image.size() == local.size() + ref.size() && config_image.starts_with(local) &&
         config_image.substr(local.size()) == ref;
}

std::string backup_name(std::string_view name, uint64_t seconds) {
  return std::string(name) + std::string(kBackupMarker) + std::to_string(seconds);
}

std::optional<BackupName> parse_backup_name(std::string_view name) {
  // rfind splits at the last marker: "a-preheal-b-preheal-12" gives owner "a-preheal-b" and
  // seconds 12.
  const size_t at = name.rfind(kBackupMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view owner = name.substr(0, at);
  // The owner needs only the name characters, 1 to 63 bytes, so names allowed under the looser
  // character-only check still parse.
  if (!has_name_characters(owner)) return std::nullopt;
  auto seconds = canonical_seconds(name.substr(at + kBackupMarker.size()));
  if (!seconds) return std::nullopt;
  return BackupName{std::string(owner), *seconds};
}

bool is_backup_name(std::string_view name) { return parse_backup_name(name).has_value(); }

std::optional<std::string> backup_owner(std::string_view name) {
  auto parsed = parse_backup_name(name);
  if (!parsed) return std::nullopt;
  return std::move(parsed->owner);
}

base::Status check_not_backup_name(const std::string& name) {
  if (!is_backup_name(name)) return {};
  std::string message = BACKUP_NAME_MESSAGE;
  // Puts the name in place of the message's "{}" placeholder.
  message.replace(message.find("{}"), 2, name);
  return base::err(message);
}

}  // namespace docker::container
