// One application per desktop user. The first start takes an exclusive lock
// on a file in the application-data folder (the folder of state.json, so a
// test with a HOME of its own has an instance of its own) and listens on a
// Unix socket beside it; a later start that finds the lock taken knocks on
// that socket, the first presents its window and answers, and the later one
// ends. Each side deals only with a process of its own uid (the socket's
// peer credentials), and a folder that others could write is not used. The kernel drops the lock with its process however that ends (kill -9
// too), so the next start runs normally and replaces the socket file left
// behind. No session bus is needed. claim() blocks (it runs before anything
// else); the first instance's side never does, so the window shell reads its
// knocks on the GTK main thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace platform::single_instance {

inline constexpr const char* kLockFile = "instance.lock";
inline constexpr const char* kSocketFile = "instance.sock";

class Instance;

struct Claim {
  enum class Kind {
    First,       // this process holds the lock and listens: `instance`
    Knocked,     // another one holds it and has presented its window
    Unanswered,  // another one holds it and did not answer in time, or is not this user's: `reason`
    Unguarded,   // the folder, lock or socket cannot be used (or trusted) here: `reason`
  };
  Kind kind = Kind::Unguarded;
  std::unique_ptr<Instance> instance;
  std::string reason;
};

// Claims the instance of the folder `dir` (made with mode 700 when missing).
// A folder that is another user's or that others can write is Unguarded, the
// reason being base::check_own_folder's message; an answer on the socket
// from a process of another user is Unanswered, saying whose it was.
// `startup_id` is the desktop's start-up token of this start (may be empty),
// handed to the first instance so that the desktop lets it take the focus.
// A later start waits up to `wait` for the first to answer, also while the
// first is still starting (not listening yet) or ending (lock not yet free).
Claim claim(const std::filesystem::path& dir, std::string_view startup_id, std::chrono::milliseconds wait);

// The first instance: the lock (held until the process ends) and the socket.
class Instance {
 public:
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // The listening socket (non-blocking, close-on-exec); -1 once closed.
  int listener() const { return listener_; }
  // Takes one pending connection of this user; -1 when none is waiting.
  int accept_one() const;
  // Closes the socket and removes its file, so that later starts wait for the
  // lock instead of knocking on a window that is going away.
  void stop_listening();

 private:
  friend Claim claim(const std::filesystem::path&, std::string_view, std::chrono::milliseconds);
  Instance(int lock_fd, int dir_fd, int listener, std::string socket_path)
      : lock_fd_(lock_fd), dir_fd_(dir_fd), listener_(listener), socket_path_(std::move(socket_path)) {}
  int lock_fd_;
  int dir_fd_;
  int listener_;
  std::string socket_path_;
};

// One knock read from an accepted connection, fed as it becomes readable;
// never blocks. Owns the connection.
class KnockReader {
 public:
  explicit KnockReader(int fd) : fd_(fd) {}
  ~KnockReader();
  KnockReader(const KnockReader&) = delete;
  KnockReader& operator=(const KnockReader&) = delete;

  enum class Step { More, Present, Drop };
  // Reads what has arrived: Present once the request line is complete, Drop
  // for anything that is not one (too long, unknown, the peer gone).
  Step read_some();
  // The start-up token the later start sent (printable ASCII only, else empty).
  const std::string& startup_id() const { return startup_id_; }
  // Tells the later start that its window was presented.
  void answer();
  int fd() const { return fd_; }

 private:
  int fd_;
  std::string line_;
  std::string startup_id_;
};

}  // namespace platform::single_instance
