/*
 * Reads, writes and updates the application's JSON state file, which holds a list of VM entries
 * with their shared folders, an optional service API key and a runtime-check flag. Reading uses a
 * hand-written typed reader over JsonReader. It accepts each record either as an object of named
 * members, where unknown members are skipped, duplicates are rejected and required members are
 * enforced, or as an array of members in declaration order. Writing produces a fixed-layout pretty
 * form for the file, plus compact and nlohmann forms for other output. Every change runs through
 * update_if_changed_at, which holds one process-wide mutex across load, change and save, and
 * checks that the file's folder belongs to the user before touching the file.
 */
#include "state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>

#include "base/files.h"
#include "base/text.h"
#include "state/state_json.h"

namespace state {

namespace {

// Serialises every load-change-save cycle of the state file in this process
// (update, update_if_changed and their _at forms, and so add_vm, remove_vm, set_runtime_skip and every
// other module's changes). It guards the file's content between a cycle's load
// and its save; plain loads do not take it (a save's rename is atomic). Lock
// order: this mutex first, then the SSH configuration's.
std::mutex g_cycle_mutex;


// ---- typed reading ----------------------------------------------------------

// Positions a shape problem raised while reading a value that is now finished.
JsonError positioned(const JsonReader& r, const JsonShapeError& e) { return JsonError{r.positioned(e.message)}; }

// Raises a positioned "invalid type" error that names what was found at the reader's current place
// and what the caller expected. It never returns, so callers such as read_bool need no return
// after calling it.
[[noreturn]] void invalid_type(JsonReader& r, std::string_view expected) {
  std::string unexpected = r.describe_unexpected();
  throw JsonError{r.positioned("invalid type: " + unexpected + ", expected " + std::string(expected))};
}

// End of input and a non-quote opening character give different errors; the opening quote is
// consumed here and parse_str reads the rest.
std::string read_string(JsonReader& r) {
  int c = r.parse_whitespace();
  if (c == -1) r.fail_at_peek("EOF while parsing a value");
  if (c != '"') invalid_type(r, "a string");
  r.eat_char();
  return r.parse_str();
}

// Only a value starting with 'n' is taken as null, and the remaining characters must spell "ull".
// Anything else falls through to read_string, so a number here fails with "expected a string".
std::optional<std::string> read_optional_string(JsonReader& r) {
  if (r.parse_whitespace() == 'n') {
    r.eat_char();
    r.parse_ident("ull");
    return std::nullopt;
  }
  return read_string(r);
}

// The first character picks the literal, and parse_ident checks the remaining letters, so "tru" or
// "fals" fails there rather than here.
bool read_bool(JsonReader& r) {
  int c = r.parse_whitespace();
  if (c == -1) r.fail_at_peek("EOF while parsing a value");
  if (c == 't') {
    r.eat_char();
    r.parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    r.eat_char();
    r.parse_ident("alse");
    return false;
  }
  invalid_type(r, "a boolean");
}

// Calls read_one once per element. The `first` flag tells has_next_element whether a comma
// separator is expected, and end_seq consumes the closing bracket. An empty array gives an empty
// vector.
template <class T, class ReadOne>
std::vector<T> read_seq(JsonReader& r, ReadOne read_one) {
  int c = r.parse_whitespace();
  if (c == -1) r.fail_at_peek("EOF while parsing a value");
  if (c != '[') invalid_type(r, "a sequence");
  r.eat_char();
  std::vector<T> out;
  bool first = true;
  while (r.has_next_element(first)) out.push_back(read_one(r));
  r.end_seq();
  return out;
}

// One field slot of a record: reading it twice is a duplicate.
template <class T>
struct Slot {
  const char* name;
  std::optional<T> value;

