/*
 * Keeps a journal of install, remove and rename operations on sandboxes, as one JSON record file
 * per sandbox name in a private folder, so that an operation a run left half done can be finished
 * or undone later. OperationJournal::begin refuses any name an earlier record still holds and then
 * writes the record; set_container_id rewrites it once the container is known, and the destructor
 * deletes the file. recover_operations reads the records, takes the rebuild locks of each record's
 * names without waiting, and dispatches on the kind. A record is deleted only when its recovery
 * returns true; otherwise it stays, and its line is printed once per run.
 */
#include "docker/operation_record.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/container_record.h"
#include "docker/key_pair.h"
#include "docker/names.h"
#include "docker/probe.h"
#include "docker/rebuild_lock.h"
#include "docker/sandbox_op.h"
#include "platform/process.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace docker::container {

namespace fs = std::filesystem;

namespace {

// Only files with this suffix are read back as records; record_path names each file after lock_key
// of the sandbox name.
constexpr const char* RECORD_SUFFIX = ".json";
// A fixed bound on how many records one look at the folder reads.
constexpr size_t MAX_RECORDS = 256;

// begin replaces its "{}" with the name an earlier record still holds.
inline constexpr const char* EARLIER_OPERATION_MESSAGE =
    "Thao tác trước đó với sandbox \"{}\" bị ngắt giữa chừng và ứng dụng chưa hoàn tất nó. "
    "Vui lòng thử lại sau giây lát.";

// The return after the switch covers an enum value outside the three cases; parse_operation_record
// reads these three words back.
const char* kind_text(OperationRecord::Kind k) {
  switch (k) {
    case OperationRecord::Kind::Install: return "install";
    case OperationRecord::Kind::Remove: return "remove";
    case OperationRecord::Kind::Rename: return "rename";
  }
  return "install";
}

// Accepts lowercase hex only, and an empty string passes too, so callers check the length
// separately.
bool is_hex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// Gives the first 12 characters of an id, or the whole id when it is shorter.
std::string short_id(const std::string& id) { return id.substr(0, 12); }

std::string in_quotes(const std::string& s) { return "\"" + s + "\""; }

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  // Joins the parts with ", "; an empty list gives an empty string.
  for (const auto& p : parts) out += (out.empty() ? "" : ", ") + p;
  return out;
}

