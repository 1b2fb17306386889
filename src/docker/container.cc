/*
 * Runs engine commands built by cli::engine_cmd through the process runner and turns their text
 * and JSON answers into sandbox facts. Listing builds a `ps` with a Go-template format, splits
 * each line into name, state, ports and owner label, normalizes the state (Podman's human text
 * first) and picks the host port mapped to 22. Inspect answers pass through element_answered,
 * which turns "[]" into no element, and the element_* readers pull fields out with empty defaults
 * for any missing or mistyped member. run_checked is the shared error path for commands, tagging
 * errors with a kind read from the engine's standard error. Ownership is the effective uid written
 * as a label, checked by check_mine.
 */
#include "docker/container.h"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/selection.h"
#include "platform/process.h"

namespace docker::container {
namespace {

// Space-joins arguments for the "docker …" prefix of error messages.
std::string joined(const std::vector<std::string>& args) {
  std::string s;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i) s += ' ';
    s += args[i];
  }
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// Podman 4.3's human state text, read as the engine's state word. Anything
// that is not one of these forms is left for the common table.
std::string podman_state_word(std::string_view s) {
  // The paused test comes first because paused text may also start with "Up ", e.g. "Up 5 minutes
  // (Paused)" → "paused", while "Up 5 minutes" → "running" and "Exited (0) 2 seconds ago" →
  // "exited".
  if (s.find("(Paused)") != std::string_view::npos || s == "Paused") return "paused";
  if (starts_with(s, "Up ")) return "running";
  if (s == "Up") return "running";
  if (s == "Created") return "created";
  if (s == "Exited" || starts_with(s, "Exited (") || starts_with(s, "Exited ")) return "exited";
  if (s == "Restarting" || starts_with(s, "Restarting (")) return "restarting";
  // Unmatched text is returned as is, so words already in engine form such as "running" still map,
  // and anything else ends as "Unknown".
  return std::string(s);
}

// Exit code -1 when the runner reports the process did not exit on its own, so a killed run never
// reads as exit 0; a start failure stays an error.
base::Result<CapturedOutput> captured(const base::Result<platform::Output>& r) {
  if (!r.ok()) return r.take_error();
  CapturedOutput c;
  c.exit_code = r->exited ? r->exit_code : -1;
  c.out = r->out;
  c.err = r->err;
  return c;
}

}  // namespace

// Maps the trimmed engine state word to the sandbox status names; "created" and "exited" both read
// as Stopped, and any other word, an empty one included, as Unknown.
std::string map_status(const std::string& engine_state) {
  std::string_view w = text::trim(engine_state);
  if (w == "running") return "Running";
  if (w == "restarting") return "Starting";
  if (w == "created" || w == "exited") return "Stopped";
  if (w == "paused") return "Suspended";
  return "Unknown";
}

// Docker's state is used as given; Podman's goes through podman_state_word first, which passes
// engine words through unchanged.
std::string map_status_for(ContainerRuntime rt, const std::string& engine_state) {
  if (rt != ContainerRuntime::Podman) return map_status(engine_state);
  return map_status(podman_state_word(text::trim(engine_state)));
}

