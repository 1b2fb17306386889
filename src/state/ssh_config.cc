#include "state/ssh_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include "base/app_handle.h"
#include "base/files.h"
#include "base/text.h"
#include "state/state.h"

namespace ssh_config {

namespace {

// Serialises every read-change-write of the SSH configuration in this process
// (upsert_host, remove_host_alias). Callers may hold the state file's cycle
// mutex while they edit; never the other way round.
std::mutex g_edit_mutex;

// The text after leading white space, or nothing for a blank line.
std::string_view left_trimmed(std::string_view line) {
  std::string_view t = text::trim(line);
  if (t.empty()) return {};
  return line.substr(static_cast<std::size_t>(t.data() - line.data()));
}

std::string_view right_trimmed(std::string_view s) {
  std::string_view t = text::trim(s);
  if (t.empty()) return {};
  return s.substr(0, static_cast<std::size_t>(t.data() - s.data()) + t.size());
}

// A `Host` header (exact keyword, one space) and its name, trimmed.
std::optional<std::string_view> header_name(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  if (rest.size() < 5 || rest.substr(0, 5) != "Host ") return std::nullopt;
  return text::trim(rest.substr(5));
}

// The keyword of a line and what follows it, when the keyword stands whole:
// followed by white space, "=" or nothing.
std::optional<std::pair<std::string_view, std::string_view>> keyword_of(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  std::size_t end = 0;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  while (end < rest.size() && letter(rest[end])) ++end;
  std::string_view keyword = rest.substr(0, end), after = rest.substr(end);
  std::string_view value = text::trim(after);
  const bool whole = after.empty() || after.front() == '=' || value.empty() || value.data() != after.data();
  if (!whole || keyword.empty()) return std::nullopt;
  return std::make_pair(keyword, value);
}

// A line that starts a section of its own: the keyword Host, Match or Include
// in any letter case. A sandbox's block never reaches past one, so the user's
// sections after it stay.
bool starts_section(std::string_view line) {
  auto kw = keyword_of(line);
  return kw && (text::ascii_iequals(kw->first, "host") || text::ascii_iequals(kw->first, "match") ||
                text::ascii_iequals(kw->first, "include"));
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }
bool is_comment(std::string_view line) { return left_trimmed(line).starts_with('#'); }

bool is_token(std::string_view v) { return !v.empty() && v.find_first_of(" \t\r\v\f") == std::string_view::npos; }
bool is_port(std::string_view v) {
  return !v.empty() && v.size() <= 5 && v.find_first_not_of("0123456789") == std::string_view::npos;
}
bool is_text(std::string_view v) { return !v.empty(); }
bool is_yes(std::string_view v) { return v == "yes"; }
bool is_accept_new(std::string_view v) { return v == "accept-new"; }

// The lines host_block writes after its header, in their order.
struct OwnLine {
  std::string_view keyword;
  bool (*value_ok)(std::string_view);
  bool optional;
};
const OwnLine kOwnLines[] = {
    {"HostName", is_token, false},
    {"Port", is_port, true},
    {"User", is_token, false},
    {"IdentityFile", is_text, false},
    {"IdentitiesOnly", is_yes, false},
    {"StrictHostKeyChecking", is_accept_new, false},
};

// True when lines [from, to) are the body host_block writes: its directives in
// its order, blank lines aside; a comment or any other line is the user's.
bool is_own_body(const std::vector<std::string_view>& lines, std::size_t from, std::size_t to) {
  std::size_t next = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (is_blank(lines[i])) continue;
    std::string_view rest = left_trimmed(lines[i]);
    std::size_t gap = rest.find_first_of(" \t");
    if (gap == std::string_view::npos) return false;
    std::string_view keyword = rest.substr(0, gap), value = text::trim(rest.substr(gap));
    while (next < std::size(kOwnLines) && kOwnLines[next].optional && kOwnLines[next].keyword != keyword) ++next;
    if (next == std::size(kOwnLines) || kOwnLines[next].keyword != keyword || !kOwnLines[next].value_ok(value))
      return false;
    ++next;
  }
  return next == std::size(kOwnLines);
}

// Where the block whose header is at `header` ends, and where its own lines
// end: the comment and blank lines just before the next section are that
// section's.
struct Extent {
  std::size_t body_end;  // the first line after the block's own lines
  std::size_t end;       // the next section's first line, or the end
};
Extent block_extent(const std::vector<std::string_view>& lines, std::size_t header) {
  std::size_t end = header + 1;
  while (end < lines.size() && !starts_section(lines[end])) ++end;
  std::size_t body_end = end;
  while (body_end > header + 1 && (is_blank(lines[body_end - 1]) || is_comment(lines[body_end - 1]))) --body_end;
  return {body_end, end};
}

// The header at `i` opens the application's own block of `alias`.
bool is_own_block_of(const std::vector<std::string_view>& lines, std::size_t i, std::string_view alias) {
  auto name = header_name(lines[i]);
  return name && *name == alias && is_own_body(lines, i + 1, block_extent(lines, i).body_end);
}

// The patterns of a Host line in any of the forms ssh reads ("host a b",
// "Host=a", quoted patterns); nothing for any other line.
std::optional<std::vector<std::string>> host_patterns(std::string_view line) {
  auto kw = keyword_of(line);
  if (!kw || !text::ascii_iequals(kw->first, "host")) return std::nullopt;
  std::string_view value = kw->second;
  if (value.starts_with('=')) value = text::trim(value.substr(1));
  std::vector<std::string> out;
  std::string current;
  bool quoted = false, in_token = false;
  for (char c : value) {
    if (c == '"') {
      quoted = !quoted;
      in_token = true;
      continue;
    }
    if (!quoted && (c == ' ' || c == '\t')) {
      if (in_token) out.push_back(std::move(current));
      current.clear();
      in_token = false;
      continue;
    }
    if (!quoted && !in_token && c == '#') break;  // the rest is a comment
    current += c;
    in_token = true;
  }
  if (in_token) out.push_back(std::move(current));
  return out;
}

bool has_white_space(std::string_view s) { return s.find_first_of(" \t\r\v\f") != std::string_view::npos; }

// The file that really holds the text: a symbolic link is followed to its
// final target, so that replacing the file keeps the link.
std::filesystem::path final_target(const std::filesystem::path& path) {
  std::filesystem::path p = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(p, ec))) return p;
    std::filesystem::path next = std::filesystem::read_symlink(p, ec);
    if (ec) return p;
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