// One whole line per record and outcome; that of a record left in place
// (`stays`) once per run, as the background loop looks at it again at every
// pass. reported_mu guards the set.
std::mutex reported_mu;
// With stays set, a line is printed only the first time its exact text appears in the run; the
// static set keeps every such line, and reported_mu makes the check and insert one step across
// threads.
void recovery_line(const std::string& name, const std::string& message, bool stays = false) {
  std::string line = "[operation-recovery] " + name + ": " + message + "\n";
  if (stays) {
    static std::set<std::string> reported;
    std::lock_guard<std::mutex> lock(reported_mu);
    if (!reported.insert(line).second) return;
  }
  // The line is written with one fwrite and then flushed, so it is out before the next step runs.
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// The record stays for the next look, with `message` said once.
bool stays(const std::string& name, const std::string& message) {
  // Always returns false, so a caller can return stays(...) directly as its "record must stay"
  // result.
  recovery_line(name, message + "; the record is kept", true);
  return false;
}

std::string record_path(const std::string& folder, const OperationRecord& r) {
  // Because the file is named after lock_key, a record and that name's rebuild lock share one key,
  // and each name has at most one record path.
  return (fs::path(folder) / (lock_key(r.name) + RECORD_SUFFIX)).string();
}

base::Status write_record(const std::string& path, const OperationRecord& r) {
  // replace_file flushes the file and then its folder.
  return base::replace_file(path, to_text(r), 0600);
}

// Pairs a record file's path with its parse result or with the error that reading or parsing gave,
// so an unreadable record can still be reported by its file name.
struct ReadRecord {
  std::string path;
  base::Result<OperationRecord> record;
};

// Every record file of the folder, read and parsed; none when the folder is
// missing or cannot be read.
std::vector<ReadRecord> read_records(const std::string& folder) {
  std::vector<ReadRecord> out;
  std::error_code ec;
  // A folder that cannot be opened sets ec, so the loop never runs and the list is empty; an error
  // while advancing ends the loop with what was read so far.
  fs::directory_iterator it(folder, ec), end;
  for (; !ec && it != end && out.size() < MAX_RECORDS; it.increment(ec)) {
    const fs::path p = it->path();
    const std::string file = p.filename().string();
    // replace_file's temporary files start with a dot.
    if (file.empty() || file[0] == '.' || !file.ends_with(RECORD_SUFFIX)) continue;
    // Reads at most MAX_OPERATION_RECORD_BYTES; an empty optional means the file went away between
    // listing and reading.
    auto bytes = base::read_regular_file(p, MAX_OPERATION_RECORD_BYTES);
    if (!bytes.ok()) {
      out.push_back({p.string(), bytes.take_error()});
    } else if (!*bytes) {
      continue;  // gone meanwhile
    } else {
      out.push_back({p.string(), parse_operation_record(**bytes)});
    }
  }
  return out;
}

// Walks Config.Labels of an inspect element; a missing or wrongly typed level at any point gives
// an empty string, the same as an absent label.
std::string label_of(const nlohmann::json& element, const char* key) {
  if (!element.is_object()) return {};
  auto config = element.find("Config");
  if (config == element.end() || !config->is_object()) return {};
  auto labels = config->find("Labels");
  if (labels == config->end() || !labels->is_object()) return {};
  auto v = labels->find(key);
  return v != labels->end() && v->is_string() ? v->get<std::string>() : std::string();
}

// What became of one volume a recovery removes: never forced, so the engine
// refuses one that a container still mounts; one whose owner label names
// another user is left.
std::string remove_volume(const std::string& volume, std::vector<std::string>& removed) {
  // The Go template prints the owner label, and a missing map key prints "<no value>", which is
  // treated below like an empty owner.
  platform::Command look = cli::engine_cmd(
      {"volume", "inspect", "--format", std::string("{{ index .Labels \"") + OWNER_LABEL_KEY + "\" }}", volume});
  auto seen = platform::runner().run(look);
  if (!seen.ok()) return "volume " + volume + ": " + seen.error();
  if (!seen->success()) {
    const std::string why = text::decode_trimmed(seen->err);
    // A volume already gone counts as done and is not listed as removed.
    if (engine_error_kind(why) == base::ErrorKind::NotFound) return {};
    return "volume " + volume + ": " + why;
  }
  const std::string owner = text::decode_trimmed(seen->out);
  // Only a label read as another user's stops the removal; no label, or this user's label, lets
  // the volume go.
  if (!owner.empty() && owner != "<no value>" && owner_of(owner) == Owner::Other)
    return "volume " + volume + " belongs to another user";
  // No force flag is passed, so the engine refuses a volume still mounted, and the refusal comes
  // back as the returned text.
  auto gone = docker_run({"volume", "rm", volume});
  if (gone.ok()) {
    removed.push_back("volume " + volume);
    return {};
  }
  // A volume gone between the inspect and the rm also counts as done.
  if (gone.error_kind() == base::ErrorKind::NotFound) return {};
  return "volume " + volume + ": " + gone.error();
}

// Whether every line of the public key stands in the sandbox user's
// authorized_keys of the running container `id`.
bool key_in_place(const std::string& id, const std::string& key_path) {
  // Any failure to read the public key, or a key that is blank, counts as not in place.
  auto pub = read_public_key(key_path + ".pub");
  if (!pub.ok()) return false;
  const std::string key_text = text::decode_lossy(*pub);
  if (text::trim(key_text).empty()) return false;
  // The script fails when authorized_keys is missing or when any non-empty input line is not a
  // whole fixed-string line of it; "|| [ -n "$l" ]" also takes a last line with no newline.
  static constexpr const char* CHECK =
      "f=/home/ubuntu/.ssh/authorized_keys; [ -f \"$f\" ] || exit 1; "
      "while IFS= read -r l || [ -n \"$l\" ]; do [ -z \"$l\" ] || grep -qxF -- \"$l\" \"$f\" || exit 1; done";
  // The key text goes in on stdin rather than in the command, so its contents never become part of
  // the shell line.
  auto checked = exec_with_stdin(id, CHECK, key_text);
  return checked.ok() && checked->exit_code == 0;
}

// The container of an installation: the record's id, or the one container
// carrying its token; either only when it is labelled, this user's, and
// carries that token.
base::Result<std::optional<nlohmann::json>> installed_container(const OperationRecord& r) {
  std::string id = r.container_id;
  if (id.empty()) {
    // With no recorded id, the container is found by the token label of the installation;
    // --no-trunc gives full ids.
    auto listed = docker_run_output({"ps", "-a", "--no-trunc", "--filter",
                                     std::string("label=") + OPERATION_LABEL_KEY + "=" + r.token, "--format",
                                     "{{.ID}}"});
    if (!listed.ok()) return listed.take_error();
    const std::string out = *listed;
    std::vector<std::string> ids;
    for (std::string_view line : text::lines(out))
      if (!text::trim(line).empty()) ids.push_back(text::trimmed(line));
    // No container carries the token, so there is nothing to finish or undo for it.
    if (ids.empty()) return std::optional<nlohmann::json>{};
    // Two carriers of one token cannot be told apart, so neither is touched and the record stays.
    if (ids.size() > 1) return base::err("more than one container carries the installation's token");
    id = ids.front();
  }
  auto e = inspect_element(id);
  if (!e.ok()) return e.take_error();
  if (!*e) return std::optional<nlohmann::json>{};
  const nlohmann::json& c = **e;
  // A prefix match is used because a recorded id may be a short one; a container failing any check
  // gives an error, which keeps the record.
  if (!element_id(c).starts_with(id) || !element_labelled(c) || owner_of(element_owner_value(c)) != Owner::Mine ||
      label_of(c, OPERATION_LABEL_KEY) != r.token)
    return base::err("the container " + short_id(id) + " is not the one the installation made; left as it is");
  return *e;
}

// Returns a pointer into s.vms, valid only while s is not changed.
const state::VmEntry* entry_of(const state::AppState& s, const std::string& name) {
  for (const auto& vm : s.vms)
    if (vm.vm_name == name) return &vm;
  return nullptr;
}

// Each returns false when the record must stay (a step failed), having said why.
bool complete_install(const base::AppHandle& app, const OperationRecord& r, const nlohmann::json& c) {
  const std::string id = element_id(c);
  const std::optional<uint16_t> port = published_host_port(c);
  // Writes the Host block first and then the state entry; a failure at either keeps the record for
  // a later pass, and the state update adds nothing when an entry of that name exists.
  if (auto s = ssh_config::upsert_host(r.name, SANDBOX_IP, port, SANDBOX_USER, r.key_path); !s.ok())
    return stays(r.name, "the installation cut short could not be completed: " + s.error());
  auto saved = state::update_if_changed(app, [&](state::AppState& s) -> base::Result<bool> {
    if (entry_of(s, r.name)) return false;
    s.vms.push_back(state::VmEntry{r.name, r.key_path, r.name, std::string(SANDBOX_IP), {}});
    return true;
  });
  if (!saved.ok())
    return stays(r.name, "the installation cut short could not be completed: " + saved.error());
  recovery_line(r.name, "the installation cut short was completed: container " + short_id(id) +
                            " runs with the key " + r.key_path + ", its Host block and state entry are written");
  return true;
}

// Removes the container `id` (when given) by its id and then, once it is
// gone, `volumes`; what went and what could not, in `removed` and `left`.
// False while the container stays.
bool remove_by_id(const std::string& id, const std::vector<std::string>& volumes, std::vector<std::string>& removed,
                  std::vector<std::string>& left) {
  if (!id.empty()) {
    // rm -fv forces a running container down; the shown_gone check lets a failed call still count
    // as removed when the container is in fact gone.
    auto gone = docker_change({"rm", "-fv", id}, [&] { return shown_gone(id); });
    if (!gone.ok() && !shown_gone(id)) {
      left.push_back("container " + short_id(id) + ": " + gone.error());
      // Volumes are not tried while the container stays, because it may still mount them.
      return false;
    }
    removed.push_back("container " + short_id(id));
  }
  for (const auto& v : volumes)
    if (auto why = remove_volume(v, removed); !why.empty()) left.push_back(why);
  return true;
}

// The line of a record finished or undone: what went, and what could not
// (the record is kept then, and the line told once).
bool outcome_line(const std::string& name, std::string line, const std::vector<std::string>& removed,
                  const std::vector<std::string>& left) {
  // With removed holding "container abc" and "volume v", the line ends ": removed container abc,
  // volume v".
  line += removed.empty() ? " (nothing of it was left)" : ": removed " + joined(removed);
  if (!left.empty()) line += "; could not remove " + joined(left) + "; the record is kept";
  // The line is told once only when something was left, since only then is the record kept and
  // looked at again.
  recovery_line(name, line, !left.empty());
  return left.empty();
}

bool undo_install(const OperationRecord& r, const std::optional<nlohmann::json>& c, bool stored) {
  std::vector<std::string> removed, left;
  // Its bool result is not needed here: a container that stays is already listed in left, which
  // keeps the record.
  remove_by_id(c ? element_id(*c) : std::string(), r.volumes, removed, left);
  // The alias was free when the installation began, and no pass writes one
  // for a name under a record: a block of that name is the installation's.
  if (!stored) {
    if (auto gone = ssh_config::remove_host_alias(r.name); !gone.ok()) left.push_back("Host block: " + gone.error());
  }
  return outcome_line(r.name, "the installation cut short was undone", removed, left);
}

bool recover_install(const base::AppHandle& app, const OperationRecord& r) {
  // The state must load, or there is no telling whether the installation reached its state entry.
  auto stored = state::load_from(state::state_path(app));
  if (!stored.ok())
    return stays(r.name, stored.error());
  const state::VmEntry* entry = entry_of(*stored, r.name);
  auto c = installed_container(r);
  if (!c.ok())
    return stays(r.name, c.error());
  // Its state entry was the installation's last record but one: only the
  // record's removal was left.
  const bool recorded = entry && entry->key_path == r.key_path;
  if (recorded && !*c) {
    // Nothing of it is left to finish, and its volumes may hold the user's work.
    recovery_line(r.name, "the installation cut short had written its state entry; its container is gone, "
                          "its volumes are left");
    return true;
  }
  // Completion needs the container and either the matching state entry or a running container
  // whose authorized_keys already holds the record's key; every other case is undone.
  if (*c && (recorded || (element_running(**c) && key_in_place(element_id(**c), r.key_path))))
    return complete_install(app, r, **c);
  // With any state entry of this name, even one with another key path, undo_install leaves the
  // Host block alone.
  return undo_install(r, *c, entry != nullptr);
}

bool recover_remove(const base::AppHandle& app, const OperationRecord& r) {
  std::string id;  // the container, while it is still there
  if (!r.container_id.empty()) {
    auto e = inspect_element(r.container_id);
    if (!e.ok()) return stays(r.name, e.error());
    // A container whose id no longer starts with the recorded one is taken as gone; one that still
    // matches must pass check_mine before it is removed.
    if (*e && element_id(**e).starts_with(r.container_id)) {
      if (auto mine = check_mine(**e, r.name); !mine.ok()) return stays(r.name, mine.error());
      id = element_id(**e);
    }
  }
  std::vector<std::string> removed, left;
  // The state entry and Host block are cleared only once the container is gone, and each outcome
  // is reported whatever became of the other.
  if (remove_by_id(id, r.volumes, removed, left)) {
    if (auto s = state::remove_vm(app, r.name); s.ok())
      removed.push_back("the state entry");
    else
      left.push_back("state entry: " + s.error());
    if (auto s = ssh_config::remove_host_alias(r.name); s.ok())
      removed.push_back("the Host block");
    else
      left.push_back("Host block: " + s.error());
  }
  return outcome_line(r.name, "the removal cut short was finished", removed, left);
}

bool recover_rename(const base::AppHandle& app, const OperationRecord& r) {
  auto e = inspect_element(r.container_id);
  if (!e.ok())
    return stays(r.name, e.error());
  // With the container missing or its id not matching, nothing is changed and the record goes.
  if (!*e || !element_id(**e).starts_with(r.container_id)) {
    recovery_line(r.name, "the rename to " + in_quotes(r.new_name) + " was cut short and its container " +
                              short_id(r.container_id) + " is gone; nothing is changed");
    return true;
  }
  const std::string now = element_name(**e);
  if (now == r.name) {
    recovery_line(r.name, "the rename to " + in_quotes(r.new_name) +
                              " was cut short before the engine renamed it; it keeps its name");
    return true;
  }
  // A third name means something else renamed the container, so it is left untouched and the
  // record goes.
  if (now != r.new_name) {
    recovery_line(r.name, "the rename to " + in_quotes(r.new_name) + " was cut short and its container is now " +
                              in_quotes(now) + "; nothing is changed");
    return true;
  }
  if (auto mine = check_mine(**e, r.new_name); !mine.ok())
    return stays(r.name, mine.error());
  // The engine has the new name: the record and the Host block follow it.
  std::string key_path = state::default_key_path();
  std::optional<std::string> last_ip;
  // If an entry already has the new name, it is kept and its key and address are used; otherwise
  // the old name's entry is renamed in place, and with neither the default key path and SANDBOX_IP
  // apply.
  auto saved = state::update_if_changed(app, [&](state::AppState& s) -> base::Result<bool> {
    for (auto& vm : s.vms) {
      if (vm.vm_name == r.new_name) {
        key_path = vm.key_path;
        last_ip = vm.last_ip;
        return false;
      }
    }
    for (auto& vm : s.vms) {
      if (vm.vm_name != r.name) continue;
      key_path = vm.key_path;
      last_ip = vm.last_ip;
      vm.vm_name = r.new_name;
      vm.host_alias = r.new_name;
      return true;
    }
    return false;
  });
  if (!saved.ok())
    return stays(r.name, "the rename to " + in_quotes(r.new_name) + " could not be finished: " + saved.error());
  // The old block is removed before the new one is written; a failure between the two keeps the
  // record, and a rerun finds the state already renamed and takes the first branch.
  if (auto s = ssh_config::remove_host_alias(r.name); !s.ok())
    return stays(r.name, "the rename to " + in_quotes(r.new_name) + " could not be finished: " + s.error());
  if (auto s = ssh_config::upsert_host(r.new_name, last_ip.value_or(SANDBOX_IP), published_host_port(**e),
                                       SANDBOX_USER, key_path);
      !s.ok())
    return stays(r.name, "the rename to " + in_quotes(r.new_name) + " could not be finished: " + s.error());
  recovery_line(r.name, "the rename to " + in_quotes(r.new_name) +
                            " cut short was finished: the state entry and the Host block follow the container " +
                            short_id(element_id(**e)));
  return true;
}

}  // namespace

