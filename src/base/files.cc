#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#include "base/text.h"

namespace base {
namespace {

// Makes temporary names unique among the threads of this process.
std::atomic<unsigned> g_temp_counter{0};

const char kTempInfix[] = ".tmp.";

std::filesystem::path folder_of(const std::filesystem::path& path) {
  return path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
}

// "<name>.tmp.<pid>.<n>" -> pid; 0 for any other name.
pid_t temp_owner(std::string_view entry, std::string_view name) {
  if (entry.size() <= name.size() || entry.substr(0, name.size()) != name) return 0;
  std::string_view rest = entry.substr(name.size());
  if (rest.substr(0, sizeof kTempInfix - 1) != kTempInfix) return 0;
  rest.remove_prefix(sizeof kTempInfix - 1);
  std::size_t dot = rest.find('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == rest.size()) return 0;
  auto digits = [](std::string_view d) {
    return d.size() <= 9 && d.find_first_not_of("0123456789") == std::string_view::npos;
  };
  if (!digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) return 0;
  return static_cast<pid_t>(std::stol(std::string(rest.substr(0, dot))));
}

// The temporary files of `path` that a process which no longer runs left
// behind (a crash between their creation and the rename).
void remove_stale_temps(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  auto owner = [&](std::string_view entry) { return temp_owner(entry, name); };
  for (const auto& stale : left_behind(folder_of(path), owner)) ::unlink(stale.c_str());
}

// The owner a new file or folder in `dir` gets: the folder's own, so that a
// process run with another user's home (by root) leaves that user's files.
bool folder_owner(const std::filesystem::path& dir, uid_t& uid, gid_t& gid) {
  struct stat st;
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return false;
  uid = st.st_uid;
  gid = st.st_gid;
  return true;
}

}  // namespace

bool process_ended(pid_t pid) { return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH; }

std::vector<std::filesystem::path> left_behind(const std::filesystem::path& dir,
                                               const std::function<pid_t(std::string_view name)>& owner_of) {
  std::vector<std::filesystem::path> out;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    pid_t owner = owner_of(e->d_name);
    // Another process that still runs, or one whose state cannot be told
    // (EPERM: another user's), keeps its files.
    if (owner <= 0 || owner == ::getpid() || !process_ended(owner)) continue;
    out.push_back(dir / e->d_name);
  }
  ::closedir(d);
  return out;
}

void give_to_folder_owner(const std::filesystem::path& dir, const std::vector<std::filesystem::path>& made) {
  uid_t uid;
  gid_t gid;
  if (::geteuid() != 0 || !folder_owner(dir, uid, gid) || (uid == 0 && gid == 0)) return;
  for (const auto& f : made) (void)::lchown(f.c_str(), uid, gid);
}

Status sync_folder(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  int rc = ::fsync(fd) == 0 ? 0 : errno;
  ::close(fd);
  // Some file systems cannot sync a folder; the rename itself has happened.
  if (rc == 0 || rc == EINVAL || rc == ENOTSUP) return {};
  return err(os_error(rc));
}

Status make_private_dir(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return err(os_error(ENOTDIR));
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir.parent_path(), ec);  // mode 0777 & ~umask
    if (ec) return err(os_error(ec.value()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return err(os_error(errno));
  }
  give_to_folder_owner(dir.parent_path(), {dir});
  return {};
}

Status check_own_folder(const std::filesystem::path& dir) {
  struct stat st;
  // Followed when it is a link: what counts is the folder the files land in.
  if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return err(dir.string() + ": " + os_error(errno));
  }
  if (!S_ISDIR(st.st_mode)) return err(dir.string() + ": " + os_error(ENOTDIR));
  auto filled = [&](std::string format, const std::string& second) {
    format.replace(format.find("{}"), 2, dir.string());
    format.replace(format.find("{}"), 2, second);
    return err(format);
  };
  if (st.st_uid != ::geteuid()) return filled(FOLDER_OF_OTHER_USER_MESSAGE, std::to_string(st.st_uid));
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%o", static_cast<unsigned>(st.st_mode & 07777));
    return filled(FOLDER_WRITABLE_BY_OTHERS_MESSAGE, mode);
  }
  return {};
}

