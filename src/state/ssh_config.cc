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

// The file's lines exactly as they stand: the text up to an LF (a CR before
// it stays in the text, which every reading below trims as white space, as
// ssh does) and whether the LF follows. Joined again they give the bytes back.
struct Line {
  std::string_view text;
  bool lf;
};
std::vector<Line> split_lines(std::string_view content) {
  std::vector<Line> out;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back({content.substr(pos), false});
      break;
    }
    out.push_back({content.substr(pos, nl - pos), true});
    pos = nl + 1;
  }
  return out;
}
void append_line(std::string& out, const Line& line) {
  out.append(line.text);
  if (line.lf) out += '\n';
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
bool is_blank(const Line& line) { return is_blank(line.text); }
bool is_comment(const Line& line) { return is_comment(line.text); }

// A directive line split into its keyword and its value (trimmed), with the
// value's place in the line, so that the value alone can be replaced.
struct Directive {
  std::string_view keyword;
  std::string_view value;
  std::size_t value_begin;  // offset in the line
};
std::optional<Directive> directive_of(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  std::size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  std::string_view value = text::trim(rest.substr(gap));
  return Directive{rest.substr(0, gap), value, static_cast<std::size_t>(value.data() - line.data())};
}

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
// its order; blank lines and the user's comments may stand among them. Any
// other line makes the block the user's.
bool is_own_body(const std::vector<Line>& lines, std::size_t from, std::size_t to) {
  std::size_t next = 0;
  for (std::size_t i = from; i < to; ++i) {
    if (is_blank(lines[i]) || is_comment(lines[i])) continue;
    auto d = directive_of(lines[i].text);
    if (!d) return false;
    while (next < std::size(kOwnLines) && kOwnLines[next].optional && kOwnLines[next].keyword != d->keyword) ++next;
    if (next == std::size(kOwnLines) || kOwnLines[next].keyword != d->keyword || !kOwnLines[next].value_ok(d->value))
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
Extent block_extent(const std::vector<Line>& lines, std::size_t header) {
  std::size_t end = header + 1;
  while (end < lines.size() && !starts_section(lines[end].text)) ++end;
  std::size_t body_end = end;
  while (body_end > header + 1 && (is_blank(lines[body_end - 1]) || is_comment(lines[body_end - 1]))) --body_end;
  return {body_end, end};
}

// The header at `i` opens the application's own block of `alias`.
bool is_own_block_of(const std::vector<Line>& lines, std::size_t i, std::string_view alias) {
  auto name = header_name(lines[i].text);
  return name && *name == alias && is_own_body(lines, i + 1, block_extent(lines, i).body_end);
}

// The headers of the application's own blocks of `alias`, in file order.
std::vector<std::size_t> own_blocks_of(const std::vector<Line>& lines, std::string_view alias) {
  std::vector<std::size_t> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!is_own_block_of(lines, i, alias)) continue;
    out.push_back(i);
    i = block_extent(lines, i).end - 1;
  }
  return out;
}

// Marks the block at `header` as dropped: its own lines, and the one blank
// line before its header that set it apart when it was appended.
void drop_block(const std::vector<Line>& lines, std::size_t header, std::vector<bool>& dropped) {
  const Extent block = block_extent(lines, header);
  for (std::size_t k = header; k < block.body_end; ++k) dropped[k] = true;
  if (header > 0 && is_blank(lines[header - 1]) && !dropped[header - 1]) dropped[header - 1] = true;
}

std::string kept_lines(const std::vector<Line>& lines, const std::vector<bool>& dropped) {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i)
    if (!dropped[i]) append_line(out, lines[i]);
  return out;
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

// Any white space, Unicode's too: a value that holds it would be split by ssh,
// or trimmed by the reading above and so never match what was written.
bool has_white_space(std::string_view s) { return text::has_white_space(s); }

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

base::Status refuse(const char* format, const char* field) {
  std::string message = format;
  message.replace(message.find("{}"), 2, field);
  return base::err(message);
}
base::Status refuse(const char* field) { return refuse(INVALID_VALUE_MESSAGE, field); }

// The identity path as its line holds it: forward slashes, and in quotes when
// it holds white space, since ssh splits an unquoted value there.
std::string identity_value(std::string_view identity_file) {
  std::string identity(identity_file);
  for (char& c : identity)
    if (c == '\\') c = '/';
  if (has_white_space(identity)) identity = "\"" + identity + "\"";
  return identity;
}

// The value each directive of host_block's block takes; nothing for a Port
// line when no port is given.
std::optional<std::string> wanted_value(std::string_view keyword, std::string_view host,
                                        std::optional<std::uint16_t> port, std::string_view user,
                                        std::string_view identity_file) {
  if (keyword == "HostName") return std::string(host);
  if (keyword == "Port") return port ? std::optional<std::string>(std::to_string(*port)) : std::nullopt;
  if (keyword == "User") return std::string(user);
  if (keyword == "IdentityFile") return identity_value(identity_file);
  if (keyword == "IdentitiesOnly") return std::string("yes");
  return std::string("accept-new");
}

}  // namespace