  template <class ReadValue>
  void read(JsonReader& r, ReadValue read_value) {
    // A repeated key throws instead of keeping the later value; the message stays unpositioned
    // until read_record places it after closing the container.
    if (value) throw JsonShapeError{std::string("duplicate field `") + name + "`"};
    r.parse_object_colon();
    value = read_value(r);
  }
  // Moves the value out, so each slot's required() is meant to be called once.
  T required() {
    if (!value) throw JsonShapeError{std::string("missing field `") + name + "`"};
    return std::move(*value);
  }
};

// A record is an object of named members or, as the reader has always
// allowed, an array of its members in declaration order. `visit_map` reads
// the members after "{", `visit_seq` the elements after "[".
template <class T, class VisitMap, class VisitSeq>
T read_record(JsonReader& r, std::string_view name, VisitMap visit_map, VisitSeq visit_seq) {
  int c = r.parse_whitespace();
  if (c == -1) r.fail_at_peek("EOF while parsing a value");
  // The error names the record type, for example "expected struct VmEntry" when a number stands
  // where a VM entry should be.
  if (c != '{' && c != '[') invalid_type(r, "struct " + std::string(name));
  r.eat_char();
  bool is_map = c == '{';
  std::optional<T> out;
  try {
    out = is_map ? visit_map(r) : visit_seq(r);
  } catch (const JsonShapeError& e) {
    // The reader finishes the container before it places the problem.
    try {
      // Errors raised while closing during recovery are swallowed, so the caller sees the original
      // shape problem rather than a secondary parse error.
      is_map ? r.end_map() : r.end_seq();
    } catch (const JsonError&) {
    }
    throw positioned(r, e);
  }
  // The closing '}' or ']' is consumed only after the visitor returns, and it must match the
  // bracket that opened the record.
  is_map ? r.end_map() : r.end_seq();
  return std::move(*out);
}

// Reads the key of the next member after has_next_key said there is one.
std::string read_key(JsonReader& r) {
  // Consumes the key's opening quote, which has_next_key leaves unread, then reads the key text.
  r.eat_char();
  return r.parse_str();
}

// The next element of a record given as an array, or nothing at its end.
template <class ReadValue>
auto next_element(JsonReader& r, bool& first, ReadValue read_value) -> std::optional<decltype(read_value(r))> {
  // Returns nullopt when the array ends, which lets callers treat trailing fields as optional. The
  // shared `first` flag means only the first element is read without a comma.
  if (!r.has_next_element(first)) return std::nullopt;
  return read_value(r);
}

// For example, an array holding a single string for a SharedFolder gives "invalid length 1,
// expected struct SharedFolder with 2 elements".
JsonShapeError invalid_length(int index, std::string_view name, int fields) {
  return JsonShapeError{"invalid length " + std::to_string(index) + ", expected struct " + std::string(name) +
                        " with " + std::to_string(fields) + " elements"};
}

SharedFolder read_shared_folder(JsonReader& r) {
  // Unknown keys have their colon and value skipped, so extra members in the file are tolerated;
  // both paths must be present.
  auto visit_map = [](JsonReader& in) {
    Slot<std::string> host_path{"host_path", {}}, vm_path{"vm_path", {}};
    bool first = true;
    while (in.has_next_key(first)) {
      std::string key = read_key(in);
      if (key == "host_path") host_path.read(in, read_string);
      else if (key == "vm_path") vm_path.read(in, read_string);
      else {
        in.parse_object_colon();
        in.ignore_value();
      }
    }
    SharedFolder f;
    f.host_path = host_path.required();
    f.vm_path = vm_path.required();
    return f;
  };
  // The array form reads host_path and then vm_path. If either is missing, invalid_length reports
  // the index of the first missing element.
  auto visit_seq = [](JsonReader& in) {
    bool first = true;
    SharedFolder f;
    auto host_path = next_element(in, first, read_string);
    if (!host_path) throw invalid_length(0, "SharedFolder", 2);
    auto vm_path = next_element(in, first, read_string);
    if (!vm_path) throw invalid_length(1, "SharedFolder", 2);
    f.host_path = std::move(*host_path);
    f.vm_path = std::move(*vm_path);
    return f;
  };
  return read_record<SharedFolder>(r, "SharedFolder", visit_map, visit_seq);
}

std::vector<SharedFolder> read_mounts(JsonReader& r) { return read_seq<SharedFolder>(r, read_shared_folder); }

VmEntry read_vm_entry(JsonReader& r) {
  auto visit_map = [](JsonReader& in) {
    // vm_name, key_path and host_alias are required. last_ip and mounts may be absent and then
    // keep VmEntry's defaults. Because last_ip's slot holds an optional, an explicit null still
    // counts as read, so a second last_ip is still caught as a duplicate.
    Slot<std::string> vm_name{"vm_name", {}}, key_path{"key_path", {}}, host_alias{"host_alias", {}};
    Slot<std::optional<std::string>> last_ip{"last_ip", {}};
    Slot<std::vector<SharedFolder>> mounts{"mounts", {}};
    bool first = true;
    while (in.has_next_key(first)) {
      std::string key = read_key(in);
      if (key == "vm_name") vm_name.read(in, read_string);
      else if (key == "key_path") key_path.read(in, read_string);
      else if (key == "host_alias") host_alias.read(in, read_string);
      else if (key == "last_ip") last_ip.read(in, read_optional_string);
      else if (key == "mounts") mounts.read(in, read_mounts);
      else {
        in.parse_object_colon();
        in.ignore_value();
      }
    }
    VmEntry e;
    e.vm_name = vm_name.required();
    e.key_path = key_path.required();
    e.host_alias = host_alias.required();
    if (last_ip.value) e.last_ip = std::move(*last_ip.value);
    if (mounts.value) e.mounts = std::move(*mounts.value);
    return e;
  };
  auto visit_seq = [](JsonReader& in) {
    bool first = true;
    VmEntry e;
    // The three required strings are filled through pointers in declaration order. A missing one
    // at index i reports that 5 elements were expected, although only these three are required.
    std::string* texts[] = {&e.vm_name, &e.key_path, &e.host_alias};
    for (int i = 0; i < 3; ++i) {
      auto v = next_element(in, first, read_string);
      if (!v) throw invalid_length(i, "VmEntry", 5);
      *texts[i] = std::move(*v);
    }
    // In the array form, last_ip and mounts are optional trailing elements; when absent they keep
    // their defaults.
    if (auto ip = next_element(in, first, read_optional_string)) e.last_ip = std::move(*ip);
    if (auto m = next_element(in, first, read_mounts)) e.mounts = std::move(*m);
    return e;
  };
  return read_record<VmEntry>(r, "VmEntry", visit_map, visit_seq);
}

std::vector<VmEntry> read_vms(JsonReader& r) { return read_seq<VmEntry>(r, read_vm_entry); }

AppState read_app_state(JsonReader& r) {
  auto visit_map = [](JsonReader& in) {
    // Only "vms" is required; an absent key or flag leaves the AppState default in place.
    Slot<std::vector<VmEntry>> vms{"vms", {}};
    Slot<std::optional<std::string>> key{"service_api_key", {}};
    Slot<bool> skipped{"runtime_check_skipped", {}};
    bool first = true;
    while (in.has_next_key(first)) {
      std::string name = read_key(in);
      if (name == "vms") vms.read(in, read_vms);
      else if (name == "service_api_key") key.read(in, read_optional_string);
      else if (name == "runtime_check_skipped") skipped.read(in, read_bool);
      else {
        in.parse_object_colon();
        in.ignore_value();
      }
    }
    AppState s;
    s.vms = vms.required();
    if (key.value) s.service_api_key = std::move(*key.value);
    if (skipped.value) s.runtime_check_skipped = *skipped.value;
    return s;
  };
  auto visit_seq = [](JsonReader& in) {
    bool first = true;
    AppState s;
    auto vms = next_element(in, first, read_vms);
    // For example, "[]" yields "invalid length 0, expected struct AppState with 3 elements".
    if (!vms) throw invalid_length(0, "AppState", 3);
    s.vms = std::move(*vms);
    if (auto key = next_element(in, first, read_optional_string)) s.service_api_key = std::move(*key);
    if (auto skipped = next_element(in, first, read_bool)) s.runtime_check_skipped = *skipped;
    return s;
  };
  return read_record<AppState>(r, "AppState", visit_map, visit_seq);
}

// ---- writing ----------------------------------------------------------------

void append_optional(std::string& out, const std::optional<std::string>& v) {
  if (v) append_json_string(out, *v);
  else out += "null";
}

// Writes the same field names the reader expects, in a fixed order and without whitespace.
void append_compact(std::string& out, const SharedFolder& f) {
  out += "{\"host_path\":";
  append_json_string(out, f.host_path);
  out += ",\"vm_path\":";
  append_json_string(out, f.vm_path);
  out += '}';
}

// Writes every field, using null for an absent last_ip and [] for no mounts, so the output reads
// back through the object form.
void append_compact(std::string& out, const VmEntry& e) {
  out += "{\"vm_name\":";
  append_json_string(out, e.vm_name);
  out += ",\"key_path\":";
  append_json_string(out, e.key_path);
  out += ",\"host_alias\":";
  append_json_string(out, e.host_alias);
  out += ",\"last_ip\":";
  append_optional(out, e.last_ip);
  out += ",\"mounts\":[";
  for (std::size_t i = 0; i < e.mounts.size(); ++i) {
    if (i) out += ',';
    append_compact(out, e.mounts[i]);
  }
  out += "]}";
}

// ---- files ------------------------------------------------------------------

void make_dirs(const std::filesystem::path& dir) {
  (void)base::make_private_dir(dir);  // mode 700; errors show at the file's own access
}

}  // namespace

// Prefers the application's own data folder. If that callback is unset or returns an empty path,
// it falls back to the user data folder joined with kAppIdentifier, or to a relative
// kAppIdentifier folder. The folder is created on every call, so each load, save and update path
// ensures it exists.
std::filesystem::path state_path(const base::AppHandle& app) {
  std::optional<std::filesystem::path> dir;
  if (app.app_data_dir) dir = app.app_data_dir();
  if (!dir || dir->empty()) {
    if (auto data = base::user_data_dir()) dir = *data / base::kAppIdentifier;
    else dir = std::filesystem::path(base::kAppIdentifier);
  }
  make_dirs(*dir);
  return *dir / "state.json";
}

std::string default_key_path() {
  // The path is converted to text lossily; without a home folder, a bare relative name is
  // returned.
  if (auto home = base::home_dir()) return text::decode_lossy((*home / "tarnow_belfry").string());
  return "tarnow_belfry";
}

// The whole text must be a single AppState, and reader.end() finishes the input after it. A
// JsonError already carries its position, while a shape error that escapes here is placed at the
// reader's current position.
base::Result<AppState> parse(std::string_view text) {
  JsonReader reader(text);
  try {
    AppState s = read_app_state(reader);
    reader.end();
    return s;
  } catch (const JsonError& e) {
    return base::err(e.message);
  } catch (const JsonShapeError& e) {
    return base::err(reader.positioned(e.message));
  }
}

// Uses two-space indentation and a fixed member order. Empty lists are written as [] on the same
// line, and commas appear only between items. For example, one VM without mounts ends with
// "mounts": [] followed by the closing braces and bracket on their own lines.
std::string to_pretty(const AppState& s) {
  std::string out = "{\n  \"vms\": ";
  if (s.vms.empty()) {
    out += "[]";
  } else {
    out += "[\n";
    for (std::size_t i = 0; i < s.vms.size(); ++i) {
      const VmEntry& e = s.vms[i];
      out += "    {\n      \"vm_name\": ";
      append_json_string(out, e.vm_name);
      out += ",\n      \"key_path\": ";
      append_json_string(out, e.key_path);
      out += ",\n      \"host_alias\": ";
      append_json_string(out, e.host_alias);
      out += ",\n      \"last_ip\": ";
      append_optional(out, e.last_ip);
      out += ",\n      \"mounts\": ";
      if (e.mounts.empty()) {
        out += "[]";
      } else {
        out += "[\n";
        for (std::size_t j = 0; j < e.mounts.size(); ++j) {
          out += "        {\n          \"host_path\": ";
          append_json_string(out, e.mounts[j].host_path);
          out += ",\n          \"vm_path\": ";
          append_json_string(out, e.mounts[j].vm_path);
          out += "\n        }";
          out += j + 1 < e.mounts.size() ? ",\n" : "\n";
        }
        out += "      ]";
      }
      out += "\n    }";
      out += i + 1 < s.vms.size() ? ",\n" : "\n";
    }
    out += "  ]";
  }
  out += ",\n  \"service_api_key\": ";
  append_optional(out, s.service_api_key);
  out += ",\n  \"runtime_check_skipped\": ";
  out += s.runtime_check_skipped ? "true" : "false";
  out += "\n}";
  return out;
}

// Builds a compact array, with commas only between entries; an empty list gives "[]".
std::string to_compact(const std::vector<VmEntry>& vms) {
  std::string out = "[";
  for (std::size_t i = 0; i < vms.size(); ++i) {
    if (i) out += ',';
    append_compact(out, vms[i]);
  }
  out += ']';
  return out;
}

std::string to_compact(const SharedFolder& folder) {
  std::string out;
  append_compact(out, folder);
  return out;
}

// ordered_json keeps insertion order, so keys appear in the same order as in the text writers.
nlohmann::ordered_json to_json(const SharedFolder& folder) {
  return nlohmann::ordered_json{{"host_path", folder.host_path}, {"vm_path", folder.vm_path}};
}

nlohmann::ordered_json to_json(const std::vector<VmEntry>& vms) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const VmEntry& e : vms) {
    nlohmann::ordered_json mounts = nlohmann::ordered_json::array();
    for (const SharedFolder& f : e.mounts) mounts.push_back(to_json(f));
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["vm_name"] = e.vm_name;
    o["key_path"] = e.key_path;
    o["host_alias"] = e.host_alias;
    // An absent last_ip becomes JSON null rather than a missing key.
    o["last_ip"] = e.last_ip ? nlohmann::ordered_json(*e.last_ip) : nlohmann::ordered_json(nullptr);
    o["mounts"] = std::move(mounts);
    out.push_back(std::move(o));
  }
  return out;
}

