/*
 * Reads typed arguments out of a command's JSON object and routes a named call to its table entry,
 * answering either on the caller's thread or in a spawned task. The Args readers build their
 * invalid-argument text with describe_json_value, so a wrong type names the value it got.
 * command_dispatcher looks the name up and wraps the work in run_work, so exceptions become error
 * answers. For task commands it shares one responder between the task and the path taken when the
 * task cannot start.
 */
#include "base/dispatcher.h"

#include <exception>
#include <memory>

#include "base/tasks.h"

namespace base {

// Numbers print through dump, so 3 becomes integer `3`; strings keep dump's quotes and escaping,
// so yes becomes string "yes".
std::string describe_json_value(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case nlohmann::json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case nlohmann::json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case nlohmann::json::value_t::string: return "string " + v.dump();
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    default: return "value";
  }
}

Args::Args(std::string command, nlohmann::json object) : command_(std::move(command)), object_(std::move(object)) {}

// Every reader's failure passes through here, so each message starts with the key and the command,
// as in invalid args `num` for command `add_shared_folder`: followed by the detail.
base::Error Args::invalid(const char* key, const std::string& why) const {
  return base::err("invalid args `" + std::string(key) + "` for command `" + command_ + "`: " + why);
}

// An argument that is not an object counts as having no keys, so every key reads as missing; a
// null value is present but not a string and fails with the type message.
base::Result<std::string> Args::required_text(const char* key) const {
  if (!object_.is_object() || !object_.contains(key))
    return invalid(key, "command " + command_ + " missing required key " + key);
  const auto& v = object_.at(key);
  if (!v.is_string()) return invalid(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  return v.get<std::string>();
}

// Missing and null both mean not given; any other value that is not a string fails.
base::Result<std::optional<std::string>> Args::optional_text(const char* key) const {
  if (!object_.is_object() || !object_.contains(key)) return std::optional<std::string>{};
  const auto& v = object_.at(key);
  if (v.is_null()) return std::optional<std::string>{};
  if (!v.is_string()) return invalid(key, "invalid type: " + describe_json_value(v) + ", expected a string");
  return std::optional<std::string>(v.get<std::string>());
}

base::Result<bool> Args::boolean(const char* key) const {
  if (!object_.is_object() || !object_.contains(key))
    return invalid(key, "command " + command_ + " missing required key " + key);
  const auto& v = object_.at(key);
  if (!v.is_boolean()) return invalid(key, "invalid type: " + describe_json_value(v) + ", expected a boolean");
  return v.get<bool>();
}

// Any present value that is not null passes, whatever its kind: this reader checks presence only.
base::Result<nlohmann::json> Args::record(const char* key) const {
  if (!object_.is_object() || !object_.contains(key) || object_.at(key).is_null())
    return invalid(key, "command " + command_ + " missing required key " + key);
  return object_.at(key);
}

// Adding a name that is already there replaces its entry. The key is copied first because name is
// moved into the spec within the same call.
void CommandTable::add(std::string name, Runs runs, CommandFn work) {
  std::string key = name;
  commands_.insert_or_assign(std::move(key), CommandSpec{std::move(name), runs, std::move(work)});
}

// The std::less<> comparator lets the map search with a string_view without building a
// std::string.
const CommandSpec* CommandTable::find(std::string_view name) const {
  auto it = commands_.find(name);
  return it == commands_.end() ? nullptr : &it->second;
}

bool spawn_task(std::function<void()> fn) { return base::process_tasks().spawn(std::move(fn)); }

std::string command_not_found_message(const std::string& name) { return "command " + name + " not found"; }

namespace {

// The command's answer; a command that throws instead of returning an error
// answers with the exception's text, so that nothing leaves a task (or the
// main thread, for inline commands).
Answer run_work(const CommandSpec& spec, const base::AppHandle& app, const std::string& name, nlohmann::json args) {
  try {
    return spec.work(app, Args(name, std::move(args)));
  } catch (const std::exception& e) {
    return base::err(std::string("command ") + name + " failed: " + e.what());
  } catch (...) {
    return base::err("command " + name + " failed");
  }
}

}  // namespace

bool command_dispatcher(const CommandTable& table, const base::AppHandle& app, const std::string& name,
                        nlohmann::json args, Responder respond) {
  const CommandSpec* spec = table.find(name);
  if (!spec) return false;
  // Inline work runs on the caller's thread, so respond has fired before this returns true.
  if (spec->runs == Runs::Inline) {
    respond(run_work(*spec, app, name, std::move(args)));
    return true;
  }
  // The table outlives every task: it is built once and kept for the process.
  auto shared_respond = std::make_shared<Responder>(std::move(respond));
  // The responder sits behind a shared pointer: the closure stays copyable for std::function, and
  // the same responder stays reachable here if the task never starts.
  bool started = spawn_task([spec, app, name, args = std::move(args), shared_respond]() mutable {
    (*shared_respond)(run_work(*spec, app, name, std::move(args)));
  });
  // When no task starts, the call is still answered once, with the closing message, and still
  // counts as handled.
  if (!started) (*shared_respond)(base::err(TASK_NOT_STARTED_MESSAGE));
  return true;
}

}  // namespace base
