#include "docker/key_pair.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <thread>

#include "base/test_home.h"
#include "platform/fake_runner.h"
#include "platform/process.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;
using base::testing::read_file;
using base::testing::TempHome;
using base::testing::write_file;
using platform::FakeRunner;

// The id of a process that has ended (a child reaped at once).
pid_t ended_pid() {
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// The real ssh-keygen, counted.
class CountingRunner : public platform::ProcessRunner {
 public:
  base::Result<platform::Output> run(const platform::Command& cmd) override {
    if (cmd.program.find("ssh-keygen") != std::string::npos) ++keygens;
    return real_->run(cmd);
  }
  base::Status spawn_detached(const platform::Command& cmd) override { return real_->spawn_detached(cmd); }
  std::atomic<int> keygens{0};

 private:
  std::unique_ptr<platform::ProcessRunner> real_ = platform::make_posix_runner();
};

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

std::string first_two_fields(const std::string& line) {
  std::istringstream in(line);
  std::string a, b;
  in >> a >> b;
  return a + " " + b;
}

TEST(KeyPair, CreationsAtOnceMakeOnePairThatAllOfThemUse) {
  TempHome env;
  const std::string key = (env.home() / "tarnow_belfry").string();
  CountingRunner counting;
  platform::ScopedRunner scope(counting);
  std::vector<base::Status> results(4, base::err("not run"));
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&r, &key] { r = ensure_key_pair(key, "tarnow_belfry"); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(counting.keygens.load(), 1);
  EXPECT_EQ(names_in(env.home()), (std::vector<std::string>{"tarnow_belfry", "tarnow_belfry.pub"}));

  // The two files are one pair.
  platform::Command derive;
  derive.program = "ssh-keygen";
  derive.args = {"-y", "-f", key};
  auto derived = counting.run(derive);
  ASSERT_TRUE(derived.ok() && derived->success());
  EXPECT_EQ(first_two_fields(derived->out), first_two_fields(read_file(key + ".pub")));

  // Later creations keep it.
  const std::string before = read_file(key);
  ASSERT_TRUE(ensure_key_pair(key, "tarnow_belfry").ok());
  EXPECT_EQ(read_file(key), before);
  EXPECT_EQ(counting.keygens.load(), 2) << "the one creation and the check above";
}

TEST(KeyPair, ACreationCutShortLeavesNoHalfPairBehind) {
  TempHome env;
  const fs::path key = env.home() / "tarnow_belfry";
  // What a crashed run leaves: its temporary folder, half written.
  write_file(env.home() / (".tarnow_belfry.keygen-" + std::to_string(ended_pid()) + "-0") / "key", "HALF\n");

  FakeRunner fake;
  int runs = 0;
  fake.on_call({"-t", "ed25519"}, [&](const platform::Command& c) -> base::Result<platform::Output> {
    ++runs;
    write_file(c.args[3], "PRIVATE\n");  // ssh-keygen writes the private key first
    if (runs == 1) return FakeRunner::exit_with(1, "", "interrupted");
    write_file(c.args[3] + ".pub", "ssh-ed25519 AAAA k\n");
    return FakeRunner::ok();
  });
  platform::ScopedRunner scope(fake);
  auto failed = ensure_key_pair(key.string(), "tarnow_belfry");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "ssh-keygen failed");
  EXPECT_TRUE(names_in(env.home()).empty()) << "no private key without its public key, no temporary folder";

  ASSERT_TRUE(ensure_key_pair(key.string(), "tarnow_belfry").ok());
  EXPECT_EQ(read_file(key), "PRIVATE\n");
  EXPECT_EQ(read_file(key.string() + ".pub"), "ssh-ed25519 AAAA k\n");
  EXPECT_EQ(names_in(env.home()), (std::vector<std::string>{"tarnow_belfry", "tarnow_belfry.pub"}));
}


// A scripted ssh-keygen that writes a pair where it is told, after `during`.
void scripted_keygen(FakeRunner& fake, std::function<void()> during = {}) {
  fake.on_call({"-t", "ed25519"}, [during](const platform::Command& c) -> base::Result<platform::Output> {
    write_file(c.args[3], "NEW PRIVATE\n");
    write_file(c.args[3] + ".pub", "ssh-ed25519 NEW k\n");
    if (during) during();
    return FakeRunner::ok();
  });
}

std::string in_the_way(const fs::path& p) {
  return "Không thể tạo cặp khóa SSH: đã có tệp " + p.string() +
         " mà ứng dụng không tạo ra. Hãy đổi tên hoặc chuyển tệp đó đi rồi thử lại.";
}

// A user's "report.pub" beside a key name "report" that has no private key
// yet, or a file another program puts at either path while ssh-keygen runs:
// the creation fails naming it, and the file stays as it was.
TEST(KeyPair, NeverReplacesAFileAtThePairsPaths) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& key)> before, during;
    bool keygen_runs;
    bool pub_in_the_way;  // else the private key is
  } cases[] = {
      {"the user's .pub", [](const fs::path& k) { write_file(k.string() + ".pub", "MY REPORT\n"); }, {}, false, true},
      {"a dangling link at .pub", [](const fs::path& k) { fs::create_symlink("gone", k.string() + ".pub"); }, {},
       false, true},
      {".pub made meanwhile", {}, [](const fs::path& k) { write_file(k.string() + ".pub", "MY REPORT\n"); }, true,
       true},
      {"private key made meanwhile", {}, [](const fs::path& k) { write_file(k, "MY REPORT\n"); }, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempHome env;
    const fs::path key = env.home() / "report";
    if (c.before) c.before(key);
    FakeRunner fake;
    scripted_keygen(fake, c.during ? std::function<void()>([&] { c.during(key); }) : std::function<void()>());
    platform::ScopedRunner scope(fake);
    auto r = ensure_key_pair(key.string(), "report");
    ASSERT_FALSE(r.ok());
    const fs::path blocked = c.pub_in_the_way ? fs::path(key.string() + ".pub") : key;
    EXPECT_EQ(r.error(), in_the_way(blocked));
    EXPECT_EQ(fake.count({"-t", "ed25519"}), c.keygen_runs ? 1u : 0u);
    // Only the file in the way is left, as it was: no half pair, no lock, no temporary folder.
    EXPECT_EQ(names_in(env.home()), std::vector<std::string>{blocked.filename().string()});
    if (fs::is_symlink(fs::symlink_status(blocked)))
      EXPECT_EQ(fs::read_symlink(blocked), "gone");
    else
      EXPECT_EQ(read_file(blocked), "MY REPORT\n");
  }
}