// Gives the names a record holds locks and blocks for: its name, plus new_name for a rename.
std::vector<std::string> OperationRecord::names() const {
  std::vector<std::string> v{name};
  if (!new_name.empty()) v.push_back(new_name);
  return v;
}

// ordered_json keeps the key order written here; new_name is written only for a rename, token and
// key_path only when set, while container_id and volumes are always written, even when empty.
std::string to_text(const OperationRecord& r) {
  nlohmann::ordered_json j;
  j["operation"] = kind_text(r.kind);
  j["name"] = r.name;
  if (r.kind == OperationRecord::Kind::Rename) j["new_name"] = r.new_name;
  if (!r.token.empty()) j["token"] = r.token;
  j["container_id"] = r.container_id;
  j["volumes"] = r.volumes;
  if (!r.key_path.empty()) j["key_path"] = r.key_path;
  return j.dump(2) + "\n";
}

base::Result<OperationRecord> parse_operation_record(std::string_view text) {
  if (text.size() > MAX_OPERATION_RECORD_BYTES) return base::err("the record is too large");
  // Parses without exceptions; a discarded value means the text was not valid JSON.
  const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return base::err("the record is not a JSON object");
  // A missing key that is not required reads as empty text, while a present key must hold a
  // string.
  auto text_of = [&](const char* key, bool required) -> base::Result<std::string> {
    auto it = j.find(key);
    if (it == j.end()) {
      if (required) return base::err(std::string("the record has no ") + key);
      return std::string();
    }
    if (!it->is_string()) return base::err(std::string("the record's ") + key + " is not text");
    return it->get<std::string>();
  };
  OperationRecord r;
  auto kind = text_of("operation", true);
  if (!kind.ok()) return kind.take_error();
  if (*kind == "install") r.kind = OperationRecord::Kind::Install;
  else if (*kind == "remove") r.kind = OperationRecord::Kind::Remove;
  else if (*kind == "rename") r.kind = OperationRecord::Kind::Rename;
  else return base::err("the record's operation " + in_quotes(*kind) + " is unknown");
  const bool install = r.kind == OperationRecord::Kind::Install;
  const bool rename = r.kind == OperationRecord::Kind::Rename;
  // The required flags follow the kind: name always, new_name for a rename, and token and key_path
  // for an install.
  for (auto [key, field, required] :
       {std::tuple{"name", &r.name, true}, std::tuple{"new_name", &r.new_name, rename},
        std::tuple{"token", &r.token, install}, std::tuple{"container_id", &r.container_id, false},
        std::tuple{"key_path", &r.key_path, install}}) {
    auto v = text_of(key, required);
    if (!v.ok()) return v.take_error();
    *field = std::move(*v);
  }
  if (!is_valid_sandbox_name(r.name)) return base::err("the record's name is no sandbox name");
  // A new_name is allowed exactly when the record is a rename, and it must then meet the
  // sandbox-name rule.
  if (rename != !r.new_name.empty() || (rename && !is_valid_sandbox_name(r.new_name)))
    return base::err("the record's new name is no sandbox name");
  // The token must be 32 lowercase hex characters, the form new_operation_token writes.
  if (install && (r.token.size() != 32 || !is_hex(r.token))) return base::err("the record's token is unreadable");
  // A container id, when present, must be 12 to 64 lowercase hex characters, from a short id up to
  // a full one.
  if (!r.container_id.empty() && (r.container_id.size() < 12 || r.container_id.size() > 64 || !is_hex(r.container_id)))
    return base::err("the record's container id is unreadable");
  if (rename && r.container_id.empty()) return base::err("the record names no container");
  if (install && (r.key_path.empty() || r.key_path.find_first_of("\r\n") != std::string::npos))
    return base::err("the record's key path is unreadable");
  if (auto v = j.find("volumes"); v != j.end()) {
    // At most two volumes are allowed, one per named volume a sandbox has; each must carry the
    // application's prefix and hold no slash or white space before recovery may remove it.
    if (!v->is_array() || v->size() > 2) return base::err("the record's volumes are unreadable");
    for (const auto& e : *v) {
      if (!e.is_string()) return base::err("the record's volumes are unreadable");
      std::string volume = e.get<std::string>();
      // Only the names this application gives its volumes.
      if (!volume.starts_with("tarnow-belfry-") || volume.find_first_of("/ \t\r\n") != std::string::npos)
        return base::err("the record's volume " + in_quotes(volume) + " is none of a sandbox");
      r.volumes.push_back(std::move(volume));
    }
  }
  return r;
}

