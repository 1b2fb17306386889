#include "docker/rebuild_lock.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/test_home.h"
#include "docker/actions.h"
#include "docker/inspect_fixture.h"
#include "docker/recreate.h"
#include "docker/selection.h"
#include "platform/fake_runner.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The rebuild locks live beside the state file: each run of the unit tests
// gets a home of its own, so that test programs running at the same time,
// which use the same sandbox names, never hold each other's locks, and no
// test takes the locks of the user's own application.
class OwnHome : public ::testing::Environment {
 public:
  void SetUp() override { home_.emplace("tbtest-unit-home"); }
  void TearDown() override { home_.reset(); }

 private:
  std::optional<base::testing::TempHome> home_;
};
const auto* const kOwnHome = ::testing::AddGlobalTestEnvironment(new OwnHome);

// Another process of this user that holds the lock of `name` until
// release(), as another instance of the application would: a flock on the
// same file, opened for writing. The child does nothing but system calls, so
// that no lock of this (multi-threaded) process is needed after the fork.
class OtherProcess {
 public:
  explicit OtherProcess(const std::string& name) {
    auto folder = lock_folder();
    if (!folder.ok()) return;
    const std::string path = *folder + "/rebuild-" + lock_key(name) + ".lock";
    int up[2], down[2];
    if (::pipe(up) != 0 || ::pipe(down) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);  // its read then ends when the parent closes its end
      const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
      char c = fd >= 0 && ::flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
      (void)!::write(up[1], &c, 1);
      (void)!::read(down[0], &c, 1);
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    release_fd_ = down[1];
    pollfd p{up[0], POLLIN, 0};
    char c = 0;
    held_ = ::poll(&p, 1, 10000) == 1 && ::read(up[0], &c, 1) == 1 && c == 'y';
    ::close(up[0]);
  }
  ~OtherProcess() { release(); }
  bool held() const { return held_; }
  void release() {
    if (release_fd_ < 0) return;
    ::close(release_fd_);  // the child's read ends, and so does the child
    release_fd_ = -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

 private:
  pid_t pid_ = -1;
  int release_fd_ = -1;
  bool held_ = false;
};

TEST(RebuildLock, LivesBesideTheStateFileInAFolderOfTheUsersOwn) {
  base::testing::TempHome home("tbtest-lock-home");
  base::testing::ScopedEnv tmp("TMPDIR", "/nonexistent/tbtest-tmp");  // the temporary folder plays no part
  auto lock = RebuildLock::acquire("box");
  ASSERT_TRUE(lock.ok()) << lock.error();
  const fs::path dir = home.data() / base::kAppIdentifier / "locks";
  EXPECT_EQ(*lock_folder(), dir.string());
  EXPECT_EQ(base::testing::mode_of(dir), 0700u);
  EXPECT_TRUE(fs::is_regular_file(dir / "rebuild-box.lock"));
}

TEST(RebuildLock, AnotherProcessHoldingItMakesAWaitEndWithAMessage) {
  OtherProcess other("box");
  ASSERT_TRUE(other.held());
  auto tried = RebuildLock::try_acquire("box");
  ASSERT_TRUE(tried.ok()) << tried.error();
  EXPECT_EQ(*tried, nullptr);

  const auto began = std::chrono::steady_clock::now();
  auto waited = RebuildLock::acquire("box", 1s);
  EXPECT_GE(std::chrono::steady_clock::now() - began, 1s);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(),
            "Sandbox \"box\" đang được thay đổi ở nơi khác (dựng lại, đổi tên hoặc xoá) và chưa xong sau 1 giây. "
            "Vui lòng thử lại sau.");
  // Another name is free meanwhile.
  EXPECT_TRUE(RebuildLock::acquire("other", 1s).ok());

  other.release();
  auto after = RebuildLock::acquire("box", 5s);
  ASSERT_TRUE(after.ok()) << after.error();
}

