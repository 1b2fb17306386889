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

// The offset of a view into `line` (left_trimmed, trim) in it.
std::size_t offset_in(std::string_view line, std::string_view part) {
  return static_cast<std::size_t>(part.data() - line.data());
}

// One argument of a line as ssh reads it: quotes (double or single) and the
// escapes \" \' \\ and "\ " resolved; [begin, end) is where it stands.
struct Arg {
  std::string text;
  std::size_t begin;
  std::size_t end;
};
// The arguments of `line` from `from` on, as ssh splits them: at spaces and
// tabs outside quotes, up to a "#" that starts an argument (the rest is a
// comment; inside an argument it is a character like any other). Nothing when
// a quote is left open, which makes ssh refuse the line.
std::optional<std::vector<Arg>> args_of(std::string_view line, std::size_t from) {
  const std::string_view trimmed = text::trim(line);
  const std::size_t end = trimmed.empty() ? 0 : offset_in(line, trimmed) + trimmed.size();
  std::vector<Arg> out;
  std::size_t i = from;
  while (i < end) {
    if (line[i] == ' ' || line[i] == '\t') {
      ++i;
      continue;
    }
    if (line[i] == '#') break;
    Arg arg{{}, i, i};
    char quote = 0;
    for (; i < end; ++i) {
      const char c = line[i];
      if (c == '\\' && i + 1 < end) {
        const char n = line[i + 1];
        if (n == '\'' || n == '"' || n == '\\' || (quote == 0 && n == ' ')) {
          arg.text += n;
          ++i;
          continue;
        }
      }
      if (quote == 0 && (c == ' ' || c == '\t')) break;
      if (quote == 0 && (c == '"' || c == '\''))
        quote = c;
      else if (quote != 0 && c == quote)
        quote = 0;
      else
        arg.text += c;
    }
    if (quote != 0) return std::nullopt;
    arg.end = i;
    out.push_back(std::move(arg));
  }
  return out;
}