namespace {

// The folder of the state file is the application-data folder: a state file
// in a folder that another user owns or can write is not this user's record.
base::Status check_folder_of(const std::filesystem::path& path) {
  // A bare file name has no parent path, so the current directory is checked instead.
  return base::check_own_folder(path.has_parent_path() ? path.parent_path() : std::filesystem::path("."));
}

}  // namespace

// The folder check comes first. Any stat failure, not only a missing file, yields a default empty
// state rather than an error. Reads are capped at MAX_STATE_BYTES, and a file removed between the
// stat and the read also yields defaults.
base::Result<AppState> load_from(const std::filesystem::path& path) {
  if (auto own = check_folder_of(path); !own.ok()) return own.take_error();
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return AppState{};
  auto data = base::read_utf8_file(path, MAX_STATE_BYTES);
  if (!data.ok()) return data.take_error();
  if (!*data) return AppState{};  // removed since the stat
  return parse(**data);
}

base::Status save_to(const std::filesystem::path& path, const AppState& s) {
  if (auto own = check_folder_of(path); !own.ok()) return own;
  // The file is written as the pretty form with mode 0600 through replace_file.
  return base::replace_file(path, to_pretty(s), 0600);
}

base::Result<AppState> load(const base::AppHandle& app) { return load_from(state_path(app)); }

