#include "docker/install.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <vector>

#include "base/dispatcher.h"
#include "base/files.h"
#include "base/text.h"
#include "docker/cli.h"
#include "docker/container.h"
#include "docker/key_pair.h"
#include "docker/operation_record.h"
#include "docker/ports.h"
#include "docker/probe.h"
#include "docker/sandbox_op.h"
#include "docker/create.h"
#include "state/ssh_config.h"
#include "state/state.h"

namespace docker::container {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t FNV_PRIME = 1099511628211ull;

std::string os_error_text(int e) { return base::os_error(e); }


// A private build context: created unique, removed with its content on every path.
class TempDir {
 public:
  static base::Result<fs::path> make(TempDir& owner) {
    std::error_code ec;
    fs::path base_dir = fs::temp_directory_path(ec);
    if (ec) return base::err(base::os_error(ec.value()));
    std::string pattern = (base_dir / "tarnow-belfry-build-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return base::err(os_error_text(errno));
    owner.path_ = pattern;
    return owner.path_;
  }
  ~TempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }

 private:
  fs::path path_;
};

std::string serde_type_error(const nlohmann::json& v, const char* expected) {
  return "invalid type: " + base::describe_json_value(v) + ", expected " + expected;
}

}  // namespace

namespace {

bool exists_no_error(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

// Reads from a connected socket until the server's identification line shows
// up, the peer closes, or the deadline passes.
bool saw_ssh_greeting(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string seen;
  char buf[512];
  for (;;) {
    // The identification line may be preceded by other lines; look at each.
    size_t start = 0;
    for (size_t nl; (nl = seen.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string_view line(seen.data() + start, nl - start);
      if (line.starts_with("SSH-2.0-") || line.starts_with("SSH-1.99-")) return true;
    }
    if (seen.size() - start >= 8) {
      std::string_view rest(seen.data() + start, seen.size() - start);
      if (rest.starts_with("SSH-2.0-") || rest.starts_with("SSH-1.99-")) return true;
    }
    if (seen.size() > 16384) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (n <= 0) return false;
    seen.append(buf, static_cast<size_t>(n));
  }
}

// One attempt: connect within the limit, then wait for the greeting in what is left of it.
bool ssh_answers(const sockaddr_in& addr, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  bool ok = false;
  int r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  if (r == 0 || errno == EINPROGRESS) {
    bool connected = r == 0;
    while (!connected) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd, POLLOUT, 0};
      int pr = ::poll(&p, 1, static_cast<int>(left.count()));
      if (pr < 0 && errno == EINTR) continue;
      if (pr <= 0) break;
      int so_error = 0;
      socklen_t len = sizeof so_error;
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &so_error, &len) != 0 || so_error != 0) break;
      connected = true;
    }
    if (connected) ok = saw_ssh_greeting(fd, deadline);
  }
  ::close(fd);
  return ok;
}

}  // namespace

base::Result<InstallOpts> read_install_opts(const nlohmann::json& value) {
  if (value.is_object()) {
    // Present keys are read (and type-checked) first; missing ones are named after.
    for (const char* key : {"vm_name", "key_name"}) {
      auto it = value.find(key);
      if (it != value.end() && !it->is_string()) return base::err(serde_type_error(*it, "a string"));
    }
    for (const char* key : {"vm_name", "key_name"})
      if (!value.contains(key)) return base::err(std::string("missing field `") + key + "`");
    return InstallOpts{value.at("vm_name").get<std::string>(), value.at("key_name").get<std::string>()};
  }
  if (value.is_array()) {
    InstallOpts o;
    std::string* fields[] = {&o.vm_name, &o.key_name};
    for (size_t i = 0; i < 2; ++i) {
      if (i >= value.size())
        return base::err("invalid length " + std::to_string(i) + ", expected struct InstallOpts with 2 elements");
      if (!value[i].is_string()) return base::err(serde_type_error(value[i], "a string"));
      *fields[i] = value[i].get<std::string>();
    }
    if (value.size() > 2)
      return base::err("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    return o;
  }
  return base::err(serde_type_error(value, "struct InstallOpts"));
}

uint64_t fnv1a64(std::string_view bytes, uint64_t hash) {
  for (unsigned char c : bytes) {
    hash ^= c;
    hash *= FNV_PRIME;
  }
  return hash;
}

std::string hex16(uint64_t hash) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(hash));
  return buf;
}

