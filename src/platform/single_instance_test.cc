#include "platform/single_instance.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/test_home.h"

namespace {

namespace si = platform::single_instance;
using Kind = si::Claim::Kind;
using std::chrono::milliseconds;

// Answers the knocks that reach `instance` until `stop`, as the window shell
// does: the request line read without blocking, then the answer. Records the
// start-up tokens it was handed.
class Answerer {
 public:
  explicit Answerer(si::Instance& instance) : thread_([this, &instance] { run(instance); }) {}
  ~Answerer() {
    stop_ = true;
    thread_.join();
  }
  std::vector<std::string> tokens() {
    std::lock_guard<std::mutex> lock(mu_);
    return tokens_;
  }

 private:
  void run(si::Instance& instance) {
    while (!stop_) {
      int fd = instance.accept_one();
      if (fd < 0) {
        std::this_thread::sleep_for(milliseconds(5));
        continue;
      }
      si::KnockReader reader(fd);
      auto step = si::KnockReader::Step::More;
      while (!stop_ && (step = reader.read_some()) == si::KnockReader::Step::More)
        std::this_thread::sleep_for(milliseconds(1));
      if (step != si::KnockReader::Step::Present) continue;
      {
        std::lock_guard<std::mutex> lock(mu_);
        tokens_.push_back(reader.startup_id());
      }
      reader.answer();
    }
  }
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> tokens_;
  std::thread thread_;
};

TEST(SingleInstance, TheFirstStartHoldsTheFolderAndALaterOneKnocksOnIt) {
  base::testing::TempDir tmp;
  const auto dir = tmp.path() / "data" / "us.halvorix.tarnow";  // made as needed
  auto first = si::claim(dir, "", milliseconds(5000));
  ASSERT_EQ(first.kind, Kind::First) << first.reason;
  ASSERT_NE(first.instance->listener(), -1);
  EXPECT_EQ(base::testing::mode_of(dir), 0700u);
  Answerer answerer(*first.instance);

  // The desktop's token goes with the knock; one that is not printable ASCII
  // (or too long) is left out rather than handed on.
  for (const std::string& token :
       std::vector<std::string>{"", "launcher-42_TIME1234", "bad token\n", std::string(400, 'x')}) {
    auto later = si::claim(dir, token, milliseconds(5000));
    EXPECT_EQ(later.kind, Kind::Knocked) << token << ": " << later.reason;
    EXPECT_EQ(later.instance, nullptr);
  }
  EXPECT_EQ(answerer.tokens(), (std::vector<std::string>{"", "launcher-42_TIME1234", "", ""}));
}

TEST(SingleInstance, AStartAfterTheFirstEndedRunsWhateverTheFirstLeftBehind) {
  base::testing::TempDir tmp;
  const auto dir = tmp.path() / "app";
  {
    auto first = si::claim(dir, "", milliseconds(1000));
    ASSERT_EQ(first.kind, Kind::First) << first.reason;
  }  // an orderly end: lock released, socket removed
  EXPECT_FALSE(std::filesystem::exists(dir / si::kSocketFile));

  // A killed process leaves its socket file and its lock file; the kernel
  // dropped the lock. A child stands for it, killed with SIGKILL.
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto c = si::claim(dir, "", milliseconds(1000));
    char ok = c.kind == Kind::First ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    for (;;) pause();
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  ASSERT_EQ(ok, 'y');
  auto later = si::claim(dir, "", milliseconds(300));
  ASSERT_EQ(later.kind, Kind::Unanswered) << "nobody answers the child's knocks here";
  ASSERT_TRUE(std::filesystem::exists(dir / si::kSocketFile));
  kill(child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));

  auto next = si::claim(dir, "", milliseconds(1000));
  ASSERT_EQ(next.kind, Kind::First) << next.reason;
  ASSERT_NE(next.instance->listener(), -1);  // listening again on a fresh socket
  Answerer answerer(*next.instance);
  EXPECT_EQ(si::claim(dir, "", milliseconds(5000)).kind, Kind::Knocked);
}