base::Status save(const base::AppHandle& app, const AppState& s) { return save_to(state_path(app), s); }

base::Status update_if_changed_at(const std::filesystem::path& path,
                                  const std::function<base::Result<bool>(AppState&)>& change) {
  // A cycle started from inside another one's `change` would deadlock, and its
  // save would be overwritten by the outer one: refuse it.
  thread_local bool in_cycle = false;
  // The flag is per thread and is checked before locking, so a nested call returns an error
  // instead of blocking on the non-recursive mutex its own thread holds.
  if (in_cycle) return base::err("state update started inside another state update");
  std::lock_guard<std::mutex> lock(g_cycle_mutex);
  in_cycle = true;
  // Leave's destructor clears the flag on every exit, including errors and exceptions from change.
  // It is declared after the lock, so it runs before the lock is released.
  struct Leave {
    ~Leave() { in_cycle = false; }
  } leave;
  auto loaded = load_from(path);
  if (!loaded.ok()) return loaded.take_error();
  AppState s = std::move(*loaded);
  auto changed = change(s);
  if (!changed.ok()) return changed.take_error();
  // When change reports no change, nothing is written and the file stays as loaded.
  if (!*changed) return {};
  return save_to(path, s);
}

base::Status update_at(const std::filesystem::path& path, const std::function<base::Status(AppState&)>& change) {
  // Any successful change counts as changed, so update_at always rewrites the file unless change
  // fails.
  return update_if_changed_at(path, [&](AppState& s) -> base::Result<bool> {
    if (auto changed = change(s); !changed.ok()) return changed.take_error();
    return true;
  });
}

