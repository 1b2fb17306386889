// The command dispatcher: the one entry point for every command the page calls.
// Plain C++ over JSON: a name and an argument object in, one JSON value or one
// message text out. Inline commands answer on the calling thread before
// `command_dispatcher` returns; task commands run on a thread of their own.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/app_handle.h"
#include "base/result.h"

namespace base {

// Answers keep the key order of the records they carry.
using Answer = base::Result<nlohmann::ordered_json>;
using Responder = std::function<void(const Answer&)>;

// A command's argument object with the readers of the argument kinds. Each
// reader fails with the invalid-argument message naming the key and command;
// a command reads its arguments first, in table order, and returns the first
// failure before doing any work.
class Args {
 public:
  Args(std::string command, nlohmann::json object);

  base::Result<std::string> required_text(const char* key) const;
  // A string, null or missing (the last two: not given).
  base::Result<std::optional<std::string>> optional_text(const char* key) const;
  base::Result<bool> boolean(const char* key) const;
  // A record: the raw value, which must be present and not null.
  base::Result<nlohmann::json> record(const char* key) const;

  // The invalid-argument message for `key` with serde-style detail `why`.
  base::Error invalid(const char* key, const std::string& why) const;
  const std::string& command() const { return command_; }

 private:
  std::string command_;
  nlohmann::json object_;
};

enum class Runs { Inline, Task };
using CommandFn = std::function<Answer(const base::AppHandle&, const Args&)>;

struct CommandSpec {
  std::string name;
  Runs runs;
  CommandFn work;
};

class CommandTable {
 public:
  void add(std::string name, Runs runs, CommandFn work);
  // Exact, case-sensitive match of the whole name.
  const CommandSpec* find(std::string_view name) const;
  size_t size() const { return commands_.size(); }

 private:
  std::map<std::string, CommandSpec, std::less<>> commands_;
};

// Starts `fn` as a task of its own (a detached thread of the process's task
// group); never waits. False when it cannot start (the application is
// shutting down, or no thread is left).
bool spawn_task(std::function<void()> fn);

// The answer of a task command that comes while the application closes.
inline constexpr const char* TASK_NOT_STARTED_MESSAGE = "the command could not be started: the application is closing";

// Handles one page call. False (and no answer) when the name is not in the
// table: the shell then rejects the call with its command-not-found message.
bool command_dispatcher(const CommandTable& table, const base::AppHandle& app, const std::string& name,
                        nlohmann::json args, Responder respond);

// The shell's rejection text for a name not in the table.
std::string command_not_found_message(const std::string& name);

// serde-style description of an unexpected JSON value: `string "x"`,
// `integer `5``, `boolean `true``, `null`, `sequence`, `map`...
std::string describe_json_value(const nlohmann::json& v);

}  // namespace base
