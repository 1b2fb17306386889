#include "app/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "app/minisign.h"
#include "base/json.h"
#include "base/files.h"
#include "docker/container.h"
#include "platform/archive.h"
#include "platform/http.h"

namespace updater {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = is_digits(a[i]), bn = is_digits(b[i]);
    int c;
    if (an && bn) {
      c = a[i].size() != b[i].size() ? (a[i].size() < b[i].size() ? -1 : 1) : a[i].compare(b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

std::string user_agent(const Settings& s) { return "tarnow-belfry-updater/" + s.current_version; }

platform::http::Request request(const Settings& s, const std::string& url, const char* accept, uint64_t limit) {
  platform::http::Request r;
  r.url = url;
  r.headers = {std::string("Accept: ") + accept};
  r.user_agent = user_agent(s);
  r.ca_file = s.ca_file;
  r.connect_timeout = s.connect_timeout;
  r.low_speed_time = s.low_speed_time;
  r.max_body = limit;
  return r;
}

// A release manifest as read from one address.
struct Manifest {
  Version version;
  std::optional<nlohmann::json> platforms;
  std::string url, signature;
};

std::optional<std::string> text_field(const nlohmann::json& j, const char* key) {
  if (!j.contains(key) || !j[key].is_string()) return std::nullopt;
  return j[key].get<std::string>();
}

// The package's address and signature, from the manifest or one platform entry.
base::Status read_target(const nlohmann::json& j, std::string& url, std::string& signature) {
  auto u = text_field(j, "url");
  if (!u) return base::err("the `url` field was not set on the updater response");
  auto sig = text_field(j, "signature");
  if (!sig) return base::err("the `signature` field was not set on the updater response");
  url = *u;
  signature = *sig;
  return {};
}

base::Result<Manifest> parse_manifest(const std::string& body) {
  auto parsed_body = base::parse_json(body);
  if (!parsed_body.ok()) return base::err("the updater response is not valid JSON: " + parsed_body.error());
  nlohmann::json j = std::move(parsed_body).value();
  if (!j.is_object()) return base::err("the updater response is not a JSON object");
  Manifest m;
  auto version = text_field(j, "version");
  if (!version) return base::err("the `version` field was not set on the updater response");
  std::string_view v = *version;
  while (!v.empty() && v[0] == 'v') v.remove_prefix(1);
  auto parsed = parse_version(v);
  if (!parsed) return base::err("the `version` field of the updater response is not a semantic version: " + *version);
  m.version = *parsed;
  if (j.contains("platforms") && !j["platforms"].is_null()) {
    if (!j["platforms"].is_object()) return base::err("the `platforms` field of the updater response is not an object");
    m.platforms = j["platforms"];
    return m;
  }
  if (auto s = read_target(j, m.url, m.signature); !s.ok()) return s.take_error();
  return m;
}

base::Status default_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  if (::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) != 0)
    return base::err(base::os_error(errno));
  return {};
}

void remove_quietly(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) std::fprintf(stderr, "[updater] could not remove %s: %s\n", dir.c_str(), ec.message().c_str());
}

std::atomic<bool> install_running{false};

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + joined(pre, '.');
  if (!build.empty()) s += "+" + joined(build, '.');
  return s;
}

