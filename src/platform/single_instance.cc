#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "base/files.h"

namespace platform::single_instance {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRequest = "present";
constexpr std::string_view kAnswer = "presented\n";
constexpr size_t kMaxLine = 512;
constexpr std::chrono::milliseconds kRetry{20};

std::string failed(const char* what, int code) { return std::string(what) + ": " + base::os_error(code); }

// The socket's address. A folder path too long for an address is reached
// through this process's descriptor of the folder instead.
bool socket_address(const std::filesystem::path& dir, int dir_fd, sockaddr_un& addr, socklen_t& len) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string path = (dir / kSocketFile).string();
  if (path.size() >= sizeof addr.sun_path)
    path = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + kSocketFile;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  return true;
}

bool printable(std::string_view s) {
  for (char c : s)
    if (c < 0x21 || c > 0x7e) return false;
  return true;
}

int wait_ms(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

enum class Knock { Presented, NoListener, Unanswered, Foreign };

// The uid of the process that listens on the connected socket `fd`.
std::optional<uid_t> peer_uid(int fd) {
  ucred cred{};
  socklen_t n = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) != 0 || n != sizeof cred) return std::nullopt;
  return cred.uid;
}

// One knock on the first instance's socket: the request, then its answer.
// Only a listener of this user is asked: another user's process on the
// socket (root's, say) is no window of ours, and gets neither the request
// nor the start-up token. `foreign_uid` tells whose it was.
Knock knock(const sockaddr_un& addr, socklen_t len, std::string_view startup_id, Clock::time_point deadline,
            uid_t& foreign_uid) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Knock::NoListener;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    ::close(fd);
    return Knock::NoListener;  // not listening yet, or no longer
  }
  const std::optional<uid_t> listener = peer_uid(fd);
  if (!listener || *listener != ::geteuid()) {
    ::close(fd);
    foreign_uid = listener.value_or(static_cast<uid_t>(-1));
    return Knock::Foreign;
  }
  std::string request(kRequest);
  if (!startup_id.empty()) request += " " + std::string(startup_id);
  request += "\n";
  bool sent = ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
  std::string reply;
  while (sent && reply.size() < kAnswer.size()) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, wait_ms(deadline));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ::close(fd);
      return Knock::Unanswered;
    }
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // closed without an answer: it is going away
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return reply == kAnswer ? Knock::Presented : Knock::NoListener;
}

}  // namespace

Claim claim(const std::filesystem::path& dir, std::string_view startup_id, std::chrono::milliseconds wait) {
  Claim out;
  if (!printable(startup_id) || startup_id.size() > kMaxLine / 2) startup_id = {};
  if (auto made = base::make_private_dir(dir); !made) {
    out.reason = "cannot make " + dir.string() + ": " + made.error();
    return out;
  }
  // Another user who could write the folder could hold its lock or answer on
  // its socket: neither is used then.
  if (auto own = base::check_own_folder(dir); !own) {
    out.reason = own.error();
    return out;
  }
  int dir_fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) {
    out.reason = failed(("cannot open " + dir.string()).c_str(), errno);
    return out;
  }
  // Readable by all (the folder is private anyway): one that root left in this
  // user's folder still serves, since a lock needs no write access.
  int lock_fd = ::openat(dir_fd, kLockFile, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (lock_fd < 0 && errno == EACCES) lock_fd = ::openat(dir_fd, kLockFile, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (lock_fd < 0) {
    out.reason = failed(("cannot open " + (dir / kLockFile).string()).c_str(), errno);
    ::close(dir_fd);
    return out;
  }
  sockaddr_un addr;
  socklen_t len = 0;
  if (!socket_address(dir, dir_fd, addr, len)) {
    out.reason = "no socket address for " + dir.string();
    ::close(lock_fd);
    ::close(dir_fd);
    return out;
  }

  const auto deadline = Clock::now() + wait;
  for (;;) {
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) == 0) break;  // the first, or the first has ended
    if (errno != EWOULDBLOCK && errno != EINTR) {
      out.reason = failed(("cannot lock " + (dir / kLockFile).string()).c_str(), errno);
      ::close(lock_fd);
      ::close(dir_fd);
      return out;
    }
    uid_t foreign_uid = 0;
    const Knock k = knock(addr, len, startup_id, deadline, foreign_uid);
    if (k != Knock::NoListener || Clock::now() >= deadline) {
      ::close(lock_fd);
      ::close(dir_fd);
      out.kind = k == Knock::Presented ? Claim::Kind::Knocked : Claim::Kind::Unanswered;
      if (k == Knock::Foreign)
        out.reason = "the process that answers on " + (dir / kSocketFile).string() + " is another user's (uid " +
                     std::to_string(foreign_uid) + "), not this user's application";
      else if (out.kind == Claim::Kind::Unanswered)
        out.reason = "another instance holds " + (dir / kLockFile).string() + " but did not answer";
      return out;
    }
    std::this_thread::sleep_for(kRetry);
  }

  // Holding the lock: a socket file found now is a dead instance's.
  (void)::unlinkat(dir_fd, kSocketFile, 0);
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&addr), len) != 0 ||
      ::listen(listener, 16) != 0) {
    out.reason = failed(("cannot listen on " + (dir / kSocketFile).string()).c_str(), errno);
    if (listener >= 0) ::close(listener);
    // The lock is still ours: later starts wait for it and then run.
    out.kind = Claim::Kind::First;
    out.instance.reset(new Instance(lock_fd, dir_fd, -1, ""));
    return out;
  }
  out.kind = Claim::Kind::First;
  out.instance.reset(new Instance(lock_fd, dir_fd, listener, (dir / kSocketFile).string()));
  return out;
}

Instance::~Instance() {
  stop_listening();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  if (dir_fd_ >= 0) ::close(dir_fd_);
}

int Instance::accept_one() const {
  if (listener_ < 0) return -1;
  for (;;) {
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return -1;
    }
    // The folder is private already; a knock from another user is refused anyway.
    ucred cred{};
    socklen_t n = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &n) == 0 && cred.uid == ::geteuid()) return fd;
    ::close(fd);
  }
}

void Instance::stop_listening() {
  if (listener_ < 0) return;
  ::close(listener_);
  listener_ = -1;
  (void)::unlinkat(dir_fd_, kSocketFile, 0);
}

KnockReader::~KnockReader() {
  if (fd_ >= 0) ::close(fd_);
}

KnockReader::Step KnockReader::read_some() {
  for (;;) {
    char buf[128];
    ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Step::More;
    if (n <= 0) return Step::Drop;
    line_.append(buf, static_cast<size_t>(n));
    const size_t end = line_.find('\n');
    if (end == std::string::npos) {
      if (line_.size() > kMaxLine) return Step::Drop;
      continue;
    }
    std::string_view request(line_.data(), end);
    if (request == kRequest) return Step::Present;
    if (request.size() > kRequest.size() + 1 && request.substr(0, kRequest.size()) == kRequest &&
        request[kRequest.size()] == ' ') {
      std::string_view id = request.substr(kRequest.size() + 1);
      if (printable(id)) startup_id_ = std::string(id);
      return Step::Present;
    }
    return Step::Drop;
  }
}

void KnockReader::answer() {
  (void)::send(fd_, kAnswer.data(), kAnswer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
}

}  // namespace platform::single_instance