// The first holds the lock without listening while it starts (before its
// window stands) and after its window closed (it stopped listening, it still
// ends its commands): a later start waits for the lock instead of giving up on
// a knock nobody can answer, and runs once the first has ended.
TEST(SingleInstance, ALaterStartWaitsWhileTheFirstIsStartingOrEnding) {
  for (const bool ending : {false, true}) {
    SCOPED_TRACE(ending ? "ending" : "starting");
    base::testing::TempDir tmp;
    const auto dir = tmp.path() / "app";
    int lock = -1;
    std::unique_ptr<si::Instance> first;
    if (ending) {
      auto c = si::claim(dir, "", milliseconds(1000));
      ASSERT_EQ(c.kind, Kind::First) << c.reason;
      first = std::move(c.instance);
      first->stop_listening();
      EXPECT_EQ(first->listener(), -1);
      EXPECT_FALSE(std::filesystem::exists(dir / si::kSocketFile));
    } else {
      ASSERT_TRUE(base::make_private_dir(dir).ok());
      lock = ::open((dir / si::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    }
    auto later = std::async(std::launch::async, [&] { return si::claim(dir, "", milliseconds(20000)); });
    EXPECT_EQ(later.wait_for(milliseconds(300)), std::future_status::timeout);
    // The first ends: the later start becomes the first.
    if (lock >= 0) ::close(lock);
    first.reset();
    auto claimed = later.get();
    EXPECT_EQ(claimed.kind, Kind::First) << claimed.reason;
  }
}

TEST(SingleInstance, AFirstThatNeverAnswersEndsTheWaitWithItsReason) {
  base::testing::TempDir tmp;
  const auto dir = tmp.path() / "app";
  auto first = si::claim(dir, "", milliseconds(1000));
  ASSERT_EQ(first.kind, Kind::First);
  // Its connections are accepted by the kernel but nobody reads them.
  auto later = si::claim(dir, "", milliseconds(300));
  EXPECT_EQ(later.kind, Kind::Unanswered);
  EXPECT_NE(later.reason.find(si::kLockFile), std::string::npos) << later.reason;
}

TEST(SingleInstance, AFolderTooDeepForASocketAddressStillWorks) {
  base::testing::TempDir tmp;
  auto dir = tmp.path();
  while (dir.string().size() < 2 * sizeof(sockaddr_un::sun_path)) dir /= "a-rather-long-folder-name";
  auto first = si::claim(dir, "", milliseconds(1000));
  ASSERT_EQ(first.kind, Kind::First) << first.reason;
  ASSERT_NE(first.instance->listener(), -1);
  EXPECT_TRUE(std::filesystem::exists(dir / si::kSocketFile));
  Answerer answerer(*first.instance);
  EXPECT_EQ(si::claim(dir, "", milliseconds(5000)).kind, Kind::Knocked);
}

TEST(SingleInstance, AnUnusableFolderLeavesTheStartUnguarded) {
  base::testing::TempDir tmp;
  base::testing::write_file(tmp.path() / "file", "not a folder");
  auto c = si::claim(tmp.path() / "file" / "app", "", milliseconds(100));
  EXPECT_EQ(c.kind, Kind::Unguarded);
  EXPECT_FALSE(c.reason.empty());
}

// Root started the application with this user's HOME once: its lock file
// stays behind, owned by root, and must not keep the user from the check.
TEST(SingleInstance, ALockFileRootLeftInTheUsersFolderStillServes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to leave a file of root's";
  base::testing::TempDir tmp;
  const uid_t user = 65534;  // nobody
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto dir = tmp.path() / "app";
  ASSERT_TRUE(base::make_private_dir(dir).ok());
  {
    auto as_root = si::claim(dir, "", milliseconds(1000));
    ASSERT_EQ(as_root.kind, Kind::First) << as_root.reason;
  }
  ASSERT_EQ(::chown(dir.c_str(), user, user), 0);  // the user's own folder
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(user) != 0 || ::setuid(user) != 0) _exit(10);
    auto first = si::claim(dir, "", milliseconds(1000));
    if (first.kind != Kind::First) _exit(11);
    int lock = ::open((dir / si::kLockFile).c_str(), O_RDONLY | O_CLOEXEC);
    if (lock < 0 || ::flock(lock, LOCK_EX | LOCK_NB) == 0) _exit(12);  // held, by the user's first
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// The folder is private, so another user cannot reach the socket; should it
// be opened up (a user's chmod), another user's knock is still not taken: it
// would let them raise this user's window, and tie up its reader.
TEST(SingleInstance, AKnockFromAnotherUserIsNotTaken) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to knock as another user";
  base::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const auto dir = tmp.path() / "app";
  auto first = si::claim(dir, "", milliseconds(1000));
  ASSERT_EQ(first.kind, Kind::First) << first.reason;
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  ASSERT_EQ(::chmod((dir / si::kSocketFile).c_str(), 0777), 0);

  // Another user connects and sends a valid request.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = (dir / si::kSocketFile).string();
    if (path.size() >= sizeof addr.sun_path) _exit(11);
    std::memcpy(addr.sun_path, path.data(), path.size());
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) _exit(12);
    if (::send(fd, "present\n", 8, MSG_NOSIGNAL) != 8) _exit(13);
    char c;
    // The connection is closed without an answer (reset: the request was
    // never read).
    const ssize_t n = ::recv(fd, &c, 1, 0);
    _exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 14);
  }
  // Its connection is waiting once the child has connected; until the child
  // has seen it closed, every pending connection is the other user's.
  int status = 0;
  pid_t done = 0;
  // Bounded for a child that never ends, not for a slow one: a loaded machine
  // took more than 5 s here.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (done == 0 && std::chrono::steady_clock::now() < deadline) {
    int fd = first.instance->accept_one();
    ASSERT_EQ(fd, -1) << "another user's connection was taken";
    std::this_thread::sleep_for(milliseconds(5));
    done = waitpid(child, &status, WNOHANG);
  }
  if (done == 0) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    FAIL() << "the other user's connection was never closed";
  }
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // This user's own knock is taken.
  Answerer answerer(*first.instance);
  EXPECT_EQ(si::claim(dir, "", milliseconds(5000)).kind, Kind::Knocked);
}

