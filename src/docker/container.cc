#include "docker/container.h"

#include <condition_variable>
#include <mutex>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "docker/probe.h"
#include "docker/selection.h"
#include "platform/process.h"

namespace docker::container {
namespace {

thread_local std::optional<ContainerRuntime> pinned_runtime;

// inflight_recreates::SET: names of the containers taking part in a rebuild.
// `inflight_mu` guards `inflight_set`; it is held only for one insertion,
// removal or membership test, never across an engine command.
std::mutex inflight_mu;
std::set<std::string>& inflight_set() {
  static std::set<std::string> set;
  return set;
}
// Also under `inflight_mu`: the number of restart holds, and the signal of a
// change to the set or to the holds.
int rebuild_holds = 0;
std::condition_variable& inflight_changed() {
  static std::condition_variable cv;
  return cv;
}

platform::Command engine(std::vector<std::string> args) {
  platform::Command cmd = cli::runtime_cmd(query_runtime());
  cmd.timeout = cli::time_limit_for(args);
  cmd.args = std::move(args);
  return cmd;
}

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
  if (s.find("(Paused)") != std::string_view::npos || s == "Paused") return "paused";
  if (starts_with(s, "Up ")) return "running";
  if (s == "Up") return "running";
  if (s == "Created") return "created";
  if (s == "Exited" || starts_with(s, "Exited (") || starts_with(s, "Exited ")) return "exited";
  if (s == "Restarting" || starts_with(s, "Restarting (")) return "restarting";
  return std::string(s);
}

base::Result<CapturedOutput> captured(const base::Result<platform::Output>& r) {
  if (!r.ok()) return r.take_error();
  CapturedOutput c;
  c.exit_code = r->exited ? r->exit_code : -1;
  c.out = r->out;
  c.err = r->err;
  return c;
}

}  // namespace

std::string map_status(const std::string& engine_state) {
  std::string_view w = text::trim(engine_state);
  if (w == "running") return "Running";
  if (w == "restarting") return "Starting";
  if (w == "created" || w == "exited") return "Stopped";
  if (w == "paused") return "Suspended";
  return "Unknown";
}

std::string map_status_for(ContainerRuntime rt, const std::string& engine_state) {
  if (rt != ContainerRuntime::Podman) return map_status(engine_state);
  return map_status(podman_state_word(text::trim(engine_state)));
}

ContainerRuntime query_runtime() {
  if (pinned_runtime) return *pinned_runtime;
  return selection::active_runtime();
}

ScopedQueryRuntime::ScopedQueryRuntime(ContainerRuntime rt) : previous_(pinned_runtime) { pinned_runtime = rt; }
ScopedQueryRuntime::~ScopedQueryRuntime() { pinned_runtime = previous_; }

base::Status docker_run(const std::vector<std::string>& args) {
  const platform::Command cmd = engine(args);
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  if (r->success()) return {};
  if (r->timed_out) return base::err("docker " + joined(args) + " failed: " + cli::timed_out_text(cmd));
  return base::err("docker " + joined(args) + " failed: " + text::decode_trimmed(r->err));
}

std::vector<std::string> ps_args() {
  return {"ps", "-a", "--filter", std::string("label=") + SANDBOX_LABEL, "--format", "{{.Names}}|{{.State}}|{{.Ports}}"};
}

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
    if (is_inflight(name)) continue;
    VmInfo info;
    info.status = map_status_for(rt, std::string(line.substr(a + 1, b - a - 1)));
    info.ssh_port = parse_ssh_port(text::trimmed(line.substr(b + 1)));
    if (info.status == "Running") info.ips = {SANDBOX_IP};
    out.insert_or_assign(std::move(name), std::move(info));
  }
  return out;
}

base::Result<std::map<std::string, VmInfo>> get_all_info() {
  ContainerRuntime rt = query_runtime();
  if (!probe::daemon_running_for(rt)) return std::map<std::string, VmInfo>{};
  auto r = platform::runner().run(engine(ps_args()));
  if (!r.ok()) return r.take_error();
  if (!r->success()) return std::map<std::string, VmInfo>{};
  return parse_ps_lines(text::decode_lossy(r->out), rt);
}

std::optional<std::string> vm_state(const std::string& name) {
  auto r = platform::runner().run(engine({"inspect", "--format", "{{.State.Status}}", name}));
  if (!r.ok() || !r->success()) return std::nullopt;
  return map_status_for(query_runtime(), text::decode_trimmed(r->out));
}

base::Result<bool> container_exists(const std::string& name) {
  platform::Command cmd = engine({"inspect", "--type=container", name});
  cmd.stdout_mode = platform::Stream::Null;
  cmd.stderr_mode = platform::Stream::Null;
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  return r->success();
}

std::optional<uint16_t> host_port_for(const std::string& name) {
  auto r = platform::runner().run(engine({"port", name, "22/tcp"}));
  if (!r.ok() || !r->success()) return std::nullopt;
  std::string out = text::decode_lossy(r->out);
  for (std::string_view line : text::lines(out)) {
    size_t colon = line.rfind(':');
    if (colon == std::string_view::npos) continue;
    if (auto port = parse_port(text::trim(line.substr(colon + 1)))) return port;
  }
  return std::nullopt;
}

