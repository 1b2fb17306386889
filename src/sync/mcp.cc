#include "sync/mcp.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/text.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "state/state_json.h"

namespace mcp {

namespace container = docker::container;

const std::vector<ManagedMcpServer> MANAGED_MCP_SERVERS = {
    {"halvorix-generate-image", "Tạo ảnh AI", TARNOW_MCP_IMAGE_URL, {"generate_image"}},
    {"halvorix-website-hosting",
     "Đăng website",
     TARNOW_MCP_HOSTING_URL,
     {"host_html", "edit_html", "upload_image", "get_upload_url"}},
    {"halvorix-generate-tts", "Tạo giọng đọc", TARNOW_MCP_TTS_URL, {"synthesize_speech"}},
    {"halvorix-userdb", "Cơ sở dữ liệu cá nhân", TARNOW_MCP_USERDB_URL, {"execute_sql", "list_backups"}},
};

// No file prints nothing and succeeds; a file that cannot be read fails with
// the reason on standard error. Only a regular file is read (a link to
// /dev/zero or a FIFO would never end), and no more than one byte past the
// size limit, which tells a file that is too large.
const char* const READ_SCRIPT =
    "f=~/.kiro/settings/mcp.json; if [ -e \"$f\" ] || [ -L \"$f\" ]; then "
    "if [ ! -f \"$f\" ]; then echo \"$f is not a regular file\" >&2; exit 1; fi; "
    "head -c 1048577 -- \"$f\"; fi";

// The file holds the service API key: it is written to a private temporary
// file beside it and renamed over it, so it is never readable by others, and a
// copy that fails half-way leaves the previous file (and the user's own
// entries in it) intact.
const char* const WRITE_SCRIPT =
    "mkdir -p ~/.kiro/settings && t=$(mktemp ~/.kiro/settings/.mcp.json.XXXXXX) && "
    "{ cat > \"$t\" && chmod 600 \"$t\" && mv -f \"$t\" ~/.kiro/settings/mcp.json || { rm -f \"$t\"; exit 1; }; }";

namespace {

std::string fill(std::string_view format, const std::string& value) {
  std::string out(format);
  auto at = out.find("{}");
  if (at != std::string::npos) out.replace(at, 2, value);
  return out;
}

const ManagedMcpServer* find_row(const std::string& id) {
  for (const auto& row : MANAGED_MCP_SERVERS)
    if (row.id == id) return &row;
  return nullptr;
}

// ---- reading ----------------------------------------------------------------

// Objects are kept with their members down to a server entry's members
// (root 0, "mcpServers" 1, entry 2); every deeper value is only checked, by
// the reader's iterative skip, so no nesting can exhaust the stack.
constexpr int kKeptDepth = 3;

JsonValue read_value(state::JsonReader& r, int depth) {
  JsonValue v;
  const int c = r.parse_whitespace();
  v.begin = r.offset();
  if (c == '{' && depth < kKeptDepth) {
    v.kind = JsonValue::Kind::Object;
    r.eat_char();
    bool first = true;
    while (r.has_next_key(first)) {
      JsonValue::Member m;
      m.key_begin = r.offset();
      r.eat_char();
      m.key = r.parse_str();
      m.key_end = r.offset();
      r.parse_object_colon();
      m.value = read_value(r, depth + 1);
      v.members.push_back(std::move(m));
    }
    r.end_map();
  } else if (c == '"') {
    v.kind = JsonValue::Kind::String;
    r.eat_char();
    v.string = r.parse_str();
  } else {
    switch (c) {
      case '{': v.kind = JsonValue::Kind::Object; break;
      case '[': v.kind = JsonValue::Kind::Array; break;
      case 't': case 'f': v.kind = JsonValue::Kind::Boolean; break;
      case 'n': v.kind = JsonValue::Kind::Null; break;
      default: v.kind = JsonValue::Kind::Number;
    }
    v.boolean = c == 't';
    r.ignore_value();
  }
  v.end = r.offset();
  return v;
}

// ---- editing ----------------------------------------------------------------

// One replacement of the bytes [begin, end) of the text.
struct Edit {
  std::size_t begin, end;
  std::string text;
};

std::string with_edit(const std::string& text, const Edit& e) {
  return text.substr(0, e.begin) + e.text + text.substr(e.end);
}

// How the document is laid out, so that what is added looks like the rest.
struct Layout {
  bool multiline;       // false: everything on one line, and added values too
  std::string newline;  // "\r\n" in a file that uses it
  std::string unit;     // one level of indentation
};

// The white space that starts the line holding byte `at`.
std::string line_indent(const std::string& text, std::size_t at) {
  std::size_t start = at == 0 ? std::string::npos : text.rfind('\n', at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  std::size_t end = text.find_first_not_of(" \t", start);
  return text.substr(start, (end == std::string::npos ? text.size() : end) - start);
}

Layout layout_of(const Document& doc) {
  Layout l;
  const std::string_view root = std::string_view(doc.text).substr(doc.root.begin, doc.root.end - doc.root.begin);
  l.multiline = root.find('\n') != std::string_view::npos;
  l.newline = doc.text.find("\r\n") != std::string::npos ? "\r\n" : "\n";
  l.unit = "  ";
  if (!doc.root.members.empty()) {
    const std::string first = line_indent(doc.text, doc.root.members.front().key_begin);
    const std::string outer = line_indent(doc.text, doc.root.begin);
    if (first.size() > outer.size() && first.starts_with(outer)) l.unit = first.substr(outer.size());
  }
  return l;
}

// `value` as the text that stands where a member's value begins, its further
// lines indented from `indent`, the indentation of the member's own line.
std::string render(const nlohmann::json& value, const std::string& indent, const Layout& l) {
  if (!l.multiline) return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const bool uniform = l.unit.find_first_not_of(l.unit.front()) == std::string::npos;
  const std::string dumped = value.dump(uniform ? static_cast<int>(l.unit.size()) : 2,
                                        uniform ? l.unit.front() : ' ', false,
                                        nlohmann::json::error_handler_t::replace);
  std::string out;
  for (char c : dumped) {
    if (c == '\n') out += l.newline + indent;
    else out += c;
  }
  return out;
}

std::string quoted(const std::string& key) {
  std::string out;
  state::append_json_string(out, key);
  return out;
}

using Members = std::vector<std::pair<std::string, nlohmann::json>>;

// Adds members at the end of `object`, after its last member, with the
// separator and indentation that member has; an empty object gets them on
// lines of their own (or inline in a one-line document).
Edit add_members(const Document& doc, const JsonValue& object, const Members& added, const Layout& l) {
  const std::string& text = doc.text;
  if (object.members.empty()) {
    const std::string outer = line_indent(text, object.begin);
    const std::string inner = outer + l.unit;
    std::string out;
    for (std::size_t i = 0; i < added.size(); ++i) {
      if (i) out += ',';
      if (l.multiline) out += l.newline + inner;
      out += quoted(added[i].first) + (l.multiline ? ": " : ":") + render(added[i].second, inner, l);
    }
    if (l.multiline) out += l.newline + outer;
    return {object.begin + 1, object.end - 1, out};  // only white space stood there
  }
  const JsonValue::Member& last = object.members.back();
  std::size_t gap_begin = object.begin + 1;
  if (object.members.size() > 1) gap_begin = text.find(',', object.members[object.members.size() - 2].value.end) + 1;
  const std::string gap = text.substr(gap_begin, last.key_begin - gap_begin);
  const std::string colon = text.substr(last.key_end, last.value.begin - last.key_end);
  const std::string indent = line_indent(text, last.key_begin);
  std::string out;
  for (const auto& [key, value] : added) out += "," + gap + quoted(key) + colon + render(value, indent, l);
  return {last.value.end, last.value.end, out};
}

Edit replace_value(const Document& doc, const JsonValue& value, const nlohmann::json& with, const Layout& l) {
  return {value.begin, value.end, render(with, line_indent(doc.text, value.begin), l)};
}

nlohmann::json servers_of(const std::vector<const ManagedMcpServer*>& rows, const std::string& key, bool disabled) {
  nlohmann::json servers = nlohmann::json::object();
  for (const ManagedMcpServer* row : rows) servers[row->id] = build_template(*row, key, disabled);
  return servers;
}

base::Error duplicate(const std::string& key) { return base::err(fill(DUPLICATE_KEY_MESSAGE, key)); }

// The document of a sandbox of this application, and the id of the
// container whose labels said so; the root must be an object.
struct Checked {
  std::string id;
  std::optional<Document> doc;
};
base::Result<Checked> read_checked(const std::string& name) {
  // The file receives the service API key: never into another container. The
  // read and the write run on the id whose labels were checked, never on the
  // name, which another container may take meanwhile.
  if (auto ok = container::check_not_option(name); !ok) return ok.take_error();
  auto sandbox = container::inspect_exec_target(name);
  if (!sandbox) return sandbox.take_error();
  if (!*sandbox) return base::err("docker exec failed: no such container: " + name);
  auto read = vm_read_mcp((*sandbox)->id);
  if (!read) return read.take_error();
  if (*read && !(*read)->root.is_object()) return base::err(ROOT_NOT_OBJECT_MESSAGE);
  return Checked{(*sandbox)->id, std::move(*read)};
}

// Writes the new text into the container `id` and answers the status the
// file now gives. The text is read back first: what is written must be what
// the next read accepts.
base::Result<std::vector<McpServerStatus>> write_and_read_back(const std::string& id, std::string next) {
  auto edited = parse_document(std::move(next));
  if (!edited) return base::err("mcp.json edit failed: " + edited.error());
  if (auto w = vm_write_mcp(id, edited->text); !w) return w.take_error();
  return build_status(*edited);
}

}  // namespace

const JsonValue::Member* JsonValue::find(std::string_view key) const {
  for (auto it = members.rbegin(); it != members.rend(); ++it)
    if (it->key == key) return &*it;
  return nullptr;
}

std::size_t JsonValue::count(std::string_view key) const {
  return static_cast<std::size_t>(
      std::count_if(members.begin(), members.end(), [&](const Member& m) { return m.key == key; }));
}

base::Result<Document> parse_document(std::string text) {
  Document doc;
  doc.text = std::move(text);
  state::JsonReader reader(doc.text);
  try {
    if (auto bad = text::invalid_utf8_at(doc.text); bad != std::string::npos)
      return base::err(reader.positioned_at(bad, "invalid UTF-8"));
    if (doc.text.starts_with("\xEF\xBB\xBF"))
      for (int i = 0; i < 3; ++i) reader.eat_char();
    doc.root = read_value(reader, 0);
    reader.end();
    return doc;
  } catch (const state::JsonError& e) {
    return base::err(e.message);
  } catch (const std::exception&) {
    // Out of memory on a hostile text: no usable document, never a crash.
    return base::err("JSON reader failed");
  }
}

nlohmann::ordered_json to_json(const McpServerStatus& s) {
  return nlohmann::ordered_json{{"id", s.id}, {"label", s.label}, {"url", s.url}, {"present", s.present}, {"enabled", s.enabled}};
}

nlohmann::ordered_json to_json(const std::vector<McpServerStatus>& list) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : list) arr.push_back(to_json(s));
  return arr;
}