base::Result<std::string> template_hash(const fs::path& dockerfile, const fs::path& entrypoint) {
  static constexpr std::string_view kSeparator("\xff", 1);
  auto d = base::read_file_bytes(dockerfile);
  if (!d.ok()) return d.take_error();
  uint64_t h = fnv1a64(kSeparator, fnv1a64(*d));
  auto e = base::read_file_bytes(entrypoint);
  if (!e.ok()) return e.take_error();
  h = fnv1a64(kSeparator, fnv1a64(*e, h));
  return hex16(h);
}

std::optional<std::string> image_template_hash() {
  const platform::Command cmd = cli::engine_cmd(
      {"image", "inspect", "--format", std::string("{{ index .Config.Labels \"") + TEMPLATE_LABEL_KEY + "\" }}",
       SANDBOX_IMAGE});
  auto r = platform::runner().run(cmd);
  if (!r.ok() || !r->success()) return std::nullopt;
  std::string v = text::decode_trimmed(r->out);
  if (v.empty() || v == "<no value>") return std::nullopt;
  return v;
}

base::Status ensure_image(const base::AppHandle& app) {
  fs::path dir = app.resource_dir ? app.resource_dir() : fs::path();
  if (dir.empty()) return base::err("resource_dir: no resource directory");
  fs::path d = dir / TEMPLATE_DOCKERFILE;
  fs::path e = dir / TEMPLATE_ENTRYPOINT;
  std::error_code ec_d, ec_e;
  (void)fs::status(d, ec_d);
  if (!ec_d) (void)fs::status(e, ec_e);
  if (ec_d || ec_e)
    return base::err("Không tìm thấy Dockerfile / entrypoint.sh trong gói cài đặt.\nDockerfile: " + d.string() +
                     "\nentrypoint.sh: " + e.string());

  auto hash = template_hash(d, e);
  if (!hash.ok()) return hash.take_error();
  auto current = image_template_hash();
  if (current && *current == *hash) return {};

  TempDir owner;
  auto ctx = TempDir::make(owner);
  if (!ctx.ok()) return ctx.take_error();
  std::error_code ec;
  fs::copy_file(d, *ctx / TEMPLATE_DOCKERFILE, ec);
  if (ec) return base::err(base::os_error(ec.value()));
  fs::copy_file(e, *ctx / TEMPLATE_ENTRYPOINT, ec);
  if (ec) return base::err(base::os_error(ec.value()));

  const platform::Command cmd = cli::engine_cmd(
      {"build", "-t", SANDBOX_IMAGE, "--label", std::string(TEMPLATE_LABEL_KEY) + "=" + *hash, ctx->string()});
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  if (r->timed_out) return base::err("docker build thất bại: " + cli::timed_out_text(cmd));
  if (!r->success()) return base::err("docker build thất bại: " + text::decode_trimmed(r->err));
  return {};
}

base::Status inject_pubkey(const std::string& name, const std::string& key_text) {
  auto checked = check_not_option(name);
  if (!checked.ok()) return checked;
  platform::Command cmd = cli::engine_cmd({"exec", "-i", name, "bash", "-c", std::string(INJECT_KEY_SCRIPT)});
  cmd.stdin_data = key_text;
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  if (!r->success())
    return base::err("không thể cập nhật /home/ubuntu/.ssh/authorized_keys: " + text::decode_trimmed(r->err));
  return {};
}

base::Status wait_for_ssh(uint16_t port, const SshWaitOpts& opts) {
  std::string text_addr = std::string(SANDBOX_IP) + ":" + std::to_string(port);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, SANDBOX_IP, &addr.sin_addr) != 1)
    return base::err("invalid addr: invalid socket address syntax");
  for (int attempt = 0; attempt < opts.attempts; ++attempt) {
    if (ssh_answers(addr, opts.connect_limit)) return {};
    std::this_thread::sleep_for(opts.pause);
  }
  return base::err("sshd không phản hồi trên cổng " + std::to_string(port) + " sau khi chờ");
}