base::Result<std::optional<nlohmann::json>> inspect_element(const std::string& name) {
  const std::vector<std::string> args = {"inspect", name};
  auto r = platform::runner().run(engine(args));
  if (!r.ok()) return r.take_error();
  nlohmann::json doc = base::parse_json_or_discarded(r->out);
  // Both engines print "[]" for a missing container (and exit non-zero).
  if (doc.is_array() && doc.empty()) return std::optional<nlohmann::json>{};
  if (!r->success()) return base::err("docker " + joined(args) + " failed: " + text::decode_trimmed(r->err));
  if (!doc.is_array() || !doc[0].is_object())
    return base::err("docker " + joined(args) + " failed: the engine's answer is not a container description");
  return std::optional<nlohmann::json>(std::move(doc[0]));
}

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

base::Result<std::vector<state::SharedFolder>> inspect_bind_mounts(const std::string& name) {
  auto element = inspect_element(name);
  if (!element.ok()) return element.take_error();
  if (!*element) return std::vector<state::SharedFolder>{};
  return bind_mounts_of(**element);
}

void remove_image(const std::string& image) {
  platform::Command cmd = engine({"rmi", image});
  cmd.stdout_mode = platform::Stream::Null;
  cmd.stderr_mode = platform::Stream::Null;
  (void)platform::runner().run(cmd);
}

base::Result<CapturedOutput> exec_capture_output(const std::string& name, const std::string& script) {
  return captured(platform::runner().run(engine({"exec", "--user", SANDBOX_USER, name, "bash", "-lc", script})));
}

base::Result<CapturedOutput> exec_with_stdin(const std::string& name, const std::string& script,
                                             const std::string& input) {
  platform::Command cmd = engine({"exec", "-i", "--user", SANDBOX_USER, name, "bash", "-lc", script});
  // The runner writes the whole input and then closes the pipe, so the script
  // sees the end of its input (at once for an empty input).
  cmd.stdin_data = input;
  return captured(platform::runner().run(cmd));
}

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

std::optional<uint16_t> configured_host_port(const nlohmann::json& element) {
  if (!element.is_object()) return std::nullopt;
  auto hc = element.find("HostConfig");
  if (hc == element.end() || !hc->is_object()) return std::nullopt;
  auto pb = hc->find("PortBindings");
  if (pb == hc->end() || !pb->is_object()) return std::nullopt;
  auto list = pb->find("22/tcp");
  if (list == pb->end() || !list->is_array()) return std::nullopt;
  for (const auto& b : *list) {
    if (!b.is_object()) continue;
    auto hp = b.find("HostPort");
    if (hp == b.end() || !hp->is_string()) continue;
    if (auto port = parse_port(hp->get<std::string>())) return port;
  }
  return std::nullopt;
}

InflightGuard mark_inflight(const std::vector<std::string>& names) {
  {
    // A restart is about to replace the process: a rebuild must not begin.
    std::unique_lock<std::mutex> lock(inflight_mu);
    inflight_changed().wait(lock, [] { return rebuild_holds == 0; });
    for (const auto& n : names) inflight_set().insert(n);
  }
  return InflightGuard(names);
}

InflightGuard::~InflightGuard() {
  if (names_.empty()) return;
  {
    std::lock_guard<std::mutex> lock(inflight_mu);
    for (const auto& n : names_) inflight_set().erase(n);
  }
  inflight_changed().notify_all();
}

bool rebuild_running() {
  std::lock_guard<std::mutex> lock(inflight_mu);
  return !inflight_set().empty();
}

RebuildHold::RebuildHold() {
  std::lock_guard<std::mutex> lock(inflight_mu);
  ++rebuild_holds;
}

RebuildHold::~RebuildHold() {
  {
    std::lock_guard<std::mutex> lock(inflight_mu);
    --rebuild_holds;
  }
  inflight_changed().notify_all();
}

bool RebuildHold::wait_for_rebuilds(std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(inflight_mu);
  return inflight_changed().wait_for(lock, limit, [] { return inflight_set().empty(); });
}

bool is_inflight(const std::string& name) {
  std::lock_guard<std::mutex> lock(inflight_mu);
  return inflight_set().count(name) > 0;
}

std::vector<std::string> label_query_args(const std::string& name) {
  const std::string label = SANDBOX_LABEL;
  const std::string key = label.substr(0, label.find('='));
  return {"container", "inspect", "--format", "{{index .Config.Labels \"" + key + "\"}}", name};
}

base::Status check_is_sandbox(const std::string& name) {
  if (auto s = check_not_option(name); !s.ok()) return s;
  const std::vector<std::string> args = label_query_args(name);
  auto r = platform::runner().run(engine(args));
  if (!r.ok()) return r.take_error();
  if (!r->success()) {
    const std::string why = text::decode_trimmed(r->err);
    if (text::ascii_lower(why).find("no such") != std::string::npos) return {};
    if (r->timed_out) return base::err("docker inspect failed: no answer");
    return base::err("docker inspect failed: " + why);
  }
  const std::string label = SANDBOX_LABEL;
  if (text::decode_trimmed(r->out) == label.substr(label.find('=') + 1)) return {};
  std::string message = NOT_A_SANDBOX_MESSAGE;
  message.replace(message.find("{}"), 2, name);
  return base::err(message);
}

base::Status check_not_option(const std::string& name) {
  if (!name.empty() && name[0] == '-') return base::err("Tên máy ảo không hợp lệ: " + name);
  return {};
}

}  // namespace docker::container
