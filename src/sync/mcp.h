// Kiro's MCP configuration inside a sandbox (~/.kiro/settings/mcp.json of the
// sandbox user), read and written only through the engine's exec: the four
// managed servers are added or switched by editing the file's text, so every
// other byte the user wrote stays as it was. Holds no state and no lock;
// blocking engine calls, any thread but the GTK one.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace mcp {

struct ManagedMcpServer {
  std::string id;
  std::string label;
  std::string url;
  std::vector<std::string> auto_approve;
};

// The maker's servers, in the order of all processing and of every status list.
extern const std::vector<ManagedMcpServer> MANAGED_MCP_SERVERS;

struct McpServerStatus {
  std::string id;
  std::string label;
  std::string url;
  bool present = false;
  bool enabled = false;
  bool operator==(const McpServerStatus&) const = default;
};

// One value of an mcp.json where the file holds it: its kind, its bytes in the
// text and, for objects down to the members of each server entry, its members
// in file order (duplicates included). Deeper values are checked, not kept.
struct JsonValue {
  enum class Kind { Null, Boolean, Number, String, Array, Object };
  struct Member;
  Kind kind = Kind::Null;
  std::size_t begin = 0, end = 0;
  bool boolean = false;       // a boolean's value
  std::string string;         // a string's decoded text
  std::vector<Member> members;

  bool is_object() const { return kind == Kind::Object; }
  // The last member of the key (the one a JSON reader keeps), or null.
  const Member* find(std::string_view key) const;
  std::size_t count(std::string_view key) const;
};
struct JsonValue::Member {
  std::string key;
  std::size_t key_begin = 0, key_end = 0;  // the key's bytes, quotes included
  JsonValue value;
};

// An mcp.json: its text byte for byte, and what the reader found in it.
struct Document {
  std::string text;
  JsonValue root;
};

// The one JSON value of `text` by the state file's strict reader: UTF-8 only,
// a value no double holds or a lone surrogate escape refused, a leading byte
// order mark allowed. The error is "<description> at line L column C" and
// never quotes the text.
base::Result<Document> parse_document(std::string text);

nlohmann::ordered_json to_json(const McpServerStatus& s);
nlohmann::ordered_json to_json(const std::vector<McpServerStatus>& list);

// The texts the module reports.
inline constexpr const char* INVALID_JSON_MESSAGE =
    "mcp.json hiện có trong sandbox không phải JSON hợp lệ ({}). Để tránh ghi đè, sandbox này sẽ không "
    "được đồng bộ tự động.";
// The largest mcp.json read (the read script's `head -c` is one byte more).
inline constexpr size_t MAX_MCP_BYTES = 1u << 20;
inline constexpr const char* TOO_LARGE_MESSAGE =
    "mcp.json hiện có trong sandbox lớn hơn 1 MiB. Để tránh ghi đè, sandbox này sẽ không được đồng bộ tự động.";
inline constexpr const char* ROOT_NOT_OBJECT_MESSAGE = "mcp.json root is not an object";
// A change that would have to pick one of several members of the same key
// ({} = the key, one of the application's own names) is not made.
inline constexpr const char* DUPLICATE_KEY_MESSAGE =
    "mcp.json hiện có trong sandbox có khóa \"{}\" lặp lại nên không thể sửa mà vẫn giữ nguyên nội dung của bạn. "
    "Để tránh ghi đè, sandbox này sẽ không được đồng bộ tự động.";
// The commands' answer when the state file holds no service API key.
inline constexpr const char* MISSING_KEY_MESSAGE =
    "Chưa có khóa API dịch vụ. Vui lòng nhập khóa API trước.";

// The script run inside the sandbox to print the file (nothing when absent).
extern const char* const READ_SCRIPT;
// The script that replaces the file whole with its standard input, mode 600.
extern const char* const WRITE_SCRIPT;

// The document in the container `target` (a name or an id, passed to the
// engine as it is), or nothing when it has no such file (or only white space); a text
// that is not one JSON value (not UTF-8 among them) is the invalid-JSON
// message.
base::Result<std::optional<Document>> vm_read_mcp(const std::string& target);
// Writes `text` as the whole file in the container `target`.
base::Status vm_write_mcp(const std::string& target, const std::string& text);

// A new file's text, and the form of every value the application adds: keys
// in byte order at every depth, two-space indent, UTF-8 as is, no final line
// feed.
std::string serialize(const nlohmann::json& doc);
// "<description> at line L column C" for a text that is not one JSON value;
// nothing when it parses. Never quotes the text itself.
std::optional<std::string> json_error(std::string_view text);

nlohmann::json build_template(const ManagedMcpServer& row, const std::string& key, bool disabled);
std::vector<McpServerStatus> build_status(const Document& doc);

// ensure_for_vm and set_enabled work in the sandbox `name` only when its
// labels say it is this user's (container::inspect_exec_target), and read
// and write the file in the container of the id those labels came with.

// Adds every managed entry that is missing (existing ones are never altered)
// at the end of the server list, in the list's own indentation; writes only
// when something was added.
base::Result<std::vector<McpServerStatus>> ensure_for_vm(const std::string& name, const std::string& key);
// Switches one managed server on or off: its "disabled" value is replaced (or
// added) in place; a missing or non-object entry is replaced by a full one.
// Always writes.
base::Result<std::vector<McpServerStatus>> set_enabled(const std::string& name, const std::string& server_id,
                                                       bool enabled, const std::string& key);

// `message` with every occurrence of `secret` masked, so a key never reaches a
// message, a log line or the page.
std::string redact(std::string message, const std::string& secret);

}  // namespace mcp