// The whole text of the file; a missing file is empty text.
base::Result<std::string> read_text(const std::filesystem::path& path, bool& missing) {
  auto data = base::read_utf8_file(path, MAX_CONFIG_BYTES);
  if (!data.ok()) return data.take_error();
  missing = !data->has_value();
  return missing ? std::string() : std::move(**data);
}

// A file the user made read-only says they do not want it changed; renaming
// a new file over it would change it all the same. Root writes any file, so
// for root only the mode bits tell.
bool made_read_only(const std::filesystem::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0222) == 0) return true;
  return ::geteuid() != 0 && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

// Replaces the file's content whole: a temporary file beside the real target,
// written, flushed and set to mode 600, then renamed over it.
base::Status replace_text(const std::filesystem::path& path, std::string_view content) {
  const std::filesystem::path target = final_target(path);
  if (made_read_only(target)) {
    std::string message = READ_ONLY_MESSAGE;
    message.replace(message.find("{}"), 2, path.string());
    return base::err(message);
  }
  return base::replace_file(target, content, 0600);
}

bool has_control_or_quote(std::string_view s) {
  return text::has_control_character(s) || s.find('"') != std::string_view::npos;
}

base::Status refuse(const char* field) {
  std::string message = INVALID_VALUE_MESSAGE;
  message.replace(message.find("{}"), 2, field);
  return base::err(message);
}

}  // namespace

base::Status check_host_values(std::string_view alias, std::string_view host, std::string_view user,
                               std::string_view identity_file) {
  if (alias.empty() || has_control_or_quote(alias) || has_white_space(alias)) return refuse("Host");
  if (has_control_or_quote(host) || has_white_space(host)) return refuse("HostName");
  if (has_control_or_quote(user) || has_white_space(user)) return refuse("User");
  if (has_control_or_quote(identity_file)) return refuse("IdentityFile");
  return {};
}

std::filesystem::path ssh_config_path() {
  std::filesystem::path home;
  if (auto h = base::home_dir()) home = *h;
  return home / ".ssh" / "config";
}

std::string remove_host_block(std::string_view content, std::string_view alias) {
  const std::vector<std::string_view> lines = text::lines(content);
  std::vector<bool> dropped(lines.size(), false);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_own_block_of(lines, i, alias)) continue;
    const Extent block = block_extent(lines, i);
    for (std::size_t k = i; k < block.body_end; ++k) dropped[k] = true;
    i = block.end - 1;
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    out.append(lines[i]);
    out += '\n';
  }
  return out;
}

bool lists_alias(std::string_view content, std::string_view alias, bool own_block_allowed) {
  const std::vector<std::string_view> lines = text::lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto patterns = host_patterns(lines[i]);
    if (!patterns || std::find(patterns->begin(), patterns->end(), alias) == patterns->end()) continue;
    if (own_block_allowed && is_own_block_of(lines, i, alias)) continue;
    return true;
  }
  return false;
}

