#include "app/updater.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/minisign.h"
#include "app/update_module.h"
#include "base/files.h"
#include "base/json.h"
#include "base/semver.h"
#include "docker/container.h"
#include "platform/archive.h"
#include "platform/http.h"

namespace updater {
namespace {

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) s.replace(pos, from.size(), to);
}

std::string user_agent(const Settings& s) { return "tarnow-belfry-updater/" + s.current_version; }

platform::http::Request request(const Settings& s, const std::string& url, const char* accept, uint64_t limit,
                                std::chrono::milliseconds time_limit) {
  platform::http::Request r;
  r.url = url;
  r.headers = {std::string("Accept: ") + accept};
  r.user_agent = user_agent(s);
  r.ca_file = s.ca_file;
  r.connect_timeout = s.connect_timeout;
  r.low_speed_time = s.low_speed_time;
  r.time_limit = time_limit;
  r.max_body = limit;
  return r;
}

// A release manifest as read from one address.
struct Manifest {
  semver::Version version;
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
  auto parsed = semver::parse(v);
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

int default_exchange(const std::filesystem::path& a, const std::filesystem::path& b) {
  return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

int default_move(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// What a file system answers when it has no atomic exchange (NFS, CIFS, many
// FUSE file systems; a kernel without renameat2).
bool exchange_unsupported(int code) { return code == EINVAL || code == ENOSYS || code == EOPNOTSUPP; }

base::Status flush_path(const std::filesystem::path& p, int flags) {
  const int fd = ::open(p.c_str(), flags | O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::err("cannot flush " + p.string() + " to disk: " + base::os_error(errno));
  const int rc = ::fsync(fd);
  const int code = errno;
  ::close(fd);
  if (rc != 0) return base::err("cannot flush " + p.string() + " to disk: " + base::os_error(code));
  return {};
}

// Every file and folder below `root`, and `root` itself, on the disk: the
// exchange must never put in place a copy that a power cut could still take
// back. Links are not followed (their folder's flush holds them).
base::Status flush_tree(const std::filesystem::path& root) {
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const auto type = it->symlink_status(ec).type();
    if (ec) break;
    if (type == std::filesystem::file_type::regular) {
      if (auto r = flush_path(it->path(), 0); !r) return r;
    } else if (type == std::filesystem::file_type::directory) {
      if (auto r = flush_path(it->path(), O_DIRECTORY); !r) return r;
    }
  }
  if (ec) return base::err("cannot flush " + root.string() + " to disk: " + ec.message());
  return flush_path(root, O_DIRECTORY);
}

// A staging folder: ".<folder>.update-XXXXXX" beside the installed folder (the
// same file system, so the exchange is a rename), holding
//   owner  the lock file: its fixed first line says whose folder this is, and
//          the install holds an exclusive flock on it while it runs;
//   new    the unpacked package, exchanged with the installed folder (after
//          which it holds the old one);
//   old    where the two-move fallback puts the installed folder;
//   ready  written once new/ is whole, of the version checked, and on the
//          disk, and removed when an exchange has put it in place: what the
//          launcher goes by when a crash between the fallback's two moves
//          left no installed folder (cmake/launcher.sh).
// The folder and everything in it go when the Staging ends, unless kept.
constexpr std::string_view kOwnerText = "tarnow-belfry update staging folder\n";
constexpr const char* kOwnerFile = "owner";
constexpr std::string_view kReadyText = "tarnow-belfry update: new/ is whole and on the disk\n";
constexpr const char* kReadyFile = "ready";

std::string fs_error(const std::error_code& ec) {
  return ec.category() == std::generic_category() || ec.category() == std::system_category() ? base::os_error(ec.value())
                                                                                              : ec.message();
}

// Removes a staging folder, its owner file last: a removal cut short leaves a
// folder that the next install still knows for an update's and removes.
base::Status remove_staging_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec))
    if (it->path().filename() != kOwnerFile) entries.push_back(it->path());
  if (ec) return base::err("cannot remove " + dir.string() + ": " + fs_error(ec));
  for (const auto& e : entries) {
    std::filesystem::remove_all(e, ec);
    if (ec) return base::err("cannot remove " + e.string() + ": " + fs_error(ec));
  }
  for (const auto& p : {dir / kOwnerFile, dir}) {
    if (!std::filesystem::remove(p, ec) && ec) return base::err("cannot remove " + p.string() + ": " + fs_error(ec));
  }
  return {};
}