namespace {

// Reads the open `fd` to its end, or to one byte past `max_bytes`, and closes it.
Result<std::string> read_to_end(int fd, std::size_t max_bytes = std::string::npos) {
  std::string data;
  char buf[16384];
  for (;;) {
    std::size_t want = sizeof buf;
    if (max_bytes != std::string::npos) want = std::min(want, max_bytes + 1 - data.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return err(os_error(e));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    if (max_bytes != std::string::npos && data.size() > max_bytes) break;
  }
  ::close(fd);
  return data;
}

// `format` with its first "{}" replaced by `first` and the next by `second`.
std::string filled(std::string format, const std::string& first, const std::string& second = {}) {
  if (auto at = format.find("{}"); at != std::string::npos) {
    format.replace(at, 2, first);
    if (auto next = format.find("{}", at + first.size()); next != std::string::npos) format.replace(next, 2, second);
  }
  return format;
}

// A size in the largest unit that holds it whole: a limit of 64 KiB is never
// "0 MiB".
std::string size_text(std::size_t bytes) {
  if (bytes != 0 && bytes % (std::size_t(1) << 20) == 0) return std::to_string(bytes >> 20) + " MiB";
  if (bytes != 0 && bytes % (std::size_t(1) << 10) == 0) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " byte";
}

}  // namespace

Result<std::optional<std::string>> read_regular_file(const std::filesystem::path& path, std::size_t max_bytes) {
  // Looked at before it is opened: opening some devices already acts.
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return err(os_error(errno));
  }
  if (S_ISDIR(st.st_mode)) return err(os_error(EISDIR));
  if (!S_ISREG(st.st_mode)) return err(filled(NOT_REGULAR_FILE_MESSAGE, path.string()));
  // Non-blocking, so that a FIFO put there since the look cannot hold the
  // open; the descriptor's own type decides.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>{};
    return err(os_error(errno));
  }
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const bool dir = S_ISDIR(st.st_mode);
    ::close(fd);
    return err(dir ? os_error(EISDIR) : filled(NOT_REGULAR_FILE_MESSAGE, path.string()));
  }
  auto data = read_to_end(fd, max_bytes);
  if (!data) return data.take_error();
  if (data->size() > max_bytes)
    return err(filled(FILE_TOO_LARGE_MESSAGE, path.string(), size_text(max_bytes)));
  return std::optional<std::string>(std::move(*data));
}

Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  auto data = read_regular_file(path, max_bytes);
  if (!data || !*data) return data;
  if (!text::is_valid_utf8(**data)) return err("stream did not contain valid UTF-8");
  return data;
}

Result<std::string> read_file_bytes(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(os_error(errno));
  return read_to_end(fd);
}

Status replace_file(const std::filesystem::path& path, std::string_view content, unsigned mode) {
  remove_stale_temps(path);
  // The file being replaced keeps its owner, group and mode; a new one gets
  // `mode` and, when root writes it, the owner of its folder.
  struct stat old_st;
  const bool replacing = ::stat(path.c_str(), &old_st) == 0 && S_ISREG(old_st.st_mode);
  mode_t want_mode = replacing ? (old_st.st_mode & 07777) : static_cast<mode_t>(mode);
  uid_t want_uid = ::geteuid();
  gid_t want_gid = ::getegid();
  bool chown_needed = false;
  if (replacing) {
    want_uid = old_st.st_uid;
    want_gid = old_st.st_gid;
    chown_needed = true;
  } else if (::geteuid() == 0) {
    chown_needed = folder_owner(path.parent_path(), want_uid, want_gid);
  }

  std::filesystem::path temp = path;
  temp += kTempInfix + std::to_string(::getpid()) + "." + std::to_string(g_temp_counter++);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return err(os_error(errno));
  auto fail = [&](int code) -> Status {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(os_error(code));
  };
  while (!content.empty()) {
    ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  if (chown_needed) {
    struct stat tmp_st;
    if (::fstat(fd, &tmp_st) != 0) return fail(errno);
    if ((tmp_st.st_uid != want_uid || tmp_st.st_gid != want_gid) && ::fchown(fd, want_uid, want_gid) != 0) {
      // Renaming would hand another user's file to us: refuse instead.
      if (replacing) return fail(errno);
    }
  }
  // After the chown, which may clear set-id bits.
  if (::fchmod(fd, want_mode) != 0) return fail(errno);
  if (::fsync(fd) != 0) return fail(errno);
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(errno);
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(errno);
  return sync_folder(folder_of(path));
}

}  // namespace base