// The alias of a `Host` header: the exact keyword and one space, then one
// pattern as ssh reads it, a comment after it allowed.
std::optional<std::string> header_alias(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  if (rest.size() < 5 || rest.substr(0, 5) != "Host ") return std::nullopt;
  auto args = args_of(line, offset_in(line, rest) + 5);
  if (!args || args->size() != 1) return std::nullopt;
  return std::move(args->front().text);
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

// A line that starts a section of its own: the keyword Host or Match in any
// letter case. Every other line, an Include too, belongs to the section it
// stands in: ssh applies it only to the hosts that section matches.
bool starts_section(std::string_view line) {
  auto kw = keyword_of(line);
  return kw && (text::ascii_iequals(kw->first, "host") || text::ascii_iequals(kw->first, "match"));
}

bool is_blank(std::string_view line) { return text::trim(line).empty(); }
bool is_comment(std::string_view line) { return left_trimmed(line).starts_with('#'); }
bool is_blank(const Line& line) { return is_blank(line.text); }
bool is_comment(const Line& line) { return is_comment(line.text); }

// A directive line: its keyword as written (up to the first space or tab)
// and its arguments; nothing for arguments ssh refuses.
struct Directive {
  std::string_view keyword;
  std::optional<std::vector<Arg>> args;
};
std::optional<Directive> directive_of(std::string_view line) {
  std::string_view rest = left_trimmed(line);
  std::size_t gap = rest.find_first_of(" \t");
  if (gap == std::string_view::npos) return std::nullopt;
  return Directive{rest.substr(0, gap), args_of(line, offset_in(line, rest) + gap)};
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

// One of host_block's directives where it stands: its line, its keyword and
// its one argument.
struct OwnDirective {
  std::size_t line;
  std::string_view keyword;
  Arg value;
};
// The section a header opens, up to the next Host or Match line, and how it
// reads: the application's directives that stand in it and whether the user
// has directives of their own in it.
struct Block {
  std::size_t header;
  std::size_t tail;  // the comment and blank lines from here to `end` head the next section
  std::size_t end;   // the next section's first line, or the end
  std::vector<OwnDirective> own;  // host_block's directives, in order
  bool complete = false;         // all of them, in host_block's order and form
  bool users = false;            // a directive of the user's stands among them
};
// The application's directives must come in host_block's order, each as it
// writes them; one of their keywords in another place or form before the last
// of them makes the section the user's. The user's other lines may stand
// anywhere among them (the user adds to the block, ssh applies what they add
// to this host only), and after the last of them any line is the user's.
Block block_at(const std::vector<Line>& lines, std::size_t header) {
  Block b{header, 0, header + 1, {}};
  while (b.end < lines.size() && !starts_section(lines[b.end].text)) ++b.end;
  b.tail = b.end;
  while (b.tail > header + 1 && (is_blank(lines[b.tail - 1]) || is_comment(lines[b.tail - 1]))) --b.tail;
  std::size_t next = 0;
  for (std::size_t i = header + 1; i < b.tail; ++i) {
    if (is_blank(lines[i]) || is_comment(lines[i])) continue;
    auto d = directive_of(lines[i].text);
    auto is_keyword = [&](const OwnLine& own) { return d && own.keyword == d->keyword; };
    if (next == std::size(kOwnLines) || std::none_of(std::begin(kOwnLines), std::end(kOwnLines), is_keyword)) {
      b.users = true;
      continue;
    }
    std::size_t k = next;
    while (kOwnLines[k].optional && !is_keyword(kOwnLines[k])) ++k;
    if (!is_keyword(kOwnLines[k]) || !d->args || d->args->size() != 1 ||
        !kOwnLines[k].value_ok(d->args->front().text)) {
      b.own.clear();
      return b;
    }
    b.own.push_back({i, kOwnLines[k].keyword, std::move(d->args->front())});
    next = k + 1;
  }
  b.complete = next == std::size(kOwnLines);
  if (!b.complete) b.own.clear();
  return b;
}

// The header at `i` opens the application's own block of `alias`.
bool is_own_block_of(const std::vector<Line>& lines, std::size_t i, std::string_view alias) {
  auto name = header_alias(lines[i].text);
  return name && *name == alias && block_at(lines, i).complete;
}

// The application's own blocks of `alias`, in file order.
std::vector<Block> own_blocks_of(const std::vector<Line>& lines, std::string_view alias) {
  std::vector<Block> out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    auto name = header_alias(lines[i].text);
    if (!name || *name != alias) continue;
    Block b = block_at(lines, i);
    i = b.end - 1;
    if (b.complete) out.push_back(std::move(b));
  }
  return out;
}

// An appended block is set apart by this line before its header: an empty
// one, or after a last line without LF (which the append ended) one space.
constexpr std::string_view kSeparator = "";
constexpr std::string_view kSeparatorAfterNoLf = " ";

// The text without the given blocks' own lines. A block that holds no
// directive of the user's goes whole, but for the user's comments in it (they
// apply to no host): with its blank lines and the line before its header that
// set it apart when it was appended; when that line says the user's last line
// had no LF and nothing is left after that line, its LF goes too. A block
// with the user's directives keeps its header, for them.
std::string without_blocks(const std::vector<Line>& lines, const std::vector<Block>& blocks) {
  std::vector<bool> dropped(lines.size(), false);
  std::vector<std::size_t> given_lf;
  for (const Block& b : blocks) {
    for (const OwnDirective& o : b.own) dropped[o.line] = true;
    if (b.users) continue;
    dropped[b.header] = true;
    for (std::size_t k = b.header + 1; k < b.tail; ++k)
      if (is_blank(lines[k])) dropped[k] = true;
    if (b.header == 0 || dropped[b.header - 1]) continue;
    const std::string_view before = lines[b.header - 1].text;
    if (before != kSeparator && before != kSeparatorAfterNoLf) continue;
    dropped[b.header - 1] = true;
    if (before == kSeparatorAfterNoLf && b.header >= 2) given_lf.push_back(b.header - 2);
  }
  std::size_t last = lines.size();
  while (last > 0 && dropped[last - 1]) --last;
  const bool drop_last_lf =
      last > 0 && std::find(given_lf.begin(), given_lf.end(), last - 1) != given_lf.end();
  std::string out;
  for (std::size_t i = 0; i < last; ++i) {
    if (dropped[i]) continue;
    out.append(lines[i].text);
    if (lines[i].lf && !(drop_last_lf && i + 1 == last)) out += '\n';
  }
  return out;
}

// The patterns of a Host line in any of the forms ssh reads ("host a b",
// "Host=a", quoted patterns, a comment after them); nothing for any other line.
std::optional<std::vector<std::string>> host_patterns(std::string_view line) {
  auto kw = keyword_of(line);
  if (!kw || !text::ascii_iequals(kw->first, "host")) return std::nullopt;
  std::string_view value = kw->second;
  if (value.starts_with('=')) value = text::trim(value.substr(1));
  auto args = args_of(line, offset_in(line, value));
  if (!args) return std::nullopt;
  std::vector<std::string> out;
  for (Arg& a : *args) out.push_back(std::move(a.text));
  return out;
}

// Any white space, Unicode's too: a value that holds it would be split by ssh,
// or trimmed by the reading above and so never match what was written.
bool has_white_space(std::string_view s) { return text::has_white_space(s); }

}  // namespace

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

