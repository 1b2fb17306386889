#include "state/ssh_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <system_error>

#include "base/app_handle.h"
#include "base/files.h"
#include "base/text.h"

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

// A line that starts a section of its own: the keyword Host, Match or Include
// in any letter case, followed by white space, "=" or nothing. A sandbox's
// block never reaches past one, so the user's sections after it stay.
bool starts_section(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  std::size_t end = 0;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  while (end < rest.size() && letter(rest[end])) ++end;
  std::string_view keyword = rest.substr(0, end), after = rest.substr(end);
  std::string_view value = text::trim(after);
  const bool whole = after.empty() || after.front() == '=' || value.empty() || value.data() != after.data();
  return whole && (text::ascii_iequals(keyword, "host") || text::ascii_iequals(keyword, "match") ||
                   text::ascii_iequals(keyword, "include"));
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

// Replaces the file's content whole: a temporary file beside the real target,
// written, flushed and set to mode 600, then renamed over it.
base::Status replace_text(const std::filesystem::path& path, std::string_view content) {
  return base::replace_file(final_target(path), content, 0600);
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
  std::string out;
  bool dropping = false;
  for (std::string_view line : text::lines(content)) {
    if (auto name = header_name(line); name && *name == alias) {
      dropping = true;
      continue;
    }
    if (starts_section(line)) dropping = false;
    if (dropping) continue;
    out.append(line);
    out += '\n';
  }
  return out;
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