base::Result<std::string> operation_folder() { return private_data_folder("operations"); }

base::Result<OperationJournal> OperationJournal::begin(OperationRecord record) {
  auto folder = operation_folder();
  if (!folder.ok()) return folder.take_error();
  // The caller holds the locks of these names: a record that names them is
  // one an ended run left, and it is finished or undone first.
  const std::set<std::string> earlier = names_under_operation();
  for (const auto& n : record.names()) {
    if (!earlier.count(n)) continue;
    std::string message = EARLIER_OPERATION_MESSAGE;
    message.replace(message.find("{}"), 2, n);
    return base::err(message);
  }
  std::string path = record_path(*folder, record);
  // The record is on disk before the journal is returned, so whatever the caller does next is
  // covered.
  if (auto s = write_record(path, record); !s.ok()) return s.take_error();
  return OperationJournal(std::move(record), std::move(path));
}

OperationJournal::OperationJournal(OperationJournal&& other) noexcept
    : record_(std::move(other.record_)), path_(std::move(other.path_)) {
  // Clearing the source's path keeps its destructor from unlinking the file this journal now owns.
  other.path_.clear();
}

OperationJournal::~OperationJournal() {
  if (path_.empty()) return;
  // The folder is synced only after a successful unlink so that the deletion persists; the result
  // is ignored because a destructor cannot report it.
  if (::unlink(path_.c_str()) == 0) (void)base::sync_folder(fs::path(path_).parent_path());
}