std::optional<Version> parse_version(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  auto ma = number(nums[0]), mi = number(nums[1]), pa = number(nums[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  if (has_pre) {
    v.pre = split(pre, '.');
    for (const auto& id : v.pre)
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  if (has_build) {
    v.build = split(build, '.');
    for (const auto& id : v.build)
      if (!is_identifier(id)) return std::nullopt;
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  if (int c = compare_identifiers(a.pre, b.pre)) return c;
  if (a.build.empty() != b.build.empty()) return a.build.empty() ? -1 : 1;
  return compare_identifiers(a.build, b.build);
}

base::Result<Settings> settings_from_config(const nlohmann::json& config, std::string current_version) {
  Settings s;
  s.current_version = std::move(current_version);
  if (config.is_object() && config.contains("endpoints") && config["endpoints"].is_array())
    for (const auto& e : config["endpoints"])
      if (e.is_string() && !e.get<std::string>().empty()) s.endpoints.push_back(e.get<std::string>());
  if (s.endpoints.empty()) return base::err("Updater does not have any endpoints set.");
  if (config.contains("pubkey") && config["pubkey"].is_string()) s.pubkey = config["pubkey"].get<std::string>();
  return s;
}

std::string platform_key(const Settings& s) { return s.target + "-" + s.arch; }

std::string expand_endpoint(const std::string& endpoint, const Settings& s) {
  std::string url = endpoint;
  const std::pair<const char*, std::string> values[] = {
      {"current_version", s.current_version}, {"target", s.target}, {"arch", s.arch}, {"bundle_type", s.bundle_type}};
  for (const auto& [name, value] : values) {
    const std::string n = name;
    replace_all(url, "{{" + n + "}}", value);
    replace_all(url, "%7B%7B" + n + "%7D%7D", value);
    replace_all(url, "%7b%7b" + n + "%7d%7d", value);
  }
  return url;
}

base::Result<std::optional<Update>> check(const Settings& s) {
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : s.endpoints) {
    const std::string url = expand_endpoint(endpoint, s);
    auto response = platform::http::get(request(s, url, "application/json", s.max_manifest_bytes));
    if (!response) {
      last_error = response.error();
      continue;
    }
    if (response->status == 204) return std::optional<Update>{};
    if (response->status < 200 || response->status > 299) {
      std::fprintf(stderr, "[updater] %s answered status %ld\n", url.c_str(), response->status);
      continue;
    }
    auto parsed = parse_manifest(response->body);
    if (!parsed) {
      last_error = parsed.error();
      continue;
    }
    manifest = std::move(*parsed);
    break;
  }
  if (!manifest) return base::err(last_error.value_or("Could not fetch a valid release JSON from the remote"));

  Update u;
  if (manifest->platforms) {
    const std::string key = platform_key(s);
    const auto& platforms = *manifest->platforms;
    if (!platforms.contains(key) || !platforms[key].is_object())
      return base::err("None of the fallback platforms `[\"" + key +
                       "\"]` were found in the response `platforms` object");
    if (auto st = read_target(platforms[key], u.url, u.signature); !st.ok()) return st.take_error();
  } else {
    u.url = manifest->url;
    u.signature = manifest->signature;
  }
  auto running = parse_version(s.current_version);
  if (!running) return base::err("the running version is not a semantic version: " + s.current_version);
  if (compare(manifest->version, *running) <= 0) return std::optional<Update>{};
  u.version = manifest->version.text();
  return std::optional<Update>(std::move(u));
}

base::Result<std::string> download(const Settings& s, const Update& u, const Progress& progress,
                                   const std::function<void()>& finished) {
  auto r = request(s, u.url, "application/octet-stream", s.max_package_bytes);
  r.on_chunk = progress;
  auto response = platform::http::get(r);
  if (!response) return response.take_error();
  if (response->status < 200 || response->status > 299) {
    std::string status = std::to_string(response->status);
    if (auto phrase = platform::http::reason_phrase(response->status); !phrase.empty()) status += " " + phrase;
    return base::err("Download request failed with status: " + status);
  }
  if (finished) finished();
  return std::move(response->body);
}

base::Result<std::filesystem::path> installed_app_folder(const Settings& s) {
  std::error_code ec;
  std::filesystem::path exe = s.executable.empty() ? std::filesystem::read_symlink("/proc/self/exe", ec) : s.executable;
  if (ec) return base::err("cannot find the running program: " + ec.message());
  std::filesystem::path dir = std::filesystem::weakly_canonical(exe, ec).parent_path();
  if (ec) return base::err("cannot find the running program: " + ec.message());
  if (std::filesystem::exists(dir / "CMakeCache.txt", ec))
    return base::err("Ứng dụng đang chạy từ thư mục build (" + dir.string() +
                     "); chỉ bản đã cài đặt (cmake --install) mới tự cập nhật được.");
  if (!std::filesystem::is_regular_file(dir / kMarkerFile, ec))
    return base::err(dir.string() + " không phải thư mục ứng dụng đã cài đặt; không thể cập nhật.");
  if (::access(dir.c_str(), W_OK) != 0 || ::access(dir.parent_path().c_str(), W_OK) != 0)
    return base::err("Không có quyền ghi vào " + dir.string() + "; không thể cập nhật.");
  return dir;
}

base::Result<std::filesystem::path> install(const Settings& s, std::string_view package) {
  auto folder = installed_app_folder(s);
  if (!folder) return folder.take_error();
  const std::filesystem::path parent = folder->parent_path();
  // Beside the installed folder: the same file system, so the exchange is one rename.
  std::string pattern = (parent / ("." + folder->filename().string() + ".update-XXXXXX")).string();
  if (!::mkdtemp(pattern.data()))
    return base::err("cannot make a folder for the update beside " + folder->string() + ": " + base::os_error(errno));
  const std::filesystem::path fresh = pattern;

  if (auto r = platform::archive::unpack_tar_gz(package, fresh); !r) {
    remove_quietly(fresh);
    return r.take_error();
  }
  std::error_code ec;
  struct stat st;
  if (::stat((fresh / kProgramName).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !(st.st_mode & S_IXUSR) ||
      !std::filesystem::is_regular_file(fresh / kMarkerFile, ec)) {
    remove_quietly(fresh);
    return base::err("the update package does not hold an application folder (" + std::string(kProgramName) +
                     " and " + kMarkerFile + ")");
  }
  if (::stat(folder->c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 0777);

  const auto& exchange = s.exchange ? s.exchange : default_exchange;
  if (auto r = exchange(fresh, *folder); !r) {
    std::fprintf(stderr, "[updater] exchanging %s and %s: %s\n", fresh.c_str(), folder->c_str(), r.error().c_str());
    remove_quietly(fresh);
    return base::err("Failed to move the new app into place");
  }
  // The new folder now has the old one's name, and `fresh` holds the old one.
  ::utimensat(AT_FDCWD, folder->c_str(), nullptr, 0);
  remove_quietly(fresh);
  return *folder / kProgramName;
}

base::Result<std::filesystem::path> download_and_install(const Settings& s, const Update& u, const Progress& progress,
                                                         const std::function<void()>& finished) {
  auto package = download(s, u, progress, finished);
  if (!package) return package.take_error();
  if (auto v = minisign::verify(s.pubkey, u.signature, *package); !v) return v.take_error();
  return install(s, *package);
}

std::optional<InstallTicket> InstallTicket::take() {
  bool expected = false;
  if (!install_running.compare_exchange_strong(expected, true)) return std::nullopt;
  return InstallTicket();
}

InstallTicket::~InstallTicket() {
  if (held_) install_running = false;
}

base::Result<std::optional<std::string>> check_for_updates(const base::Result<Settings>& settings) {
  if (!settings) return settings.take_error();
  auto update = check(*settings);
  if (!update) return update.take_error();
  if (!*update) return std::optional<std::string>{};
  return std::optional<std::string>((*update)->version);
}

base::Status install_update(const base::Result<Settings>& settings, const Restart& restart,
                            std::chrono::milliseconds rebuild_wait) {
  if (!settings) return settings.take_error();
  auto ticket = InstallTicket::take();
  if (!ticket) return base::err(kInstallRunning);
  // A restart in the middle of a rebuild would leave that sandbox under its
  // backup name.
  if (docker::container::rebuild_running()) return base::err(kRebuildRunning);
  auto update = check(*settings);
  if (!update) return update.take_error();
  if (!*update) return base::err(kNoUpdate);
  // Refused folders are told before the download, not after it.
  if (auto folder = installed_app_folder(*settings); !folder) return folder.take_error();
  auto program = download_and_install(*settings, **update, [](size_t, std::optional<uint64_t>) {}, [] {});
  if (!program) return program.take_error();

  docker::container::RebuildHold hold;
  if (!hold.wait_for_rebuilds(rebuild_wait))
    return base::err("Bản cập nhật đã được cài đặt và sẽ chạy từ lần khởi động sau: một sandbox vẫn đang được dựng lại.");
  return restart(*program);
}

}  // namespace updater