std::string redact(std::string message, const std::string& secret) {
  // A very short key would mask ordinary letters of the message.
  if (secret.size() < 4) return message;
  for (auto at = message.find(secret); at != std::string::npos; at = message.find(secret, at + 3))
    message.replace(at, secret.size(), "***");
  return message;
}

std::optional<std::string> json_error(std::string_view text) {
  auto parsed = parse_document(std::string(text));
  if (parsed) return std::nullopt;
  return parsed.error();
}

std::string serialize(const nlohmann::json& doc) {
  // nlohmann::json keeps object members in a std::map: byte order of the keys
  // at every depth, which is the order the file is written in.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::optional<Document>> vm_read_mcp(const std::string& target) {
  if (auto ok = container::check_not_option(target); !ok) return ok.take_error();
  auto run = container::exec_capture_output(target, READ_SCRIPT);
  if (!run) return run.take_error();
  if (run->exit_code != 0) return base::err("docker exec failed: " + text::decode_trimmed(run->err));
  if (run->out.size() > MAX_MCP_BYTES) return base::err(TOO_LARGE_MESSAGE);
  // The bytes as they are, never decoded with replacement: a file that is not
  // UTF-8 is no JSON, and is left as it is like any other.
  if (text::trim(run->out).empty()) return std::optional<Document>{};
  auto parsed = parse_document(std::move(run->out));
  if (!parsed) return base::err(fill(INVALID_JSON_MESSAGE, parsed.error()));
  return std::optional<Document>(std::move(*parsed));
}