base::Status OperationJournal::set_container_id(const std::string& id) {
  // The id is kept in memory even when the rewrite fails.
  record_.container_id = id;
  return write_record(path_, record_);
}

std::string new_operation_token() {
  std::random_device device;
  static constexpr char HEX[] = "0123456789abcdef";
  std::string token;
  // Each of the 32 characters takes the low 4 bits of one random_device draw, giving 128 bits in
  // the form parse_operation_record checks.
  for (int i = 0; i < 32; ++i) token.push_back(HEX[device() & 15u]);
  return token;
}

// An unreadable record gives no names, so it blocks no new operation.
std::set<std::string> names_under_operation() {
  std::set<std::string> names;
  auto folder = operation_folder();
  if (!folder.ok()) return names;
  for (const auto& read : read_records(*folder)) {
    if (!read.record.ok()) continue;
    for (auto& n : read.record->names()) names.insert(std::move(n));
  }
  return names;
}

base::Status recover_operations(const base::AppHandle& app) {
  auto folder = operation_folder();
  if (!folder.ok()) return folder.take_error();
  for (const auto& read : read_records(*folder)) {
    const std::string file = fs::path(read.path).filename().string();
    if (!read.record.ok()) {
      recovery_line(file, "the record cannot be read and is left in place: " + read.record.error(), true);
      continue;
    }
    const OperationRecord& r = *read.record;
    // The operation still runs (here or in another process) while it holds
    // the locks of its names.
    std::vector<std::string> names = r.names();
    // Sorting by lock_key fixes the order in which a rename's two locks are taken.
    std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return lock_key(a) < lock_key(b); });
    RebuildLocks locks;
    bool free = true;
    for (const auto& n : names) {
      // try_acquire does not wait: an empty result means another holder has the name, and the
      // record is skipped silently this pass, while an error is reported once.
      auto lock = RebuildLock::try_acquire(n);
      if (!lock.ok()) {
        recovery_line(r.name, lock.error(), true);
        free = false;
        break;
      }
      if (!*lock) {
        free = false;
        break;
      }
      locks.push_back(std::move(*lock));
    }
    if (!free) continue;
    // A pass that listed the containers before this writes no block for them.
    std::vector<std::unique_ptr<NameChange>> changes;
    // One NameChange per name, held until this record's recovery ends.
    for (const auto& n : names) changes.push_back(std::make_unique<NameChange>(n));
    bool done = false;
    switch (r.kind) {
      case OperationRecord::Kind::Install: done = recover_install(app, r); break;
      case OperationRecord::Kind::Remove: done = recover_remove(app, r); break;
      case OperationRecord::Kind::Rename: done = recover_rename(app, r); break;
    }
    // Only a recovery that returned true deletes the record; otherwise it is read again at the
    // next look.
    if (done && ::unlink(read.path.c_str()) == 0) (void)base::sync_folder(*folder);
  }
  return {};
}

void mend_interrupted_operations(const base::AppHandle& app) {
  // Recovery runs only when the state file loads and the engine's daemon is running, since the
  // recovery steps read both.
  if (!state::load_from(state::state_path(app)).ok()) return;
  if (!probe::daemon_running()) return;
  if (auto r = recover_operations(app); !r.ok()) recovery_line("*", r.error(), true);
}

}  // namespace docker::container