namespace {

// The whole text of the file; a missing file is empty text.
base::Result<std::string> read_text(const std::filesystem::path& path, bool& missing) {
  auto data = base::read_utf8_file(path, MAX_CONFIG_BYTES);
  if (!data.ok()) return data.take_error();
  missing = !data->has_value();
  return missing ? std::string() : std::move(**data);
}

}  // namespace

// A file the user made read-only says they do not want it changed; renaming
// a new file over it would change it all the same. Root writes any file, so
// for root only the mode bits tell.
bool made_read_only(const std::filesystem::path& target) {
  struct stat st;
  if (::stat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0222) == 0) return true;
  return ::geteuid() != 0 && ::faccessat(AT_FDCWD, target.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

namespace {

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
// A single quote, a backslash or a "#" in a value written unquoted: ssh would
// read a quote, an escape or a comment, and the block would not read back as
// it was written.
bool has_quoting_character(std::string_view s) { return s.find_first_of("'\\#") != std::string_view::npos; }

base::Status refuse(const char* format, const char* field) {
  std::string message = format;
  message.replace(message.find("{}"), 2, field);
  return base::err(message);
}
base::Status refuse(const char* field) { return refuse(INVALID_VALUE_MESSAGE, field); }

// The identity path with forward slashes, as ssh is to read it.
std::string identity_path(std::string_view identity_file) {
  std::string identity(identity_file);
  for (char& c : identity)
    if (c == '\\') c = '/';
  return identity;
}
// A value as its line holds it: in quotes when it holds white space, which
// ssh splits an unquoted value at, a single quote or a "#".
std::string written(std::string value) {
  if (has_white_space(value) || has_quoting_character(value)) value = "\"" + value + "\"";
  return value;
}

// The value each directive of host_block's block takes, as ssh reads it;
// nothing for a Port line when no port is given.
std::optional<std::string> wanted_value(std::string_view keyword, std::string_view host,
                                        std::optional<std::uint16_t> port, std::string_view user,
                                        std::string_view identity_file) {
  if (keyword == "HostName") return std::string(host);
  if (keyword == "Port") return port ? std::optional<std::string>(std::to_string(*port)) : std::nullopt;
  if (keyword == "User") return std::string(user);
  if (keyword == "IdentityFile") return identity_path(identity_file);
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
  if (has_control_or_quote(alias) || has_white_space(alias) || has_quoting_character(alias)) return refuse("Host");
  if (has_control_or_quote(host) || has_white_space(host) || has_quoting_character(host)) return refuse("HostName");
  if (has_control_or_quote(user) || has_white_space(user) || has_quoting_character(user)) return refuse("User");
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
  return without_blocks(lines, own_blocks_of(lines, alias));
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

base::Result<bool> is_users_alias(const base::AppHandle& app, const std::string& alias) {
  bool missing = false;
  auto current = read_text(ssh_config_path(), missing);
  if (!current.ok()) return current.take_error();
  if (!lists_alias(*current, alias, false)) return false;
  auto stored = state::load(app);
  if (!stored.ok()) return stored.take_error();
  const bool owned = std::any_of(stored->vms.begin(), stored->vms.end(),
                                 [&](const state::VmEntry& e) { return e.host_alias == alias; });
  return !(owned && !lists_alias(*current, alias, true));
}

base::Status check_alias_free(const base::AppHandle& app, const std::string& alias) {
  auto users = is_users_alias(app, alias);
  if (!users.ok()) return users.take_error();
  if (!*users) return {};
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
  out += "\n    IdentityFile " + written(identity_path(identity_file)) + "\n";
  out += "    IdentitiesOnly yes\n";
  out += "    StrictHostKeyChecking accept-new\n";
  return out;
}

std::string upserted_text(std::string_view content, std::string_view alias, std::string_view host,
                          std::optional<std::uint16_t> port, std::string_view user,
                          std::string_view identity_file) {
  const std::vector<Line> original = split_lines(content);
  std::vector<Block> own = own_blocks_of(original, alias);
  if (own.empty()) {
    // Appended after the last line, set apart from it by a blank line of its
    // own, also after a blank line of the user's: a removal takes that line
    // with the block and so gives back the file as it was. A last line
    // without LF gets one, so that the header starts a line of its own, and
    // the line that sets the block apart says so, for the removal to take
    // that LF as well.
    std::string out(content);
    if (!original.empty() && !original.back().lf) out += "\n" + std::string(kSeparatorAfterNoLf);
    return out + host_block(alias, host, port, user, identity_file);
  }
  // The first block is the one ssh takes: its values change in place, every
  // other line of it (the user's lines, comments, indentation, line ends)
  // stays, and so does a value that ssh reads as the one wanted, however it
  // is quoted. Further blocks of the alias (left by older versions) go as a
  // removal takes them.
  own.erase(own.begin());
  const std::string rest = without_blocks(original, own);
  const std::vector<Line> lines = split_lines(rest);
  const Block block = own_blocks_of(lines, alias).front();
  const bool has_port =
      std::any_of(block.own.begin(), block.own.end(), [](const OwnDirective& o) { return o.keyword == "Port"; });
  std::string out;
  auto next_own = block.own.begin();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (next_own == block.own.end() || next_own->line != i) {
      append_line(out, lines[i]);
      continue;
    }
    const OwnDirective& d = *next_own++;
    const std::string_view line = lines[i].text;
    const Arg& value = d.value;
    auto want = wanted_value(d.keyword, host, port, user, identity_file);
    if (!want) continue;  // a Port line the block no longer has
    if (value.text == *want) {
      append_line(out, lines[i]);
    } else {
      out.append(line.substr(0, value.begin));
      out += written(*want);
      out.append(line.substr(value.end));
      if (lines[i].lf) out += '\n';
    }
    if (d.keyword == "HostName" && port && !has_port) {
      // The port follows the host name, in its indentation and line end.
      out.append(line.substr(0, line.size() - left_trimmed(line).size()));
      out += "Port " + std::to_string(*port);
      if (line.ends_with('\r')) out += '\r';
      out += '\n';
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
