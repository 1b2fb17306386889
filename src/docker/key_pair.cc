#include "docker/key_pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.h"
#include "docker/cli.h"
#include "platform/process.h"

namespace docker::container {

namespace fs = std::filesystem;

namespace {

// Serialises the pair's creation among the threads of this process: the file
// lock below is one per open file, and threads share this process's files.
std::mutex g_keygen_mutex;
std::atomic<unsigned> g_keygen_serial{0};

std::string filled(std::string format, const std::string& first, const std::string& second = {}) {
  if (auto at = format.find("{}"); at != std::string::npos) {
    format.replace(at, 2, first);
    if (auto next = format.find("{}", at + first.size()); next != std::string::npos) format.replace(next, 2, second);
  }
  return format;
}

base::Status in_the_way(const std::string& path) { return base::err(filled(KEY_FILE_IN_THE_WAY_MESSAGE, path)); }

// Something, of any kind (a dangling link too), has this name.
bool present(const fs::path& p) {
  struct stat st;
  return ::lstat(p.c_str(), &st) == 0;
}

// Both names are one file, and `a` is a regular file.
bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa, sb;
  return ::lstat(a.c_str(), &sa) == 0 && ::lstat(b.c_str(), &sb) == 0 && S_ISREG(sa.st_mode) &&
         sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// ".<key>.keygen-<pid>-<n>" -> pid; 0 for any other name.
pid_t keygen_folder_owner(std::string_view entry, const std::string& key_name) {
  const std::string prefix = "." + key_name + ".keygen-";
  if (!entry.starts_with(prefix)) return 0;
  const std::string rest(entry.substr(prefix.size()));
  const size_t dash = rest.find('-');
  if (dash == 0 || dash == std::string::npos || dash + 1 == rest.size() || dash > 9) return 0;
  if (rest.find_first_not_of("0123456789-") != std::string::npos || rest.find('-', dash + 1) != std::string::npos)
    return 0;
  return static_cast<pid_t>(std::stol(rest.substr(0, dash)));
}

// Removes what runs that ended early left: their folders and, when such a run
// had linked its public key into place but not yet its private key, that
// public key (the same file as the one in its folder, so it is theirs).
void mend_cut_short_runs(const fs::path& dir, const fs::path& key, const fs::path& pub) {
  const std::string key_name = key.filename().string();
  auto owner = [&](std::string_view entry) { return keygen_folder_owner(entry, key_name); };
  for (const fs::path& stale : base::left_behind(dir, owner)) {
    if (!present(key) && same_file(pub, stale / "key.pub")) ::unlink(pub.c_str());
    std::error_code ec;
    fs::remove_all(stale, ec);
  }
}

// An exclusive lock among processes: a write lock (an open-file-description
// lock, which NFS carries to its server like any byte-range lock) on a file
// opened for writing; a folder opened read-only cannot carry one there. The
// file is removed when the lock ends, so the home keeps nothing of it; a
// waiter that then holds the lock of a removed file takes the new one.
class PairLock {
 public:
  PairLock() = default;
  PairLock(const PairLock&) = delete;
  PairLock& operator=(const PairLock&) = delete;
  ~PairLock() {
    if (fd_ < 0) return;
    struct stat held, named;
    if (::fstat(fd_, &held) == 0 && ::lstat(path_.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      ::unlink(path_.c_str());  // still locked: nobody holds the name meanwhile
    ::close(fd_);
  }

  base::Status take(const fs::path& path, const std::string& key_path, std::chrono::milliseconds wait) {
    path_ = path;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
      int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
      if (fd < 0) {
        if (errno == EINTR) continue;
        return base::err(base::os_error(errno));
      }
      base::give_to_folder_owner(path.parent_path(), {path});
      struct flock whole {};
      whole.l_type = F_WRLCK;
      whole.l_whence = SEEK_SET;
      for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &whole) == 0) break;
        const int e = errno;
        if (e == EINTR) continue;
        if (e != EAGAIN && e != EACCES) {
          ::close(fd);
          return base::err(base::os_error(e));
        }
        if (std::chrono::steady_clock::now() >= deadline) {
          ::close(fd);
          return base::err(filled(KEY_PAIR_BUSY_MESSAGE, key_path, path.string()));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      struct stat held, named;
      if (::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
          held.st_ino == named.st_ino) {
        fd_ = fd;
        return {};
      }
      ::close(fd);  // the file was removed by the holder before us: lock the one there now
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
};

}  // namespace

base::Result<std::string> read_public_key(const std::string& pub_path) {
  auto read = base::read_regular_file(pub_path, MAX_PUBLIC_KEY_BYTES);
  if (!read.ok()) return read.take_error();
  if (!*read) return base::err(base::os_error(ENOENT));
  return std::move(**read);
}

std::string key_pair_lock_path(const std::string& key_path) {
  const fs::path key(key_path);
  const fs::path dir = key.has_parent_path() ? key.parent_path() : fs::path(".");
  return (dir / ("." + key.filename().string() + ".keygen.lock")).string();
}

base::Status ensure_key_pair(const std::string& key_path, const std::string& comment,
                             std::chrono::milliseconds lock_wait) {
  const fs::path key(key_path);
  const fs::path dir = key.has_parent_path() ? key.parent_path() : fs::path(".");
  const std::string pub = key_path + ".pub";
  if (present(key)) return {};

  std::lock_guard<std::mutex> in_process(g_keygen_mutex);
  PairLock lock;
  if (auto taken = lock.take(key_pair_lock_path(key_path), key_path, lock_wait); !taken.ok()) return taken;
  mend_cut_short_runs(dir, key, pub);
  if (present(key)) return {};  // made while this call waited: use that pair
  // A public key without its private key is not of this pair: a user's own
  // file of that name (report.pub beside the key "report"), or another tool's.
  if (present(pub)) return in_the_way(pub);

  const fs::path work = dir / ("." + key.filename().string() + ".keygen-" + std::to_string(::getpid()) + "-" +
                               std::to_string(g_keygen_serial++));
  if (::mkdir(work.c_str(), 0700) != 0) return base::err(base::os_error(errno));
  struct Cleanup {
    fs::path p;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } cleanup{work};
  const fs::path new_key = work / "key", new_pub = work / "key.pub";

  platform::Command keygen = cli::std_no_window_cmd("ssh-keygen");
  keygen.arg("-t").arg("ed25519").arg("-f").arg(new_key.string()).arg("-N").arg("").arg("-C").arg(comment);
  keygen.stdin_mode = platform::Stream::Inherit;
  keygen.stdout_mode = platform::Stream::Inherit;
  keygen.stderr_mode = platform::Stream::Inherit;
  keygen.timeout = cli::ENGINE_CALL_LIMIT;  // it never asks anything here; a stall must not hold the command
  auto r = platform::runner().run(keygen);
  if (!r.ok()) return r.take_error();
  if (!r->success() || !present(new_key) || !present(new_pub)) return base::err("ssh-keygen failed");
  base::give_to_folder_owner(dir, {new_key, new_pub});

  // Linked, never renamed: a link does not replace a name that appeared
  // meanwhile. Public key first, so a private key is never in place without
  // it; the copy left in the folder marks a public key of a run cut short.
  if (::link(new_pub.c_str(), pub.c_str()) != 0) {
    const int e = errno;
    return e == EEXIST ? in_the_way(pub) : base::err(base::os_error(e));
  }
  if (::link(new_key.c_str(), key.c_str()) != 0) {
    const int e = errno;
    if (same_file(pub, new_pub)) ::unlink(pub.c_str());
    return e == EEXIST ? in_the_way(key_path) : base::err(base::os_error(e));
  }
  (void)base::sync_folder(dir);
  return {};
}

}  // namespace docker::container