base::Status check_host_values(std::string_view alias, std::string_view host, std::string_view user,
                               std::string_view identity_file) {
  // A blank value would write a line ("IdentityFile ") that no later edit
  // recognises as the application's, so each would append one more block.
  const std::pair<const char*, std::string_view> values[] = {
      {"Host", alias}, {"HostName", host}, {"User", user}, {"IdentityFile", identity_file}};
  for (const auto& [field, value] : values)
    if (text::trim(value).empty()) return refuse(EMPTY_VALUE_MESSAGE, field);
  if (has_control_or_quote(alias) || has_white_space(alias)) return refuse("Host");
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
  const std::vector<Line> lines = split_lines(content);
  std::vector<bool> dropped(lines.size(), false);
  for (std::size_t header : own_blocks_of(lines, alias)) drop_block(lines, header, dropped);
  return kept_lines(lines, dropped);
}

bool lists_alias(std::string_view content, std::string_view alias, bool own_block_allowed) {
  const std::vector<Line> lines = split_lines(content);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto patterns = host_patterns(lines[i].text);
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
  std::string out = "\nHost ";
  out.append(alias);
  out += "\n    HostName ";
  out.append(host);
  out += "\n";
  if (port) out += "    Port " + std::to_string(*port) + "\n";
  out += "    User ";
  out.append(user);
  out += "\n    IdentityFile " + identity_value(identity_file) + "\n";
  out += "    IdentitiesOnly yes\n";
  out += "    StrictHostKeyChecking accept-new\n";
  return out;
}

std::string upserted_text(std::string_view content, std::string_view alias, std::string_view host,
                          std::optional<std::uint16_t> port, std::string_view user,
                          std::string_view identity_file) {
  const std::vector<Line> lines = split_lines(content);
  const std::vector<std::size_t> own = own_blocks_of(lines, alias);
  if (own.empty()) {
    // Appended after the last line, set apart from it by a blank line of its
    // own, also after a blank line of the user's: a removal takes that one
    // line with the block and so gives back the file as it was. A last line
    // without LF gets one, so that the header starts a line of its own.
    std::string out(content);
    if (!lines.empty() && !lines.back().lf) out += '\n';
    return out + host_block(alias, host, port, user, identity_file);
  }
  // The first block is the one ssh takes: its values change in place, every
  // other line of it (comments, blank lines, indentation, line ends) stays.
  // Further blocks of the alias (left by older versions) go.
  std::vector<bool> dropped(lines.size(), false);
  for (std::size_t k = 1; k < own.size(); ++k) drop_block(lines, own[k], dropped);
  const std::size_t header = own.front();
  const std::size_t body_end = block_extent(lines, header).body_end;
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (dropped[i]) continue;
    auto d = i > header && i < body_end && !is_comment(lines[i]) ? directive_of(lines[i].text) : std::nullopt;
    if (!d) {
      append_line(out, lines[i]);
      continue;
    }
    const std::string_view line = lines[i].text;
    auto want = wanted_value(d->keyword, host, port, user, identity_file);
    if (!want) continue;  // a Port line the block no longer has
    out.append(line.substr(0, d->value_begin));
    out += *want;
    out.append(line.substr(d->value_begin + d->value.size()));
    if (lines[i].lf) out += '\n';
    if (d->keyword == "HostName" && port) {
      // The port follows the host name, in its indentation and line end.
      const bool has_port = std::any_of(lines.begin() + static_cast<std::ptrdiff_t>(header + 1),
                                        lines.begin() + static_cast<std::ptrdiff_t>(body_end), [](const Line& l) {
                                          auto pd = is_comment(l) ? std::nullopt : directive_of(l.text);
                                          return pd && pd->keyword == "Port";
                                        });
      if (!has_port) {
        out.append(line.substr(0, line.size() - left_trimmed(line).size()));
        out += "Port " + std::to_string(*port);
        if (line.ends_with('\r')) out += '\r';
        out += '\n';
      }
    }
  }
  return out;
}

std::string removed_text(std::string_view content, std::string_view alias) {
  return remove_host_block(content, alias);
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
                         const std::string& user, const std::string& identity_file, bool* made_file) {
  if (made_file) *made_file = false;
  if (auto ok = check_host_values(alias, host, user, identity_file); !ok) return ok;
  std::lock_guard<std::mutex> lock(g_edit_mutex);
  std::filesystem::path path = ssh_config_path();
  if (auto made = base::make_private_dir(path.parent_path()); !made.ok()) return made;
  bool missing = false;
  auto current = read_text(path, missing);
  if (!current.ok()) return current.take_error();
  std::string next = upserted_text(*current, alias, host, port, user, identity_file);
  if (!missing && next == *current) return {};  // in line already: the file, its mode and time stay
  auto written = replace_text(path, next);
  if (made_file) *made_file = missing && written.ok();
  return written;
}

base::Status remove_host_alias(const std::string& alias, bool made_by_caller) {
  std::lock_guard<std::mutex> lock(g_edit_mutex);
  std::filesystem::path path = ssh_config_path();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return {};
  bool missing = false;
  auto current = read_text(path, missing);
  if (!current.ok()) return current.take_error();
  if (missing) return {};
  std::string next = removed_text(*current, alias);
  // Nothing else was written into the file the caller made: it goes whole
  // (only the plain file; a link someone put in its place stays).
  if (made_by_caller && next.empty() && ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return base::err(base::os_error(errno));
    return {};
  }
  if (next == *current) return {};  // no block of the alias: nothing to write
  return replace_text(path, next);
}

}  // namespace ssh_config
