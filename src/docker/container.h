// The lowest layer of the sandbox module: the runner for engine commands whose
// failure must stop the caller, the queries of the labelled containers, the
// exec calls into a sandbox, and the in-flight set that hides containers being
// rebuilt. Every call runs the engine program afresh; blocking, any thread.
#pragma once

#include <chrono>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "docker/cli.h"
#include "docker/sandbox_op.h"
#include "docker/selection.h"
#include "state/state.h"

namespace docker::container {

inline constexpr const char* SANDBOX_LABEL = "us.halvorix.tarnow=1";
// The label with the uid of the desktop user who made the sandbox: on an
// engine that several users share, one user's application neither lists nor
// changes another's sandboxes. Sandboxes made before the label have none (or
// an empty value) and are everybody's, as they always were.
inline constexpr const char* OWNER_LABEL_KEY = "us.halvorix.tarnow.owner";
inline constexpr const char* SANDBOX_USER = "ubuntu";
inline constexpr const char* SANDBOX_IP = "127.0.0.1";

struct VmInfo {
  std::string status;  // "Running", "Starting", "Stopped", "Suspended", "Unknown"
  std::vector<std::string> ips;
  std::optional<uint16_t> ssh_port;
  bool operator==(const VmInfo&) const = default;
};

struct CapturedOutput {
  int exit_code = -1;  // -1 when ended by a signal
  std::string out;     // raw bytes
  std::string err;     // raw bytes
};

// The engine state word mapped to a status word (case-sensitive).
std::string map_status(const std::string& engine_state);
// The same for a given engine: Podman 4.3 prints human text in the state
// column ("Up 3 seconds ago", "Exited (0) 1 second ago"), read as its word.
std::string map_status_for(ContainerRuntime rt, const std::string& engine_state);

// The engine the queries of the calling thread drive (selection.h).
using selection::query_runtime;
using selection::ScopedQueryRuntime;

// What an engine's error text says went wrong (base::ErrorKind): a port
// conflict (is_port_conflict), a container, object, image or volume that does
// not exist, or anything else. The one place the engine's wording is read.
base::ErrorKind engine_error_kind(std::string_view engine_text);

// Runs the engine with `args`; a non-zero exit is "docker {} failed: {}",
// `shown` (a name in place of an id) in the message when it is given, of the
// kind engine_error_kind reads from the engine's error text.
base::Status docker_run(const std::vector<std::string>& args, const std::vector<std::string>& shown = {});
// docker_run answering the standard output, decoded and trimmed.
base::Result<std::string> docker_run_output(const std::vector<std::string>& args);
// docker_run for a command that changes containers or volumes. The engine
// finishes such a command after its program was killed at its time limit, so
// after a time-out `done` is asked what the engine shows now: true makes the
// step a success, false leaves the time-out error.
// The message names `shown` (a name in place of an id) when it is given.
base::Status docker_change(const std::vector<std::string>& args, const std::function<bool()>& done,
                           const std::vector<std::string>& shown = {});
// docker_change answering the standard output (empty after a time-out that `done` accepted).
base::Result<std::string> docker_change_output(const std::vector<std::string>& args,
                                               const std::function<bool()>& done);
// What the engine shows now of the container `id`, for the checks after a
// time-out. An engine that cannot answer shows nothing certain: false.
bool shown_under(const std::string& id, const std::string& name);  // it is named `name`
bool shown_gone(const std::string& id);                            // no container has that id
bool shown_running(const std::string& id);

// This process's uid as the owner label holds it.
std::string own_uid();
// "us.halvorix.tarnow.owner=<value>"; of this process's uid without a value.
std::string owner_label();
std::string owner_label(const std::string& value);

// Whose a sandbox is, by its owner label's value as the engine gives it.
enum class Owner {
  Mine,      // this process's uid
  Unmarked,  // no value or an empty one: made before the label
  Other,     // any other value: another user's
};
Owner owner_of(std::string_view label_value);
// The owner label's value of one inspect element; empty when it has none.
std::string element_owner_value(const nlohmann::json& element);
// What the listings show: this user's sandboxes and those made before the label.
inline bool listed(Owner owner) { return owner != Owner::Other; }

// The lines of the listing's output: the name, the state, the ports and the
// owner label's value (a line without that field is a sandbox made before
// the label); in-flight names and other users' sandboxes left out.
std::map<std::string, VmInfo> parse_ps_lines(const std::string& decoded);
std::map<std::string, VmInfo> parse_ps_lines(const std::string& decoded, ContainerRuntime rt);
// The listing's arguments after the program, for the engine the queries use
// or for `rt` (the engines spell the owner label's column differently).
std::vector<std::string> ps_args();
std::vector<std::string> ps_args(ContainerRuntime rt);
// The format text that prints the owner label's value of each listed container.
std::string owner_column(ContainerRuntime rt);
base::Result<std::map<std::string, VmInfo>> get_all_info();
std::optional<std::string> vm_state(const std::string& name);
base::Result<bool> container_exists(const std::string& name);
std::optional<uint16_t> host_port_for(const std::string& name);
// The engine's `inspect` of one container: its element; nothing when the
// engine reports no such container (an empty array); an error when the
// command fails otherwise or prints anything but that JSON array.
base::Result<std::optional<nlohmann::json>> inspect_element(const std::string& name);
// The same by `container inspect`, which looks at containers only: no image
// or volume of that name answers for one.
base::Result<std::optional<nlohmann::json>> inspect_container_element(const std::string& name);
// The shared folders (bind mounts) of one inspect element.
std::vector<state::SharedFolder> bind_mounts_of(const nlohmann::json& element);
// Members of one inspect element; empty texts when missing or not text.
std::string element_id(const nlohmann::json& element);                        // Id
std::string element_name(const nlohmann::json& element);                      // Name, without Docker's "/"
std::string element_state(const nlohmann::json& element, const char* member);  // State.<member>
std::string element_image(const nlohmann::json& element);                     // Config.Image, as created
std::string element_created(const nlohmann::json& element);                   // Created
// Config.Labels carries SANDBOX_LABEL.
bool element_labelled(const nlohmann::json& element);
bool element_running(const nlohmann::json& element);
// A time of the engine's (RFC 3339, "2024-05-01T10:00:00.123456789Z" or with
// an offset) as whole seconds since the epoch; nothing for the engines'
// "never" (year 1) or anything unreadable.
std::optional<int64_t> parse_engine_time(std::string_view text);
// The container's shared folders; none when it does not exist; an error
// when the engine's answer cannot be had or read.
base::Result<std::vector<state::SharedFolder>> inspect_bind_mounts(const std::string& name);
void remove_image(const std::string& image);
base::Result<CapturedOutput> exec_capture_output(const std::string& name, const std::string& script);
base::Result<CapturedOutput> exec_with_stdin(const std::string& name, const std::string& script,
                                             const std::string& input);

std::optional<uint16_t> parse_port(std::string_view text);  // optional "+", digits, 0..65535
std::optional<uint16_t> parse_ssh_port(const std::string& ports_column);
std::optional<uint16_t> configured_host_port(const nlohmann::json& inspect_element);
// The host port that `section`.`member` of an inspect element binds to
// 22/tcp ("HostConfig"/"PortBindings" as created, "NetworkSettings"/"Ports"
// while published): the first binding, or the one on SANDBOX_IP first.
std::optional<uint16_t> bound_ssh_port(const nlohmann::json& inspect_element, const char* section, const char* member,
                                       bool sandbox_ip_first);

// Commands that change or remove a container, or work inside one, act only
// on this user's sandboxes: a container that exists without SANDBOX_LABEL is
// refused with NOT_A_SANDBOX_MESSAGE, one whose owner label names another uid
// with OTHER_USER_MESSAGE, and either is left alone. A missing container
// passes (each command reports that its own way); an engine that cannot
// answer is the engine's error.
inline constexpr const char* NOT_A_SANDBOX_MESSAGE =
    "Container \"{}\" không phải sandbox của ứng dụng này nên không được thay đổi.";
inline constexpr const char* OTHER_USER_MESSAGE =
    "Sandbox \"{}\" thuộc về một người dùng khác trên máy này nên không được thay đổi.";
// The refusals for a container already inspected.
base::Status check_mine(const nlohmann::json& element, const std::string& name);
// The same from a container's labels: whether it carries SANDBOX_LABEL, and
// the owner label's value.
base::Status check_mine(bool labelled, std::string_view owner_value, const std::string& name);

// A name from the page that the engine would read as an option ("-..."):
// refused with a clear message before any engine command runs.
// The message is "Tên máy ảo không hợp lệ: {}".
base::Status check_not_option(const std::string& name);

}  // namespace docker::container