// No lock, no change: never a lock of this process alone, which another
// instance of the application would not see.
TEST(RebuildLock, AFolderThatCannotBeMadeFailsTheOperationsThatNeedIt) {
  base::testing::TempDir dir("tbtest-lock-file");
  base::testing::ScopedEnv data("XDG_DATA_HOME", dir.write("not-a-folder", "x").string());
  (void)selection::active_runtime();
  platform::FakeRunner fake;
  testing::labelled(fake);
  fake.on({"version"}, platform::FakeRunner::ok("20.10.24\n"));
  platform::ScopedRunner scope(fake);

  const std::string prefix = "Không thể khoá sandbox \"box\" để thay đổi: ";
  auto lock = RebuildLock::acquire("box");
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error().substr(0, prefix.size()), prefix) << lock.error();
  auto tried = RebuildLock::try_acquire("box");
  ASSERT_FALSE(tried.ok());

  auto rebuilt = recreate_preserving(testing::record_from(testing::ContainerJson("box")), 24000, {});
  ASSERT_FALSE(rebuilt.ok());
  EXPECT_EQ(rebuilt.error().substr(0, prefix.size()), prefix);
  auto removed = destroy_container("box");
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().substr(0, prefix.size()), prefix);
  for (const auto& a : fake.arg_lists()) {
    ASSERT_FALSE(a.empty());
    EXPECT_TRUE(a[0] == "version" || a[0] == "--version" || a[0] == "container") << a[0];
  }
}

// A lock file in a folder that another user could write holds nobody off:
// the application-data folder is checked too, not only "locks" in it. Run as
// root and as a desktop user (tests/instance).
TEST(OwnFolderRebuildLock, AnApplicationFolderOthersCanWriteGivesNoLock) {
  base::testing::TempHome home("tbtest-lock-open");
  const fs::path app_dir = home.data() / base::kAppIdentifier;
  fs::create_directories(app_dir);
  ASSERT_EQ(::chmod(app_dir.c_str(), 0777), 0);
  std::string why = base::FOLDER_WRITABLE_BY_OTHERS_MESSAGE;
  why.replace(why.find("{}"), 2, app_dir.string());
  why.replace(why.find("{}"), 2, "777");
  auto lock = RebuildLock::acquire("box", 1s);
  ASSERT_FALSE(lock.ok());
  EXPECT_EQ(lock.error(), "Không thể khoá sandbox \"box\" để thay đổi: " + why);
  EXPECT_FALSE(fs::exists(app_dir / "locks"));
}

TEST(RebuildLock, OneThreadMayTakeItAgainOthersWait) {
  auto outer = RebuildLock::acquire("box");
  ASSERT_TRUE(outer.ok());
  {
    auto inner = RebuildLock::acquire("box", 0ms);
    ASSERT_TRUE(inner.ok()) << inner.error();
    EXPECT_TRUE(RebuildLock::held_here(lock_key("box")));
  }
  EXPECT_TRUE(RebuildLock::held_here(lock_key("box")));
  bool other_got_it = true;
  std::thread other([&] {
    auto tried = RebuildLock::try_acquire("box");
    other_got_it = !tried.ok() || *tried != nullptr;
  });
  other.join();
  EXPECT_FALSE(other_got_it);
  outer->reset();
  EXPECT_FALSE(RebuildLock::held_here(lock_key("box")));
  std::thread after([&] {
    auto tried = RebuildLock::try_acquire("box");
    other_got_it = tried.ok() && *tried != nullptr;
  });
  after.join();
  EXPECT_TRUE(other_got_it);
}

// A rename a -> b and a rename b -> a at the same time each need both names:
// taken in one order, neither waits for the other for ever.
TEST(RebuildLock, TwoNamesTakenInOneOrderNeverDeadlock) {
  std::atomic<int> failures{0};
  auto work = [&](std::vector<std::string> names) {
    for (int i = 0; i < 200; ++i) {
      auto held = acquire_all(names, 5s);
      if (!held.ok()) ++failures;
    }
  };
  std::thread one(work, std::vector<std::string>{"a", "b"});
  std::thread two(work, std::vector<std::string>{"b", "a"});
  one.join();
  two.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace docker::container