base::Status update(const base::AppHandle& app, const std::function<base::Status(AppState&)>& change) {
  return update_at(state_path(app), change);
}

base::Status update_if_changed(const base::AppHandle& app,
                               const std::function<base::Result<bool>(AppState&)>& change) {
  return update_if_changed_at(state_path(app), change);
}

// The use callback runs under the cycle mutex, so it cannot start an update itself. Its own status
// is returned only after the cycle succeeds.
base::Status with_current(const base::AppHandle& app, const std::function<base::Status(const AppState&)>& use) {
  // A cycle that changes nothing writes nothing.
  base::Status used;
  auto done = update_if_changed(app, [&](AppState& s) -> base::Result<bool> {
    used = use(s);
    return false;
  });
  if (!done.ok()) return done;
  return used;
}

base::Status add_vm(const base::AppHandle& app, const VmEntry& entry) {
  return update(app, [&](AppState& s) -> base::Status {
    // Drops every entry with the same name before appending, so the new entry ends up last and
    // duplicate names collapse to one.
    std::erase_if(s.vms, [&](const VmEntry& e) { return e.vm_name == entry.vm_name; });
    s.vms.push_back(entry);
    return {};
  });
}

base::Status remove_vm(const base::AppHandle& app, const std::string& vm_name) {
  return update(app, [&](AppState& s) -> base::Status {
    // Removing a name that is not present still rewrites the file, because update always saves.
    std::erase_if(s.vms, [&](const VmEntry& e) { return e.vm_name == vm_name; });
    return {};
  });
}

base::Status set_runtime_skip(const base::AppHandle& app, bool skipped) {
  return update(app, [&](AppState& s) -> base::Status {
    // The flag is saved even when it already has this value.
    s.runtime_check_skipped = skipped;
    return {};
  });
}

}  // namespace state