void remove_quietly(const std::filesystem::path& dir) {
  if (auto r = remove_staging_dir(dir); !r) std::fprintf(stderr, "[updater] %s\n", r.error().c_str());
}

bool is_folder(const std::filesystem::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A folder (not a link to one) with the marker file in it.
bool holds_application(const std::filesystem::path& dir) {
  struct stat st;
  return is_folder(dir) && ::lstat((dir / kMarkerFile).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What a staging folder holds besides its owner file. Only its new/ and old/
// folders (and its ready file) with an application folder among them is what
// an install of this version leaves when its owner file went and the rest
// could not.
struct StagedContent {
  bool only_update_folders = true;  // nothing but new/ and old/ folders and the ready file (or nothing)
  bool application = false;         // an application folder in new/ or old/
};
StagedContent staged_content(const std::filesystem::path& dir) {
  StagedContent c;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    struct stat st;
    if (name == kReadyFile && ::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;
    if ((name != "new" && name != "old") || !is_folder(it->path())) c.only_update_folders = false;
    c.application = c.application || holds_application(it->path());
  }
  if (ec) c.only_update_folders = false;
  return c;
}

std::string staging_prefix(const std::filesystem::path& folder) {
  return "." + folder.filename().string() + ".update-";
}

class Staging {
 public:
  static base::Result<Staging> make(const std::filesystem::path& folder) {
    std::string pattern = (folder.parent_path() / (staging_prefix(folder) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data()))
      return base::err("cannot make a folder for the update beside " + folder.string() + ": " + base::os_error(errno));
    Staging st;
    st.dir_ = pattern;
    const auto owner = st.dir_ / kOwnerFile;
    st.lock_fd_ = ::open(owner.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (st.lock_fd_ < 0 || ::flock(st.lock_fd_, LOCK_EX | LOCK_NB) != 0 ||
        ::write(st.lock_fd_, kOwnerText.data(), kOwnerText.size()) != static_cast<ssize_t>(kOwnerText.size()) ||
        ::mkdir(st.fresh().c_str(), 0755) != 0)
      return base::err("cannot prepare the folder for the update " + st.dir_.string() + ": " + base::os_error(errno));
    return st;
  }
  Staging(Staging&& o) noexcept : dir_(std::move(o.dir_)), lock_fd_(o.lock_fd_), keep_(o.keep_) {
    o.dir_.clear();
    o.lock_fd_ = -1;
  }
  Staging& operator=(Staging&&) = delete;
  ~Staging() {
    if (!dir_.empty() && !keep_) remove_quietly(dir_);
    if (lock_fd_ >= 0) ::close(lock_fd_);  // after the removal: the folder is ours until it is gone
  }

  // Removes the folder now (the lock still held); on failure it stays for the
  // next install, and the answer says why.
  base::Status remove() {
    auto r = remove_staging_dir(dir_);
    if (!r) std::fprintf(stderr, "[updater] %s\n", r.error().c_str());
    dir_.clear();
    return r;
  }

  // new/ is whole and flushed: says so on the disk.
  base::Status mark_ready() {
    const auto ready = dir_ / kReadyFile;
    const int fd = ::open(ready.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return base::err("cannot write " + ready.string() + ": " + base::os_error(errno));
    const bool written = ::write(fd, kReadyText.data(), kReadyText.size()) == static_cast<ssize_t>(kReadyText.size()) &&
                         ::fsync(fd) == 0;
    const int code = errno;
    ::close(fd);
    if (!written) return base::err("cannot write " + ready.string() + ": " + base::os_error(code));
    return flush_path(dir_, O_DIRECTORY);
  }
  // new/ no longer holds the new version: it is in place.
  void unmark_ready() { ::unlink((dir_ / kReadyFile).c_str()); }

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path fresh() const { return dir_ / "new"; }
  std::filesystem::path old() const { return dir_ / "old"; }
  // The installed application is in here: it must not be removed.
  void keep() { keep_ = true; }

 private:
  Staging() = default;
  std::filesystem::path dir_;
  int lock_fd_ = -1;
  bool keep_ = false;
};

std::atomic<bool> install_running{false};

// Held by an install, of any process, from its checks of the installed
// folder's version through the exchange: an exclusive flock on
// ".<folder>.install-lock" beside the folder, in its parent (which an install
// must be able to write anyway). The file exists only while an install, or
// the launcher putting a folder back, holds it: the holder removes it before
// letting go, and a taker that finds the file it locked gone or replaced
// takes the new one.
class FolderLock {
 public:
  static base::Result<FolderLock> take(const std::filesystem::path& folder) {
    FolderLock l;
    l.path_ = folder.parent_path() / ("." + folder.filename().string() + ".install-lock");
    for (;;) {
      int fd = ::open(l.path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
      // Another user's lock file: read access does for flock on a local disk.
      if (fd < 0 && errno == EACCES) fd = ::open(l.path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return base::err("cannot lock " + l.path_.string() + ": " + base::os_error(errno));
      struct stat held, named;
      int rc;
      while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
      }
      if (rc != 0 || ::fstat(fd, &held) != 0 || !S_ISREG(held.st_mode)) {
        const int code = rc != 0 ? errno : EINVAL;
        ::close(fd);
        return base::err("cannot lock " + l.path_.string() + ": " + base::os_error(code));
      }
      if (::lstat(l.path_.c_str(), &named) == 0 && named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
        l.fd_ = fd;
        return l;
      }
      ::close(fd);  // its holder removed it meanwhile
    }
  }
  FolderLock(FolderLock&& o) noexcept : path_(std::move(o.path_)), fd_(o.fd_) { o.fd_ = -1; }
  FolderLock& operator=(FolderLock&&) = delete;
  ~FolderLock() {
    if (fd_ < 0) return;
    ::unlink(path_.c_str());  // still held: no one else has it now
    ::close(fd_);
  }

 private:
  FolderLock() = default;
  std::filesystem::path path_;
  int fd_ = -1;
};

}  // namespace

void remove_leftover_staging(const std::filesystem::path& folder) {
  const std::string prefix = staging_prefix(folder);
  std::vector<std::filesystem::path> candidates;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(folder.parent_path(), ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.size() != prefix.size() + 6 || name.compare(0, prefix.size(), prefix) != 0) continue;
    bool random_part = true;  // what mkdtemp puts in place of XXXXXX
    for (char c : name.substr(prefix.size()))
      random_part = random_part && ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    if (random_part) candidates.push_back(it->path());
  }

  for (const auto& dir : candidates) {
    auto leave = [&](const char* why) { std::fprintf(stderr, "[updater] left %s: %s\n", dir.c_str(), why); };
    auto remove = [&](const char* what) {
      if (auto r = remove_staging_dir(dir); !r)
        std::fprintf(stderr, "[updater] left %s, %s: %s\n", dir.c_str(), what, r.error().c_str());
      else
        std::fprintf(stderr, "[updater] removed %s, %s\n", dir.c_str(), what);
    };
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
      leave("not a folder of this user");
      continue;
    }
    const int fd = ::open((dir / kOwnerFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      std::string head(kOwnerText.size(), '\0');
      const ssize_t n = ::pread(fd, head.data(), head.size(), 0);
      if (n != static_cast<ssize_t>(head.size()) || head != kOwnerText) {
        leave("its owner file is not an update's");
      } else if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove("left by an install that did not finish");  // the lock held until the folder is gone
      }  // else a running install, of this process or another, holds it
      ::close(fd);
      continue;
    }
    if (errno != ENOENT) {
      leave("its owner file cannot be opened");
      continue;
    }
    // No owner file: an earlier version's staging folder (which holds a whole
    // application folder, marker included); one whose removal lost the owner
    // file but not the application in its new/ or old/ (an earlier version
    // removed the owner file in no set order); or one whose install ended
    // between making it and its owner file (empty, and old enough that no
    // install is still in that step). An install that runs has its owner
    // file from before it unpacks anything until after the rest is gone.
    const StagedContent content = staged_content(dir);
    if (holds_application(dir)) {
      remove("left by an earlier version's update");
    } else if (content.only_update_folders && content.application) {
      remove("an application folder left by an install whose clean-up did not finish");
    } else if (std::time(nullptr) - st.st_mtime > 60 && ::rmdir(dir.c_str()) == 0) {
      std::fprintf(stderr, "[updater] removed the empty %s\n", dir.c_str());
    } else if (!content.only_update_folders) {
      leave("it holds no owner file, and more than an update's new/ and old/ folders");
    } else {
      leave("it holds no owner file, and no application folder in it or in its new/ or old/");
    }
  }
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

namespace {

// The version the installed folder of the running program holds, when it is
// an installed folder with a marker that names one.
std::optional<std::string> installed_version(const Settings& s) {
  const std::filesystem::path exe = s.executable.empty() ? platform::program_at_start() : s.executable;
  if (exe.empty()) return std::nullopt;
  auto v = folder_version(exe.parent_path());
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

}  // namespace

base::Result<std::optional<Update>> check(const Settings& s) {
  std::optional<std::string> last_error;
  std::optional<Manifest> manifest;
  for (const auto& endpoint : s.endpoints) {
    const std::string url = expand_endpoint(endpoint, s);
    auto r = request(s, url, "application/json", s.max_manifest_bytes, s.manifest_time_limit);
    r.decode_content = true;  // the manifest is read, not verified: any coding the server insists on will do
    auto response = platform::http::get(r);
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
  auto running = semver::parse(s.current_version);
  if (!running) return base::err("the running version is not a semantic version: " + s.current_version);
  if (semver::compare(manifest->version, *running) <= 0) return std::optional<Update>{};
  // Nor a version that the installed folder already holds, or one older than
  // it (after an install whose restart did not happen).
  if (auto in_place = installed_version(s))
    if (auto v = semver::parse(*in_place); v && semver::compare(manifest->version, *v) <= 0)
      return std::optional<Update>{};
  u.version = manifest->version.text();
  return std::optional<Update>(std::move(u));
}

base::Result<std::string> download(const Settings& s, const Update& u, const Progress& progress,
                                   const std::function<void()>& finished) {
  // Exactly the bytes of the file: the signature is over them.
  auto r = request(s, u.url, "application/octet-stream", s.max_package_bytes, s.package_time_limit);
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
  // Where the program was at start: after an install that did not restart,
  // the system's link to the running program names the removed old copy.
  const std::filesystem::path exe = s.executable.empty() ? platform::program_at_start() : s.executable;
  if (exe.empty()) return base::err("cannot find the running program");
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::weakly_canonical(exe, ec).parent_path();
  if (ec) return base::err("cannot find the running program: " + ec.message());
  // The build tree itself, or its app-folder/ (laid out there without a
  // marker, but an earlier build put one in).
  for (const auto& build : {dir, dir.parent_path()})
    if (std::filesystem::exists(build / "CMakeCache.txt", ec))
      return base::err("Ứng dụng đang chạy từ thư mục build (" + dir.string() +
                       "); chỉ bản đã cài đặt (cmake --install) mới tự cập nhật được.");
  if (!std::filesystem::is_regular_file(dir / kMarkerFile, ec))
    return base::err(dir.string() + " không phải thư mục ứng dụng đã cài đặt; không thể cập nhật.");
  // The exchange renames the folder (its ".." entry changes) and writes the
  // folder that holds it.
  if (::access(dir.c_str(), W_OK) != 0)
    return base::err("Không có quyền ghi vào " + dir.string() + "; không thể cập nhật.");
  if (::access(dir.parent_path().c_str(), W_OK) != 0)
    return base::err("Không có quyền ghi vào " + dir.parent_path().string() + ", thư mục chứa " + dir.string() +
                     "; không thể cập nhật.");
  return dir;
}

base::Result<std::string> folder_version(const std::filesystem::path& folder) {
  const auto marker = folder / kMarkerFile;
  auto read = base::read_regular_file(marker, 64 << 10);
  if (!read) return base::err("cannot read " + marker.string() + ": " + read.error());
  if (!*read) return base::err(marker.string() + " is missing");
  const std::string& text = **read;
  const std::string_view key = kMarkerVersionKey;
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find('\n', i);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + i, end - i);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, key.size()) == key) {
      const std::string_view v = line.substr(key.size());
      auto parsed = semver::parse(v);
      if (!parsed) return base::err("the version in " + marker.string() + " is not a semantic version: " + std::string(v));
      return parsed->text();
    }
    i = end + 1;
  }
  return base::err(marker.string() + " names no version");
}

namespace {

// What an installed application needs to run and to update itself again;
// the missing parts, or an empty text.
std::string missing_parts(const std::filesystem::path& folder) {
  enum Kind { Program, File, Folder };
  const std::pair<std::string, Kind> parts[] = {
      {kProgramName, Program},   {app::update_module::kFileName, File}, {"bin/open", Program},
      {"resources", Folder},     {kMarkerFile, File},
  };
  std::string missing;
  for (const auto& [name, kind] : parts) {
    struct stat st;
    const bool present = ::stat((folder / name).c_str(), &st) == 0 &&
                         (kind == Folder ? S_ISDIR(st.st_mode)
                                         : S_ISREG(st.st_mode) && (kind == File || (st.st_mode & S_IXUSR)));
    if (!present) missing += (missing.empty() ? "" : ", ") + name + (kind == Folder ? "/" : "");
  }
  return missing;
}

// The versions the program at `program` carries (kProgramVersionStamp), each
// once; refused when it cannot be read.
base::Result<std::vector<std::string>> program_versions(const std::filesystem::path& program) {
  auto read = base::read_regular_file(program, size_t(1) << 30);
  if (!read) return base::err("cannot read " + program.string() + ": " + read.error());
  if (!*read) return base::err(program.string() + " is missing");
  return platform::stamped_versions(**read, platform::kProgramVersionStamp);
}

}  // namespace

base::Result<Installed> install(const Settings& s, std::string_view package, const std::string& offered_version) {
  auto running = semver::parse(s.current_version);
  if (!running) return base::err("the running version is not a semantic version: " + s.current_version);
  auto found = installed_app_folder(s);
  if (!found) return found.take_error();
  const std::filesystem::path folder = *found;
  const std::filesystem::path parent = folder.parent_path();
  remove_leftover_staging(folder);

  auto made = Staging::make(folder);
  if (!made) return made.take_error();
  Staging staging = std::move(made).value();
  const std::filesystem::path fresh = staging.fresh();

  if (auto r = platform::archive::unpack_tar_gz(package, fresh); !r) return r.take_error();
  // A folder without its module, say, would run but never update again.
  if (const std::string missing = missing_parts(fresh); !missing.empty())
    return base::err("the update package is not a whole application folder: it lacks " + missing);
  // The manifest is not signed: the version installed is the one the signed
  // package names, and it must be the one offered and newer than this one.
  auto version = folder_version(fresh);
  if (!version) return base::err("the update package does not say its version: " + version.error());
  if (*version != offered_version)
    return base::err("Gói cập nhật là phiên bản " + *version + ", không phải phiên bản " + offered_version +
                     " mà máy chủ đưa ra; không cài đặt gì.");
  if (semver::compare(*semver::parse(*version), *running) <= 0)
    return base::err("Gói cập nhật là phiên bản " + *version + ", không mới hơn phiên bản đang chạy (" +
                     s.current_version + "); không cài đặt gì.");
  // The marker is what the updater goes by afterwards; the window shows the
  // program's own version: the two must be one.
  auto carried = program_versions(fresh / kProgramName);
  if (!carried) return base::err("the update package's program does not say its version: " + carried.error());
  if (carried->size() != 1 || carried->front() != *version) {
    std::string said;
    for (const auto& v : *carried) said += (said.empty() ? "" : ", ") + v;
    return base::err("Chương trình trong gói cập nhật " +
                     (said.empty() ? std::string("không ghi phiên bản") : "là phiên bản " + said) +
                     ", trong khi tệp đánh dấu của gói ghi phiên bản " + *version + "; không cài đặt gì.");
  }
  struct stat st;
  if (::stat(folder.c_str(), &st) == 0) ::chmod(fresh.c_str(), st.st_mode & 0777);
  if (auto r = flush_tree(fresh); !r) return r.take_error();
  if (auto r = staging.mark_ready(); !r) return r.take_error();
  if (s.on_flushed) s.on_flushed();

  // From the version check of the installed folder through the exchange, no
  // other install, of this installation's other instances either, may
  // change the folder.
  auto taken = FolderLock::take(folder);
  if (!taken) return taken.take_error();
  std::optional<FolderLock> lock(std::move(taken).value());
  if (auto again = installed_app_folder(s); !again) return again.take_error();
  // After an install whose restart did not happen, or one by another
  // instance, the folder holds a newer version than the one running: that
  // one is the floor then.
  if (auto in_place = folder_version(folder); in_place) {
    const int order = semver::compare(*semver::parse(*version), *semver::parse(*in_place));
    if (order < 0)
      return base::err("Gói cập nhật là phiên bản " + *version + ", cũ hơn phiên bản đã cài đặt (" + *in_place +
                       "); không cài đặt gì.");
    if (order == 0)
      return base::err("Phiên bản " + *version +
                       " đã được cài đặt; hãy đóng và mở lại ứng dụng để dùng phiên bản đó.");
  }

  const Settings::Move& exchange = s.exchange ? s.exchange : Settings::Move(default_exchange);
  const Settings::Move& move = s.move ? s.move : Settings::Move(default_move);
  auto failed = [](int code) { return base::err("Failed to move the new app into place: " + base::os_error(code)); };
  if (const int code = exchange(fresh, folder); code != 0) {
    if (!exchange_unsupported(code)) return failed(code);
    // No atomic exchange here: the installed folder moves aside, the new one
    // takes its name, and the old one goes back if that second move fails.
    // Only between the two moves is there no folder under the name; a crash
    // there leaves the launcher to put new/ (marked ready) in its place.
    if (const int c1 = move(folder, staging.old()); c1 != 0) return failed(c1);
    if (const int c2 = move(fresh, folder); c2 != 0) {
      if (const int c3 = move(staging.old(), folder); c3 != 0) {
        staging.keep();
        return base::err("Failed to move the new app into place: " + base::os_error(c2) +
                         "; the installed application could not be put back (" + base::os_error(c3) +
                         ") and is in " + staging.old().string());
      }
      if (auto r = flush_path(parent, O_DIRECTORY); !r) std::fprintf(stderr, "[updater] %s\n", r.error().c_str());
      return failed(c2);
    }
  }
  staging.unmark_ready();
  // The new folder has the installed one's name; the old one is in the staging
  // folder, which goes with `staging`. The exchange is complete once the
  // folder that holds both names is on the disk.
  if (auto r = flush_path(parent, O_DIRECTORY); !r) std::fprintf(stderr, "[updater] %s\n", r.error().c_str());
  ::utimensat(AT_FDCWD, folder.c_str(), nullptr, 0);
  lock.reset();  // the folder is as it will stay
  Installed done{folder / kProgramName, *version, std::nullopt};
  if (auto r = staging.remove(); !r) done.old_folder_left = r.error();
  return done;
}

base::Result<Installed> download_and_install(const Settings& s, const Update& u, const Progress& progress,
                                             const std::function<void()>& finished) {
  auto package = download(s, u, progress, finished);
  if (!package) return package.take_error();
  if (auto v = minisign::verify(s.pubkey, u.signature, *package); !v) return v.take_error();
  return install(s, *package, u.version);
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

nlohmann::ordered_json to_json(const InstallAnswer& a) {
  if (a.status == InstallAnswer::Status::Running) return {{"status", "running"}, {"message", a.message}};
  return {{"status", "installed"}, {"version", a.version}, {"message", a.message}};
}

base::Result<InstallAnswer> install_update(const base::Result<Settings>& settings, const Restart& restart,
                                           std::chrono::milliseconds rebuild_wait) {
  if (!settings) return settings.take_error();
  auto ticket = InstallTicket::take();
  if (!ticket) return InstallAnswer{InstallAnswer::Status::Running, "", kInstallRunning};
  // A restart in the middle of a rebuild would leave that sandbox under its
  // backup name.
  if (docker::container::rebuild_running()) return base::err(kRebuildRunning);
  auto update = check(*settings);
  if (!update) return update.take_error();
  if (!*update) return base::err(kNoUpdate);
  // Refused folders are told before the download, not after it.
  if (auto folder = installed_app_folder(*settings); !folder) return folder.take_error();
  auto installed = download_and_install(*settings, **update, [](size_t, std::optional<uint64_t>) {}, [] {});
  if (!installed) return installed.take_error();

  // From here on the new version is in place, whatever happens: the answer
  // says so, and that the application must be started again.
  auto answer = [&](std::string message) {
    if (installed->old_folder_left)
      message += " Không xóa được thư mục của phiên bản cũ (" + *installed->old_folder_left +
                 "); lần cập nhật sau sẽ xóa nó.";
    return InstallAnswer{InstallAnswer::Status::Installed, installed->version, std::move(message)};
  };
  // A restart would leave no answer to say where the old folder stays: the
  // user is told, and starts the new version.
  if (installed->old_folder_left)
    return answer("Đã cài đặt phiên bản " + installed->version +
                  "; hãy đóng và mở lại ứng dụng để dùng phiên bản mới.");
  docker::container::RebuildHold hold;
  if (!hold.wait_for_rebuilds(rebuild_wait))
    return answer("Đã cài đặt phiên bản " + installed->version +
                  "; phiên bản mới sẽ chạy từ lần khởi động sau: một sandbox vẫn đang được dựng lại.");
  // Returns only when the program could not be started.
  const auto restarted = restart(installed->program);
  const std::string why = restarted ? std::string() : " (" + restarted.error() + ")";
  return answer("Đã cài đặt phiên bản " + installed->version + " nhưng không khởi động lại được ứng dụng" + why +
                ". Hãy đóng và mở lại ứng dụng để dùng phiên bản mới.");
}

}  // namespace updater