namespace {

// The container other than `name` that mounts one of the volumes a new
// sandbox `name` would get, if any. A renamed sandbox keeps the volumes named
// after its first name; a new sandbox of that name would share its home, and
// removing the new one would take the renamed one's data with it.
base::Result<std::optional<std::string>> other_holder_of_volumes(const std::string& name) {
  const SandboxVolumes volumes = default_volumes(name);
  for (const std::string& volume : {volumes.home, volumes.host_keys}) {
    const platform::Command cmd = cli::engine_cmd({"ps", "-a", "--filter", "volume=" + volume, "--format", "{{.Names}}"});
    auto r = platform::runner().run(cmd);
    if (!r.ok()) return r.take_error();
    if (!r->success()) continue;  // an engine that cannot filter: nothing known
    const std::string listing = text::decode_lossy(r->out);
    for (std::string_view line : text::lines(listing)) {
      std::string holder = text::trimmed(line);
      if (!holder.empty() && holder != name) return std::optional<std::string>(holder);
    }
  }
  return std::optional<std::string>{};
}

// The owner label's value of the volume (empty for one made without it), or
// nothing when the engine has no such volume; any other answer is the
// engine's error.
base::Result<std::optional<std::string>> volume_owner(const std::string& volume) {
  const platform::Command cmd = cli::engine_cmd(
      {"volume", "inspect", "--format", std::string("{{index .Labels \"") + OWNER_LABEL_KEY + "\"}}", volume});
  auto r = platform::runner().run(cmd);
  if (!r.ok()) return r.take_error();
  if (r->success()) return std::optional<std::string>(text::decode_trimmed(r->out));
  const std::string why = r->timed_out ? cli::timed_out_text(cmd) : text::decode_trimmed(r->err);
  if (!r->timed_out && engine_error_kind(why) == base::ErrorKind::NotFound) return std::optional<std::string>{};
  return base::err("docker volume inspect " + volume + " failed: " + why);
}

base::Error other_users_volume(const std::string& volume, const std::string& name) {
  std::string message = OTHER_USERS_VOLUME_MESSAGE;
  message.replace(message.find("{}"), 2, volume);
  message.replace(message.find("{}"), 2, name);
  return base::err(message);
}

std::string short_id(const std::string& id) { return id.substr(0, 12); }

std::string joined(const std::vector<std::string>& parts, const char* separator) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : separator) + p;
  return out;
}

// What one installation has made so far, by the engine's id and by the
// volumes that were not there before it: a step that fails after the
// create removes exactly these and says so, after the step's own error.
class MadeByInstall {
 public:
  explicit MadeByInstall(std::string name) : name_(std::move(name)), volumes_(default_volumes(name_)) {}

  // Before the create: the sandbox's volumes that the engine has are this
  // user's or made before the owner label (another user's is refused before
  // anything is made); those it lacks are noted, for the operation's record.
  base::Status note_volumes() {
    for (const std::string& v : {volumes_.home, volumes_.host_keys}) {
      auto owner = volume_owner(v);
      if (!owner.ok()) return owner.take_error();
      if (!*owner) missing_.push_back(v);
      else if (owner_of(**owner) == Owner::Other) return other_users_volume(v, name_);
    }
    return {};
  }
  const std::vector<std::string>& missing_volumes() const { return missing_; }
  // The noted volumes made now with this user's labels, as the container
  // is: no other user's install ever mounts them.
  base::Status make_volumes() {
    for (const std::string& v : missing_) {
      // Docker answers a create of a volume that exists meanwhile as done and
      // keeps that volume's labels; Podman refuses it. Either way the labels
      // the engine shows now tell whose it is.
      auto made = docker_run({"volume", "create", "--label", SANDBOX_LABEL, "--label", owner_label(), v});
      auto owner = volume_owner(v);
      if (!owner.ok()) return owner.take_error();
      if (!*owner) return made.ok() ? base::err("docker volume create " + v + " failed: the volume is gone") : made;
      const Owner whose = owner_of(**owner);
      if (whose == Owner::Other) return other_users_volume(v, name_);
      if (made.ok() && whose == Owner::Mine) new_volumes_.push_back(v);
    }
    return {};
  }
  const SandboxVolumes& volumes() const { return volumes_; }
  void created(std::string id) { id_ = std::move(id); }
  // `made_file`: the block's write made ~/.ssh/config, which goes with the
  // block when nothing else has been written into it.
  void wrote_host_block(bool made_file) {
    host_block_ = true;
    config_made_ = made_file;
  }