// Another user who could write the folder could hold its lock or answer on
// its socket: such a folder (or another user's) is not used at all, and the
// start runs unguarded with the folder's message. Run as root and as a desktop
// user (tests/instance).
TEST(SingleInstance, AFolderOthersCanWriteOrAnotherUsersIsNotUsed) {
  base::testing::TempDir tmp;
  std::vector<std::pair<std::filesystem::path, std::string>> refused;
  for (const unsigned mode : {0770u, 0707u, 01777u}) {
    const auto dir = tmp.path() / ("mode-" + std::to_string(mode));
    ASSERT_TRUE(base::make_private_dir(dir).ok());
    ASSERT_EQ(::chmod(dir.c_str(), mode), 0);
    char octal[8];
    std::snprintf(octal, sizeof octal, "%o", mode);
    std::string message = base::FOLDER_WRITABLE_BY_OTHERS_MESSAGE;
    message.replace(message.find("{}"), 2, dir.string());
    refused.emplace_back(dir, message.replace(message.find("{}"), 2, octal));
  }
  // Another user's: one root gives away, or, for a desktop user, one of root's.
  std::filesystem::path theirs = "/";
  std::string owner = "0";
  if (::geteuid() == 0) {
    theirs = tmp.path() / "theirs";
    ASSERT_TRUE(base::make_private_dir(theirs).ok());
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    owner = "65534";
  }
  std::string message = base::FOLDER_OF_OTHER_USER_MESSAGE;
  message.replace(message.find("{}"), 2, theirs.string());
  refused.emplace_back(theirs, message.replace(message.find("{}"), 2, owner));

  for (const auto& [dir, why] : refused) {
    auto c = si::claim(dir, "", milliseconds(1000));
    EXPECT_EQ(c.kind, Kind::Unguarded) << dir;
    EXPECT_EQ(c.reason, why);
    EXPECT_EQ(c.instance, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / si::kLockFile)) << dir;
    EXPECT_FALSE(std::filesystem::exists(dir / si::kSocketFile)) << dir;
  }
}

