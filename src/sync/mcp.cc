#include "sync/mcp.h"

#include "base/json.h"
#include "base/text.h"
#include "docker/container.h"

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

// Reads the document and gives it the shape both operations work on: an object
// root whose "mcpServers" is an object.
base::Result<nlohmann::json> read_prepared(const std::string& name) {
  // The file receives the service API key: never into another container.
  if (auto ok = container::check_is_sandbox(name); !ok) return ok.take_error();
  auto read = vm_read_mcp(name);
  if (!read) return read.take_error();
  nlohmann::json doc = read->has_value() ? std::move(**read) : nlohmann::json{{"mcpServers", nlohmann::json::object()}};
  if (!doc.is_object()) return base::err(ROOT_NOT_OBJECT_MESSAGE);
  auto it = doc.find("mcpServers");
  if (it == doc.end() || !it->is_object()) doc["mcpServers"] = nlohmann::json::object();
  return doc;
}

}  // namespace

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

namespace {

// The document, or the reader's description of why the text is not one; the
// text comes from inside the sandbox, so nesting is bounded and nothing throws.
base::Result<nlohmann::json> parse_document(std::string_view text) { return base::parse_json(text); }

}  // namespace

std::optional<std::string> json_error(std::string_view text) {
  auto parsed = parse_document(text);
  if (parsed) return std::nullopt;
  return parsed.error();
}

std::string serialize(const nlohmann::json& doc) {
  // nlohmann::json keeps object members in a std::map: byte order of the keys
  // at every depth, which is the order the file is written in.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<std::optional<nlohmann::json>> vm_read_mcp(const std::string& name) {
  if (auto ok = container::check_not_option(name); !ok) return ok.take_error();
  auto run = container::exec_capture_output(name, READ_SCRIPT);
  if (!run) return run.take_error();
  if (run->exit_code != 0) return base::err("docker exec failed: " + text::decode_trimmed(run->err));
  if (run->out.size() > MAX_MCP_BYTES) return base::err(TOO_LARGE_MESSAGE);
  std::string content = text::decode_lossy(run->out);
  if (text::trim(content).empty()) return std::optional<nlohmann::json>{};
  auto parsed = parse_document(content);
  if (!parsed) return base::err(fill(INVALID_JSON_MESSAGE, parsed.error()));
  return std::optional<nlohmann::json>(std::move(*parsed));
}

base::Status vm_write_mcp(const std::string& name, const std::string& text_to_write) {
  if (auto ok = container::check_not_option(name); !ok) return ok.take_error();
  auto run = container::exec_with_stdin(name, WRITE_SCRIPT, text_to_write);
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

std::vector<McpServerStatus> build_status(const nlohmann::json& doc) {
  const nlohmann::json* servers = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("mcpServers");
    if (it != doc.end() && it->is_object()) servers = &*it;
  }
  std::vector<McpServerStatus> out;
  for (const auto& row : MANAGED_MCP_SERVERS) {
    McpServerStatus s{row.id, row.label, row.url, false, false};
    if (servers) {
      auto entry = servers->find(row.id);
      if (entry != servers->end()) {
        s.present = true;
        s.enabled = true;
        if (entry->is_object()) {
          auto disabled = entry->find("disabled");
          if (disabled != entry->end() && disabled->is_boolean() && disabled->get<bool>()) s.enabled = false;
          auto url = entry->find("url");
          if (url != entry->end() && url->is_string()) s.url = url->get<std::string>();
        }
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

base::Result<std::vector<McpServerStatus>> ensure_for_vm(const std::string& name, const std::string& key) {
  auto prepared = read_prepared(name);
  if (!prepared) return base::err(redact(prepared.error(), key));
  nlohmann::json& doc = *prepared;
  nlohmann::json& servers = doc["mcpServers"];
  bool added = false;
  for (const auto& row : MANAGED_MCP_SERVERS) {
    if (servers.contains(row.id)) continue;
    servers[row.id] = build_template(row, key, false);
    added = true;
  }
  if (added) {
    if (auto w = vm_write_mcp(name, serialize(doc)); !w) return base::err(redact(w.error(), key));
  }
  return build_status(doc);
}

base::Result<std::vector<McpServerStatus>> set_enabled(const std::string& name, const std::string& server_id,
                                                       bool enabled, const std::string& key) {
  const ManagedMcpServer* row = find_row(server_id);
  if (!row) return base::err(fill("Unknown MCP server: {}", server_id));
  auto prepared = read_prepared(name);
  if (!prepared) return base::err(redact(prepared.error(), key));
  nlohmann::json& doc = *prepared;
  nlohmann::json& servers = doc["mcpServers"];
  auto entry = servers.find(row->id);
  if (entry != servers.end() && entry->is_object())
    (*entry)["disabled"] = !enabled;
  else
    servers[row->id] = build_template(*row, key, !enabled);
  if (auto w = vm_write_mcp(name, serialize(doc)); !w) return base::err(redact(w.error(), key));
  return build_status(doc);
}

}  // namespace mcp