namespace {

// Runs the engine with `args`: its standard output on success; the engine's
// error otherwise, or, after a time-out that `done` says the engine finished
// all the same, success with no output.
base::Result<std::string> run_checked(const std::vector<std::string>& args, const std::function<bool()>& done,
                                      const std::vector<std::string>& shown = {}) {
  // The same cmd is later handed to timed_out_text, so the message names the limit engine_cmd
  // chose for these args.
  const platform::Command cmd = cli::engine_cmd(args);
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  if (r->success()) return text::decode_trimmed(r->out);
  // `shown`, when not empty, is what the message lists instead of `args`; the command always runs
  // with `args`.
  const std::string what = "docker " + joined(shown.empty() ? args : shown) + " failed: ";
  if (r->timed_out) {
    // `done` is consulted only after a time-out: if it reports the change took effect, the call
    // succeeds with empty output. A null `done`, as the *_run forms pass, makes every time-out an
    // error.
    if (done && done()) return std::string();
    return base::err(what + cli::timed_out_text(cmd));
  }
  const std::string why = text::decode_trimmed(r->err);
  // The kind is read from the engine's standard error, so callers can tell a port conflict or a
  // missing object from other failures.
  return base::err(what + why, engine_error_kind(why));
}

// Null for a non-object or a missing key, so lookups chain through absent sections without checks.
const nlohmann::json* member(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// An empty string stands alike for a null object, a missing key or a non-string value.
std::string text_member(const nlohmann::json* object, const char* key) {
  if (!object) return {};
  const nlohmann::json* v = member(*object, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  // Counts years from March so the leap day ends the year: January and February belong to the
  // previous year. For the epoch itself y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and
  // 4·146097 + 135080 − 719468 = 0.
  y -= m <= 2;
  // Subtracting 399 before dividing rounds toward minus infinity for negative years, since integer
  // division truncates.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: (153·month index + 2)/5 gives the days before each month, e.g.
  // March index 0 → 0, April index 1 → 155/5 = 31.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  // Day of the 400-year era: 365 per year plus a leap day every fourth year except centuries.
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // Each era holds 146097 days; subtracting 719468 makes the epoch day 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// Port conflicts are checked first, then a case-insensitive search for the not-found phrases, e.g.
// "Error: No such container: x" → NotFound.
base::ErrorKind engine_error_kind(std::string_view engine_text) {
  if (is_port_conflict(engine_text)) return base::ErrorKind::PortConflict;
  const std::string lower = text::ascii_lower(engine_text);
  for (const char* what : {"no such container", "no such object", "no such image", "no such volume"})
    if (lower.find(what) != std::string::npos) return base::ErrorKind::NotFound;
  return base::ErrorKind::Other;
}

// The *_run forms fail on any time-out; the *_change forms below take a `done` check that can turn
// a time-out into success.
base::Status docker_run(const std::vector<std::string>& args, const std::vector<std::string>& shown) {
  auto r = run_checked(args, nullptr, shown);
  if (!r.ok()) return r.take_error();
  return {};
}

base::Result<std::string> docker_run_output(const std::vector<std::string>& args) { return run_checked(args, nullptr); }

base::Status docker_change(const std::vector<std::string>& args, const std::function<bool()>& done,
                           const std::vector<std::string>& shown) {
  auto r = run_checked(args, done, shown);
  if (!r.ok()) return r.take_error();
  return {};
}

base::Result<std::string> docker_change_output(const std::vector<std::string>& args,
                                               const std::function<bool()>& done) {
  return run_checked(args, done);
}

// The effective user id in decimal, the value written in and compared with the owner label.
std::string own_uid() { return std::to_string(::geteuid()); }

std::string owner_label() { return owner_label(own_uid()); }

std::string owner_label(const std::string& value) { return std::string(OWNER_LABEL_KEY) + "=" + value; }

// Surrounding whitespace is ignored: an empty value is Unmarked, the own uid Mine, any other value
// Other.
Owner owner_of(std::string_view label_value) {
  const std::string_view value = text::trim(label_value);
  if (value.empty()) return Owner::Unmarked;
  return value == own_uid() ? Owner::Mine : Owner::Other;
}

// Yields the Go template of the last listing column, the key kept in double quotes inside it.
std::string owner_column(ContainerRuntime rt) {
  // Docker's listing has a method for one label; Podman's has the labels as a map.
  const std::string key = std::string("\"") + OWNER_LABEL_KEY + "\"";
  return rt == ContainerRuntime::Podman ? "{{index .Labels " + key + "}}" : "{{.Label " + key + "}}";
}

std::vector<std::string> ps_args() { return ps_args(query_runtime()); }

// `-a` lists stopped containers too; the filter keeps those carrying SANDBOX_LABEL. The '|'-joined
// columns follow the order parse_ps_lines reads: name, state, ports, owner.
std::vector<std::string> ps_args(ContainerRuntime rt) {
  return {"ps", "-a", "--filter", std::string("label=") + SANDBOX_LABEL,
          "--format", "{{.Names}}|{{.State}}|{{.Ports}}|" + owner_column(rt)};
}

// The one-argument form reads states as Docker's.
std::map<std::string, VmInfo> parse_ps_lines(const std::string& decoded) {
  return parse_ps_lines(decoded, ContainerRuntime::Docker);
}

std::map<std::string, VmInfo> parse_ps_lines(const std::string& decoded, ContainerRuntime rt) {
  std::map<std::string, VmInfo> out;
  for (std::string_view line : text::lines(decoded)) {
    size_t a = line.find('|');
    if (a == std::string_view::npos) continue;
    size_t b = line.find('|', a + 1);
    if (b == std::string_view::npos) continue;
    std::string name = text::trimmed(line.substr(0, a));
    // The ports hold no "|"; the owner label's value, last, may.
    const std::string_view rest = line.substr(b + 1);
    const size_t c = rest.find('|');
    // With no third '|' the owner is empty, i.e. Unmarked; lines whose owner `listed` rejects, and
    // names is_inflight reports, are left out.
    if (!listed(owner_of(c == std::string_view::npos ? std::string_view() : rest.substr(c + 1)))) continue;
    if (is_inflight(name)) continue;
    VmInfo info;
    info.status = map_status_for(rt, std::string(line.substr(a + 1, b - a - 1)));
    // When c is npos the whole rest is the ports column.
    info.ssh_port = parse_ssh_port(text::trimmed(rest.substr(0, c)));
    // Only a running sandbox gets the fixed SANDBOX_IP.
    if (info.status == "Running") info.ips = {SANDBOX_IP};
    // A repeated name keeps the last line's info.
    out.insert_or_assign(std::move(name), std::move(info));
  }
  return out;
}

// A daemon that is not running, or a `ps` that exits non-zero, yields an empty map; only a failure
// to start the command is an error.
base::Result<std::map<std::string, VmInfo>> get_all_info() {
  ContainerRuntime rt = query_runtime();
  if (!probe::daemon_running_for(rt)) return std::map<std::string, VmInfo>{};
  auto r = platform::runner().run(cli::engine_cmd(ps_args()));
  if (!r.ok()) return r.take_error();
  if (!r->success()) return std::map<std::string, VmInfo>{};
  return parse_ps_lines(text::decode_lossy(r->out), rt);
}

// A start failure or non-zero exit, e.g. no such container, gives nothing; otherwise the mapped
// status.
std::optional<std::string> vm_state(const std::string& name) {
  auto r = platform::runner().run(cli::engine_cmd({"inspect", "--format", "{{.State.Status}}", name}));
  if (!r.ok() || !r->success()) return std::nullopt;
  return map_status_for(query_runtime(), text::decode_trimmed(r->out));
}

// Only the exit status matters, so output is discarded; --type=container keeps an image or volume
// of that name from counting.
base::Result<bool> container_exists(const std::string& name) {
  platform::Command cmd = cli::engine_cmd({"inspect", "--type=container", name});
  cmd.stdout_mode = platform::Stream::Null;
  cmd.stderr_mode = platform::Stream::Null;
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  return r->success();
}

std::optional<uint16_t> host_port_for(const std::string& name) {
  auto r = platform::runner().run(cli::engine_cmd({"port", name, "22/tcp"}));
  if (!r.ok() || !r->success()) return std::nullopt;
  std::string out = text::decode_lossy(r->out);
  for (std::string_view line : text::lines(out)) {
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = parse_port(text::trim(line.substr(colon + 1)))) return port;
  }
  return std::nullopt;
}

namespace {

base::Result<std::optional<nlohmann::json>> element_answered(const std::vector<std::string>& args) {
  auto r = platform::runner().run(cli::engine_cmd(args));
  if (!r.ok()) return r.take_error();
  // Unparsable output becomes a discarded value, which fails the array test below and, after a
  // zero exit, reports a non-container answer.
  nlohmann::json doc = base::parse_json_or_discarded(r->out);
  // Both engines print "[]" for a missing container (and exit non-zero).
  if (doc.is_array() && doc.empty()) return std::optional<nlohmann::json>{};
  if (!r->success()) return base::err("docker " + joined(args) + " failed: " + text::decode_trimmed(r->err));
  // Only the first element is used; the "[]" test above ensures one exists.
  if (!doc.is_array() || !doc[0].is_object())
    return base::err("docker " + joined(args) + " failed: the engine's answer is not a container description");
  return std::optional<nlohmann::json>(std::move(doc[0]));
}

}  // namespace

base::Result<std::optional<nlohmann::json>> inspect_element(const std::string& name) {
  return element_answered({"inspect", name});
}

base::Result<std::optional<nlohmann::json>> inspect_container_element(const std::string& name) {
  return element_answered({"container", "inspect", name});
}

// Keeps only "bind" mounts with a non-empty source and destination, leaving out mounts onto
// /home/ubuntu and /etc/ssh/host_keys; malformed entries are skipped, not reported.
std::vector<state::SharedFolder> bind_mounts_of(const nlohmann::json& element) {
  std::vector<state::SharedFolder> folders;
  if (!element.is_object()) return folders;
  auto mounts = element.find("Mounts");
  if (mounts == element.end() || !mounts->is_array()) return folders;
  for (const auto& m : *mounts) {
    if (!m.is_object()) continue;
    auto type = m.find("Type"), src = m.find("Source"), dst = m.find("Destination");
    if (type == m.end() || !type->is_string() || type->get<std::string>() != "bind") continue;
    if (src == m.end() || !src->is_string() || src->get<std::string>().empty()) continue;
    if (dst == m.end() || !dst->is_string() || dst->get<std::string>().empty()) continue;
    std::string d = dst->get<std::string>();
    if (d == "/home/ubuntu" || d == "/etc/ssh/host_keys") continue;
    folders.push_back(state::SharedFolder{src->get<std::string>(), std::move(d)});
  }
  return folders;
}

// Each inspects afresh; a failed inspect gives false, and for shown_under and shown_running so
// does a missing element.
bool shown_under(const std::string& id, const std::string& name) {
  auto e = inspect_element(id);
  return e.ok() && *e && element_name(**e) == name;
}

bool shown_gone(const std::string& id) {
  auto e = inspect_element(id);
  return e.ok() && !*e;
}

bool shown_running(const std::string& id) {
  auto e = inspect_element(id);
  return e.ok() && *e && element_running(**e);
}

std::string element_id(const nlohmann::json& element) { return text_member(&element, "Id"); }

// A leading '/' is dropped, e.g. "/box" → "box".
std::string element_name(const nlohmann::json& element) {
  std::string name = text_member(&element, "Name");
  if (!name.empty() && name[0] == '/') name.erase(0, 1);
  return name;
}

std::string element_state(const nlohmann::json& element, const char* key) {
  return text_member(member(element, "State"), key);
}

std::string element_image(const nlohmann::json& element) { return text_member(member(element, "Config"), "Image"); }

std::string element_created(const nlohmann::json& element) { return text_member(&element, "Created"); }

// SANDBOX_LABEL has the form key=value; the element counts only when Config.Labels holds that key
// with exactly that value.
bool element_labelled(const nlohmann::json& element) {
  const std::string label = SANDBOX_LABEL;
  const size_t eq = label.find('=');
  const nlohmann::json* config = member(element, "Config");
  const nlohmann::json* labels = config ? member(*config, "Labels") : nullptr;
  return text_member(labels, label.substr(0, eq).c_str()) == label.substr(eq + 1);
}

std::string element_owner_value(const nlohmann::json& element) {
  const nlohmann::json* config = member(element, "Config");
  return text_member(config ? member(*config, "Labels") : nullptr, OWNER_LABEL_KEY);
}

bool element_running(const nlohmann::json& element) { return element_state(element, "Status") == "running"; }

std::optional<int64_t> parse_engine_time(std::string_view t) {
  // YYYY-MM-DDTHH:MM:SS, an optional fraction, then Z or an offset +HH:MM / -HH:MM.
  auto digits = [&](size_t at, size_t n) -> std::optional<unsigned> {
    if (at + n > t.size()) return std::nullopt;
    unsigned v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(t[i] - '0');
    }
    return v;
  };
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  // The digit checks come first in the ||, and a valid s means at least 19 characters, so the
  // separator reads stay in range; 'T' or a space may separate date and time.
  if (!y || !mo || !d || !h || !mi || !s || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  // Each field is range-checked on its own; 60 is accepted for the seconds.
  if (*y <= 1 || *mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  size_t at = 19;
  // Fraction digits, any count but at least one, are skipped: the result is in whole seconds.
  if (at < t.size() && t[at] == '.') {
    ++at;
    const size_t first = at;
    while (at < t.size() && t[at] >= '0' && t[at] <= '9') ++at;
    if (at == first) return std::nullopt;
  }
  int64_t offset = 0;
  if (at < t.size() && (t[at] == 'Z' || t[at] == 'z')) {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    // om succeeds only when at + 6 ≤ size, so t[at + 3] is read in range.
    auto oh = digits(at + 1, 2), om = digits(at + 4, 2);
    if (!oh || !om || t[at + 3] != ':') return std::nullopt;
    // The offset is subtracted below to reach UTC: "+01:00" gives 3600 taken away, "-01:00" 3600
    // added.
    offset = (t[at] == '+' ? 1 : -1) * static_cast<int64_t>(*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Any text after the zone makes the whole time invalid.
  if (at != t.size()) return std::nullopt;
  // E.g. midnight one day after the epoch with "+01:00": 86400 − 3600 = 82800.
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

// A missing container yields no mounts rather than an error.
base::Result<std::vector<state::SharedFolder>> inspect_bind_mounts(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return std::vector<state::SharedFolder>{};
  return bind_mounts_of(**element);
}

// Output and result are both discarded, so a failed removal goes unreported.
void remove_image(const std::string& image) {
  platform::Command cmd = cli::engine_cmd({"rmi", image});
  cmd.stdout_mode = platform::Stream::Null;
  cmd.stderr_mode = platform::Stream::Null;
  (void)platform::runner().run(cmd);
}

// Runs as SANDBOX_USER through a login bash, so the user's profile is read; a non-zero exit comes
// back in CapturedOutput with both streams, not as an error.
base::Result<CapturedOutput> exec_capture_output(const std::string& name, const std::string& script) {
  return captured(
      platform::runner().run(cli::engine_cmd({"exec", "--user", SANDBOX_USER, name, "bash", "-lc", script})));
}

base::Result<CapturedOutput> exec_with_stdin(const std::string& name, const std::string& script,
                                             const std::string& input) {
  // -i keeps the container's standard input attached so the input reaches the script.
  platform::Command cmd = cli::engine_cmd({"exec", "-i", "--user", SANDBOX_USER, name, "bash", "-lc", script});
  // The runner writes the whole input and then closes the pipe, so the script
  // sees the end of its input (at once for an empty input).
  cmd.stdin_data = input;
  return captured(platform::runner().run(cmd));
}

// Accepts an optional '+' and decimal digits only, stopping as soon as the value passes 65535, so
// long inputs cannot overflow: "+2222" → 2222, "65536" → nothing, "" or "+" → nothing.
std::optional<uint16_t> parse_port(std::string_view t) {
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<uint16_t> parse_ssh_port(const std::string& ports_column) {
  std::string_view rest = ports_column;
  while (true) {
    size_t comma = rest.find(',');
    std::string_view part = text::trim(rest.substr(0, comma));
    size_t arrow = part.find("->");
    if (arrow != std::string_view::npos && starts_with(part.substr(arrow + 2), "22/")) {
      std::string_view host = part.substr(0, arrow);
      size_t colon = host.rfind(':');
      if (colon != std::string_view::npos) {
        if (auto port = parse_port(host.substr(colon + 1))) return port;
      }
    }
    if (comma == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(comma + 1);
  }
}

// Reads section.member["22/tcp"], an array of {HostIp, HostPort} objects with the port as a
// string. With sandbox_ip_first the first binding on SANDBOX_IP wins, else the first valid port
// seen; without it the first valid port returns at once. A malformed level anywhere gives nothing.
std::optional<uint16_t> bound_ssh_port(const nlohmann::json& element, const char* section, const char* member,
                                       bool sandbox_ip_first) {
  if (!element.is_object()) return std::nullopt;
  auto sec = element.find(section);
  if (sec == element.end() || !sec->is_object()) return std::nullopt;
  auto bindings = sec->find(member);
  if (bindings == sec->end() || !bindings->is_object()) return std::nullopt;
  auto list = bindings->find("22/tcp");
  if (list == bindings->end() || !list->is_array()) return std::nullopt;
  std::optional<uint16_t> first;
  for (const auto& b : *list) {
    if (!b.is_object()) continue;
    auto hp = b.find("HostPort");
    if (hp == b.end() || !hp->is_string()) continue;
    auto port = parse_port(hp->get<std::string>());
    if (!port) continue;
    auto ip = b.find("HostIp");
    if (!sandbox_ip_first || (ip != b.end() && ip->is_string() && ip->get<std::string>() == SANDBOX_IP)) return port;
    if (!first) first = port;
  }
  return first;
}

std::optional<uint16_t> configured_host_port(const nlohmann::json& element) {
  return bound_ssh_port(element, "HostConfig", "PortBindings", false);
}


namespace {

// The format must contain "{}"; only its first occurrence is replaced by the name.
base::Error refusal(const char* format, const std::string& name) {
  std::string message = format;
  message.replace(message.find("{}"), 2, name);
  return base::err(message);
}

}  // namespace

// Reads the label and owner value from the element's Config.Labels.
base::Status check_mine(const nlohmann::json& element, const std::string& name) {
  return check_mine(element_labelled(element), element_owner_value(element), name);
}

// An unlabelled element is refused before ownership is looked at; an unmarked owner passes, and
// only a different uid is refused.
base::Status check_mine(bool labelled, std::string_view owner_value, const std::string& name) {
  if (!labelled) return refusal(NOT_A_SANDBOX_MESSAGE, name);
  if (owner_of(owner_value) == Owner::Other) return refusal(OTHER_USER_MESSAGE, name);
  return {};
}

// The name is passed as a positional argument to engine commands, where a leading '-' would be
// read as an option.
base::Status check_not_option(const std::string& name) {
  if (!name.empty() && name[0] == '-') return base::err("Tên máy ảo không hợp lệ: " + name);
  return {};
}

}  // namespace docker::container