// A later start trusts only an answer from a process of its own user: one of
// another user's on the socket (root's instance in the user's folder, or
// whatever took the socket's place) is neither handed the request and the
// start-up token nor believed when it says the window was presented.
TEST(SingleInstance, AnAnswerFromAnotherUsersProcessIsNotTrusted) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  base::testing::TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);  // the other user reaches its own folder inside
  const auto dir = tmp.path() / "app";
  ASSERT_TRUE(base::make_private_dir(dir).ok());
  // The lock is held, as by a first instance.
  int lock = ::open((dir / si::kLockFile).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
  const auto theirs = tmp.path() / "theirs";
  ASSERT_TRUE(base::make_private_dir(theirs).ok());
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string their_socket = (theirs / "s").string();

  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ready[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(10);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (their_socket.size() >= sizeof addr.sun_path) _exit(11);
    std::memcpy(addr.sun_path, their_socket.data(), their_socket.size());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 4) != 0) _exit(12);
    (void)!::write(ready[1], "y", 1);
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 10000) != 1) _exit(13);
    int conn = ::accept(fd, nullptr, nullptr);
    if (conn < 0) _exit(14);
    // It claims at once that the window was presented, then looks for a request.
    (void)::send(conn, "presented\n", 10, MSG_NOSIGNAL);
    pollfd q{conn, POLLIN, 0};
    if (::poll(&q, 1, 5000) != 1) _exit(15);
    char c;
    _exit(::recv(conn, &c, 1, 0) > 0 ? 16 : 0);  // 16: it was sent the request
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  // Their socket takes the place of the first instance's.
  ASSERT_EQ(::rename(their_socket.c_str(), (dir / si::kSocketFile).c_str()), 0);

  auto later = si::claim(dir, "launcher-42_TIME1234", milliseconds(3000));
  EXPECT_EQ(later.kind, Kind::Unanswered);
  EXPECT_NE(later.reason.find("uid 65534"), std::string::npos) << later.reason;
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "16: the request reached another user's process";
  ::close(lock);
}

// What the first instance reads: one request line, nothing else.
TEST(SingleInstanceKnock, OnlyAPresentRequestIsHonoured) {
  struct Case {
    std::string sent;
    bool close_after;
    si::KnockReader::Step step;
    std::string token;
  } cases[] = {
      {"present\n", false, si::KnockReader::Step::Present, ""},
      {"present abc_TIME9\n", false, si::KnockReader::Step::Present, "abc_TIME9"},
      {"pres", false, si::KnockReader::Step::More, ""},
      {"pres", true, si::KnockReader::Step::Drop, ""},
      {"quit\n", false, si::KnockReader::Step::Drop, ""},
      {"presentx\n", false, si::KnockReader::Step::Drop, ""},
      {std::string(600, 'p'), false, si::KnockReader::Step::Drop, ""},
      {"present a\x01" "b\n", false, si::KnockReader::Step::Present, ""},
  };
  for (const auto& c : cases) {
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    ASSERT_EQ(::write(fds[1], c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    if (c.close_after) ::close(fds[1]);
    si::KnockReader reader(fds[0]);
    EXPECT_EQ(reader.read_some(), c.step) << c.sent;
    EXPECT_EQ(reader.startup_id(), c.token) << c.sent;
    if (!c.close_after) ::close(fds[1]);
  }
}

}  // namespace