  // The failure of `step`, with what was removed and what could not be.
  base::Error undo(const std::string& step, const std::string& failure) {
    std::vector<std::string> removed, left;
    bool volumes_free = true;
    if (!id_.empty()) {
      // -v also takes the anonymous volumes the image may declare; named ones stay.
      auto gone = docker_change({"rm", "-fv", id_}, [&] { return shown_gone(id_); });
      if (gone.ok()) {
        removed.push_back("container " + short_id(id_));
      } else {
        // The volumes stay mounted by it.
        std::string part = "container " + short_id(id_);
        if (!new_volumes_.empty()) part += " và volume " + joined(new_volumes_, ", ");
        left.push_back(part + ": " + gone.error());
        volumes_free = false;
      }
    }
    if (volumes_free) {
      for (const std::string& v : new_volumes_) {
        auto gone = docker_run({"volume", "rm", v});
        if (gone.ok()) {
          removed.push_back("volume " + v);
        } else if (id_.empty() && gone.error_kind() == base::ErrorKind::NotFound) {
          // A create that failed before making it.
        } else {
          left.push_back("volume " + v + ": " + gone.error());
        }
      }
    }
    if (host_block_) {
      if (auto gone = ssh_config::remove_host_alias(name_, config_made_); gone.ok())
        removed.push_back("Host " + name_ + " trong ~/.ssh/config");
      else
        left.push_back("Host " + name_ + " trong ~/.ssh/config: " + gone.error());
    }
    if (removed.empty() && left.empty()) return base::err(failure);
    std::string message = failure + "\nTạo sandbox \"" + name_ + "\" dừng ở bước " + step + ".";
    if (!removed.empty()) message += " Đã gỡ " + joined(removed, ", ") + " mà lần tạo này đã tạo.";
    for (const auto& part : left) message += " Không gỡ được " + part + ".";
    return base::err(message);
  }

 private:
  std::string name_;
  SandboxVolumes volumes_;
  std::vector<std::string> missing_;      // noted before the record, made after it
  std::vector<std::string> new_volumes_;
  std::string id_;
  bool host_block_ = false;
  bool config_made_ = false;
};

}  // namespace