base::Status vm_write_mcp(const std::string& target, const std::string& text_to_write) {
  if (auto ok = container::check_not_option(target); !ok) return ok.take_error();
  auto run = container::exec_with_stdin(target, WRITE_SCRIPT, text_to_write);
  if (!run) return run.take_error();
  if (run->exit_code != 0) return base::err("Không thể ghi mcp.json: " + text::decode_trimmed(run->err));
  return {};
}

nlohmann::json build_template(const ManagedMcpServer& row, const std::string& key, bool disabled) {
  return nlohmann::json{{"url", row.url},
                        {"headers", {{"Authorization", "Bearer " + key}}},
                        {"autoApprove", row.auto_approve},
                        {"disabled", disabled}};
}

std::vector<McpServerStatus> build_status(const Document& doc) {
  const JsonValue* servers = nullptr;
  if (doc.root.is_object())
    if (const auto* m = doc.root.find("mcpServers"); m && m->value.is_object()) servers = &m->value;
  std::vector<McpServerStatus> out;
  for (const auto& row : MANAGED_MCP_SERVERS) {
    McpServerStatus s{row.id, row.label, row.url, false, false};
    if (const auto* entry = servers ? servers->find(row.id) : nullptr) {
      s.present = true;
      s.enabled = true;
      if (entry->value.is_object()) {
        const auto* disabled = entry->value.find("disabled");
        if (disabled && disabled->value.kind == JsonValue::Kind::Boolean && disabled->value.boolean) s.enabled = false;
        const auto* url = entry->value.find("url");
        if (url && url->value.kind == JsonValue::Kind::String) s.url = url->value.string;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<McpServerStatus>> ensure_for_vm(const std::string& name, const std::string& key) {
  auto result = [&](base::Result<std::vector<McpServerStatus>> r) -> base::Result<std::vector<McpServerStatus>> {
    if (!r) return base::err(redact(r.error(), key));
    return r;
  };
  auto read = read_checked(name);
  if (!read) return base::err(redact(read.error(), key));
  std::vector<const ManagedMcpServer*> all;
  for (const auto& row : MANAGED_MCP_SERVERS) all.push_back(&row);
  if (!read->doc) return result(write_and_read_back(read->id, serialize({{"mcpServers", servers_of(all, key, false)}})));

  const Document& doc = *read->doc;
  const Layout layout = layout_of(doc);
  const JsonValue::Member* servers = doc.root.find("mcpServers");
  std::optional<Edit> edit;
  if (!servers) {
    edit = add_members(doc, doc.root, {{"mcpServers", servers_of(all, key, false)}}, layout);
  } else if (!servers->value.is_object()) {
    edit = replace_value(doc, servers->value, servers_of(all, key, false), layout);
  } else {
    // An entry that exists is never altered, whatever its value: a changed
    // key does not reach it, and one switched off stays off.
    Members missing;
    for (const auto& row : MANAGED_MCP_SERVERS)
      if (!servers->value.find(row.id)) missing.emplace_back(row.id, build_template(row, key, false));
    if (!missing.empty()) edit = add_members(doc, servers->value, missing, layout);
  }
  if (!edit) return build_status(doc);
  if (doc.root.count("mcpServers") > 1) return duplicate("mcpServers");
  return result(write_and_read_back(read->id, with_edit(doc.text, *edit)));
}

base::Result<std::vector<McpServerStatus>> set_enabled(const std::string& name, const std::string& server_id,
                                                       bool enabled, const std::string& key) {
  const ManagedMcpServer* row = find_row(server_id);
  if (!row) return base::err(fill("Unknown MCP server: {}", server_id));
  auto read = read_checked(name);
  if (!read) return base::err(redact(read.error(), key));
  auto finish = [&](const std::string& next) -> base::Result<std::vector<McpServerStatus>> {
    auto done = write_and_read_back(read->id, next);
    if (!done) return base::err(redact(done.error(), key));
    return done;
  };
  const nlohmann::json entry_value = build_template(*row, key, !enabled);
  if (!read->doc) return finish(serialize({{"mcpServers", servers_of({row}, key, !enabled)}}));

  const Document& doc = *read->doc;
  const Layout layout = layout_of(doc);
  if (doc.root.count("mcpServers") > 1) return duplicate("mcpServers");
  const JsonValue::Member* servers = doc.root.find("mcpServers");
  if (!servers)
    return finish(with_edit(doc.text, add_members(doc, doc.root, {{"mcpServers", servers_of({row}, key, !enabled)}}, layout)));
  if (!servers->value.is_object())
    return finish(with_edit(doc.text, replace_value(doc, servers->value, servers_of({row}, key, !enabled), layout)));
  if (servers->value.count(row->id) > 1) return duplicate(row->id);
  const JsonValue::Member* entry = servers->value.find(row->id);
  if (!entry) return finish(with_edit(doc.text, add_members(doc, servers->value, {{row->id, entry_value}}, layout)));
  if (!entry->value.is_object()) return finish(with_edit(doc.text, replace_value(doc, entry->value, entry_value, layout)));
  // Only the switch changes; the entry's other members (its old key among
  // them) stay as the file holds them.
  if (entry->value.count("disabled") > 1) return duplicate("disabled");
  const JsonValue::Member* disabled = entry->value.find("disabled");
  if (!disabled) return finish(with_edit(doc.text, add_members(doc, entry->value, {{"disabled", !enabled}}, layout)));
  return finish(with_edit(doc.text, Edit{disabled->value.begin, disabled->value.end, enabled ? "false" : "true"}));
}

}  // namespace mcp