// A run cut short after linking its public key but before its private key
// leaves its folder, whose key.pub is that very file: the next creation
// replaces that public key. A file of the same name and content that is not
// that file is the user's, and stays.
TEST(KeyPair, APublicKeyOfARunCutShortIsMendedAndOnlyThatOne) {
  for (bool same_file : {true, false}) {
    SCOPED_TRACE(same_file ? "the run's own public key" : "a copy that is not the run's file");
    TempHome env;
    const fs::path key = env.home() / "tarnow_belfry", pub = env.home() / "tarnow_belfry.pub";
    const fs::path stale = env.home() / (".tarnow_belfry.keygen-" + std::to_string(ended_pid()) + "-0");
    write_file(stale / "key", "OLD PRIVATE\n");
    write_file(stale / "key.pub", "ssh-ed25519 OLD k\n");
    if (same_file)
      fs::create_hard_link(stale / "key.pub", pub);
    else
      write_file(pub, "ssh-ed25519 OLD k\n");
    FakeRunner fake;
    scripted_keygen(fake);
    platform::ScopedRunner scope(fake);
    auto r = ensure_key_pair(key.string(), "tarnow_belfry");
    if (same_file) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(read_file(key), "NEW PRIVATE\n");
      EXPECT_EQ(read_file(pub), "ssh-ed25519 NEW k\n");
      EXPECT_EQ(names_in(env.home()), (std::vector<std::string>{"tarnow_belfry", "tarnow_belfry.pub"}));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), in_the_way(pub));
      EXPECT_EQ(read_file(pub), "ssh-ed25519 OLD k\n");
      EXPECT_EQ(names_in(env.home()), std::vector<std::string>{"tarnow_belfry.pub"});
    }
  }
}

// The lock among processes is a write lock on a file opened for writing
// beside the key (what a home on NFS can carry; a folder opened read-only
// cannot), held while ssh-keygen runs and gone with the pair made. A holder
// that keeps it too long makes the creation fail, naming the lock.
TEST(KeyPair, LocksAFileOpenedForWritingAndWaitsForItWithinALimit) {
  TempHome env;
  const fs::path key = env.home() / "tarnow_belfry";
  const std::string lock = key_pair_lock_path(key.string());
  EXPECT_EQ(lock, (env.home() / ".tarnow_belfry.keygen.lock").string());
  auto held_by_another = [&] {
    int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    bool held = ::fcntl(fd, F_OFD_GETLK, &probe) == 0 && probe.l_type == F_WRLCK;
    ::close(fd);
    return held;
  };

  {
    // Held by someone else for longer than the wait.
    int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &whole), 0);
    FakeRunner fake;
    scripted_keygen(fake);
    platform::ScopedRunner scope(fake);
    auto r = ensure_key_pair(key.string(), "tarnow_belfry", std::chrono::milliseconds(300));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Không thể tạo cặp khóa SSH " + key.string() + ": một tiến trình khác giữ khóa " + lock +
                             " quá lâu. Vui lòng thử lại sau.");
    EXPECT_EQ(fake.count({"-t", "ed25519"}), 0u);
    EXPECT_TRUE(fs::exists(lock)) << "the holder's lock file is not the waiter's to remove";
    ::close(fd);
  }

  FakeRunner fake;
  bool locked_while_running = false;
  scripted_keygen(fake, [&] { locked_while_running = held_by_another(); });
  platform::ScopedRunner scope(fake);
  ASSERT_TRUE(ensure_key_pair(key.string(), "tarnow_belfry").ok());
  EXPECT_TRUE(locked_while_running);
  EXPECT_EQ(names_in(env.home()), (std::vector<std::string>{"tarnow_belfry", "tarnow_belfry.pub"}));
}

// A FIFO or a device where the public key should be cannot hold its reader.
TEST(KeyPair, ThePublicKeyIsReadOnlyAsABoundedRegularFile) {
  TempHome env;
  const fs::path pub = env.home() / "k.pub";
  write_file(pub, "ssh-ed25519 AAAA k\n");
  EXPECT_EQ(*read_public_key(pub.string()), "ssh-ed25519 AAAA k\n");
  fs::remove(pub);
  EXPECT_EQ(read_public_key(pub.string()).error(), "No such file or directory (os error 2)");
  ASSERT_EQ(::mkfifo(pub.c_str(), 0600), 0);
  auto said = base::testing::in_child([&] {
    auto r = read_public_key(pub.string());
    return r.ok() ? std::string("read") : r.error();
  });
  ASSERT_TRUE(said.has_value()) << "the read hung";
  EXPECT_EQ(*said, "Không thể đọc " + pub.string() + ": đây không phải là tệp thông thường.");
}

}  // namespace
}  // namespace docker::container