base::Status install(const base::AppHandle& app, const InstallOpts& opts) {
  const std::string& name = opts.vm_name;
  // The rules of the names first: a refused name reaches no engine.
  if (!is_valid_sandbox_name(name)) return base::err(INVALID_NAME_MESSAGE);
  if (auto s = check_not_backup_name(name); !s.ok()) return s;
  // The key name becomes a file of the home folder and a path in the Host
  // block: the same rule keeps it inside the folder and free of anything that
  // could end or quote an SSH directive.
  if (!is_valid_sandbox_name(opts.key_name)) return base::err(INVALID_KEY_NAME_MESSAGE);
  if (auto s = probe::ensure_daemon_running(); !s.ok()) return s;
  if (auto s = ensure_image(app); !s.ok()) return s;

  // Held until the record is written or what was made is gone again: a
  // rebuild (whose sandbox is then under its backup name), a rename into the
  // name, a removal or a second install of it cannot meet this one halfway,
  // and no reconcile pass writes a block for the half-made sandbox.
  auto op = SandboxOp::enter({name}, SandboxOp::Names::Changed);
  if (!op.ok()) return op.take_error();
  auto exists = container_exists(name);
  if (!exists.ok()) return exists.take_error();
  if (*exists) return base::err("Đã có sandbox tên \"" + name + "\". Vui lòng chọn tên khác.");
  auto holder = other_holder_of_volumes(name);
  if (!holder.ok()) return holder.take_error();
  if (*holder)
    return base::err("Dữ liệu của sandbox \"" + **holder + "\" vẫn mang tên \"" + name +
                     "\". Vui lòng chọn tên khác.");
  // What would fail only after the container exists is checked before it
  // does: the Host block would take the user's own section of that alias,
  // the configuration must take the block, the state file the record.
  if (auto s = ssh_config::check_alias_free(app, name); !s.ok()) return s;
  if (auto s = ssh_config::check_can_write(); !s.ok()) return s;
  if (auto s = state::load(app); !s.ok()) return s.take_error();

  auto home = base::home_dir();
  if (!home) return base::err("no home dir");
  fs::path key = *home / opts.key_name;
  std::string key_text_path = key.string();
  std::string pub = key_text_path + ".pub";

  if (auto s = ensure_key_pair(key_text_path, opts.key_name); !s.ok()) return s;
  if (!exists_no_error(pub)) return base::err("public key not found at " + pub);
  auto pub_bytes = read_public_key(pub);
  if (!pub_bytes.ok()) return pub_bytes.take_error();
  const std::string key_text = text::decode_lossy(*pub_bytes);

  auto port = pick_port_for(name);
  if (!port.ok()) return port.take_error();
  MadeByInstall made(name);
  if (auto s = made.note_volumes(); !s.ok()) return s;
  // Written before the first engine change, removed after the state entry: a
  // crash in between leaves it for the next start, which completes the
  // installation or removes what it made (the container known by the token's
  // label, the volumes it lacked and made, by their labels).
  OperationRecord planned;
  planned.kind = OperationRecord::Kind::Install;
  planned.name = name;
  planned.token = new_operation_token();
  planned.volumes = made.missing_volumes();
  planned.key_path = key_text_path;
  if (auto s = op->begin_record(planned); !s.ok()) return s;
  if (auto s = made.make_volumes(); !s.ok()) return made.undo("tạo volume", s.error());
  auto id = create_with_mounts(name, SANDBOX_IMAGE, {}, *port, made.volumes(), std::nullopt, planned.token);
  if (!id.ok()) return made.undo("tạo container", id.error());
  made.created(*id);
  if (auto s = op->record_container_id(*id); !s.ok()) return made.undo("ghi bản ghi thao tác", s.error());

  // From here on by the id the create gave: another process may take the
  // name meanwhile (a rename of ours away, a create of theirs into it).
  if (auto s = docker_change({"start", *id}, [&] { return shown_running(*id); }, {"start", name}); !s.ok())
    return made.undo("khởi động container", s.error());
  if (auto s = inject_pubkey(*id, key_text); !s.ok()) return made.undo("đưa khóa SSH vào sandbox", s.error());
  auto published = host_port_for(*id);
  if (!published)
    return made.undo("đọc cổng SSH của container", "Container is missing its host SSH port mapping");
  if (auto s = wait_for_ssh(*published); !s.ok()) return made.undo("chờ máy chủ SSH trong sandbox", s.error());

  bool config_made = false;
  if (auto s = ssh_config::upsert_host(name, SANDBOX_IP, *published, SANDBOX_USER, key_text_path, &config_made); !s.ok())
    return made.undo("ghi Host vào ~/.ssh/config", s.error());
  made.wrote_host_block(config_made);
  state::VmEntry entry;
  entry.vm_name = name;
  entry.key_path = key_text_path;
  entry.host_alias = name;
  entry.last_ip = SANDBOX_IP;
  if (auto s = state::add_vm(app, entry); !s.ok()) return made.undo("lưu sandbox vào state.json", s.error());
  return {};
}

base::Result<std::string> install_vm(const base::AppHandle& app, const InstallOpts& opts) {
  if (auto s = install(app, opts); !s.ok()) return s.take_error();
  return std::string(SANDBOX_IP);
}

}  // namespace docker::container