base::Status check_alias_free(const base::AppHandle& app, const std::string& alias) {
  bool missing = false;
  auto current = read_text(ssh_config_path(), missing);
  if (!current.ok()) return current.take_error();
  if (!lists_alias(*current, alias, false)) return {};
  auto stored = state::load(app);
  if (!stored.ok()) return stored.take_error();
  const bool owned = std::any_of(stored->vms.begin(), stored->vms.end(),
                                 [&](const state::VmEntry& e) { return e.host_alias == alias; });
  if (owned && !lists_alias(*current, alias, true)) return {};
  std::string message = USERS_ALIAS_MESSAGE;
  message.replace(message.find("{}"), 2, alias);
  return base::err(message);
}

std::string host_block(std::string_view alias, std::string_view host, std::optional<std::uint16_t> port,
                       std::string_view user, std::string_view identity_file) {
  std::string identity(identity_file);
  for (char& c : identity)
    if (c == '\\') c = '/';
  // ssh splits an unquoted value at white space.
  if (has_white_space(identity)) identity = "\"" + identity + "\"";
  std::string out = "\nHost ";
  out.append(alias);
  out += "\n    HostName ";
  out.append(host);
  out += "\n";
  if (port) out += "    Port " + std::to_string(*port) + "\n";
  out += "    User ";
  out.append(user);
  out += "\n    IdentityFile " + identity + "\n";
  out += "    IdentitiesOnly yes\n";
  out += "    StrictHostKeyChecking accept-new\n";
  return out;
}

std::string upserted_text(std::string_view content, std::string_view alias, std::string_view host,
                          std::optional<std::uint16_t> port, std::string_view user,
                          std::string_view identity_file) {
  std::string rest = remove_host_block(content, alias);
  std::string out(right_trimmed(rest));
  out += host_block(alias, host, port, user, identity_file);
  out += '\n';
  return out;
}

std::string removed_text(std::string_view content, std::string_view alias) {
  std::string rest = remove_host_block(content, alias);
  std::string out(right_trimmed(rest));
  out += '\n';
  return out;
}

base::Status check_can_write() {
  const std::filesystem::path path = ssh_config_path();
  const std::filesystem::path dir = path.parent_path();
  struct stat st;
  if (!dir.empty() && ::stat(dir.c_str(), &st) != 0) {
    // upsert_host makes the folder: the nearest one that exists must take it.
    std::filesystem::path up = dir;
    while (up.has_parent_path() && up.parent_path() != up && ::stat(up.c_str(), &st) != 0) up = up.parent_path();
    if (!S_ISDIR(st.st_mode)) return base::err(base::os_error(ENOTDIR));
    if (::geteuid() != 0 && ::faccessat(AT_FDCWD, up.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
      return base::err(base::os_error(errno));
    return {};
  }
  if (!dir.empty() && !S_ISDIR(st.st_mode)) return base::err(base::os_error(ENOTDIR));
  bool missing = false;
  auto current = read_text(path, missing);
  if (!current.ok()) return current.take_error();
  const std::filesystem::path target = final_target(path);
  if (made_read_only(target)) {
    std::string message = READ_ONLY_MESSAGE;
    message.replace(message.find("{}"), 2, path.string());
    return base::err(message);
  }
  // The new text goes into a file beside the target first.
  const std::filesystem::path folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  if (::faccessat(AT_FDCWD, folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return base::err(base::os_error(errno));
  return {};
}

base::Status upsert_host(const std::string& alias, const std::string& host, std::optional<std::uint16_t> port,
                         const std::string& user, const std::string& identity_file) {
  if (auto ok = check_host_values(alias, host, user, identity_file); !ok) return ok;
  std::lock_guard<std::mutex> lock(g_edit_mutex);
  std::filesystem::path path = ssh_config_path();
  if (auto made = base::make_private_dir(path.parent_path()); !made.ok()) return made;
  bool missing = false;
  auto current = read_text(path, missing);
  if (!current.ok()) return current.take_error();
  return replace_text(path, upserted_text(*current, alias, host, port, user, identity_file));
}

base::Status remove_host_alias(const std::string& alias) {
  std::lock_guard<std::mutex> lock(g_edit_mutex);
  std::filesystem::path path = ssh_config_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  bool missing = false;
  auto current = read_text(path, missing);
  if (!current.ok()) return current.take_error();
  if (missing) return {};
  return replace_text(path, removed_text(*current, alias));
}

}  // namespace ssh_config
