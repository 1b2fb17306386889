#include "platform/child_groups.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/app_handle.h"
#include "base/test_home.h"
#include "platform/process.h"

namespace platform::child_groups {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRoleEnv = "TBTEST_CHILD_GROUPS_ROLE";
constexpr const char* kRoleDirEnv = "TBTEST_CHILD_GROUPS_DIR";

fs::path app_dir() { return *base::user_data_dir() / base::kAppIdentifier; }

// This test program run again with kRoleEnv set plays an application that
// records its children and waits for one that started a process of its own
// (a wrapper and its real engine). The test kills it, as a crash would.
// Runs before main: the role never reaches the tests.
[[maybe_unused]] const bool kPlaysARole = [] {
  const char* role = std::getenv(kRoleEnv);
  const char* dir = std::getenv(kRoleDirEnv);
  if (!role || std::string(role) != "recording parent" || !dir) return false;
  if (!record_in(app_dir()).ok()) ::_exit(2);
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "sleep 300 & echo $! > \"$1/grandchild.new\"; mv \"$1/grandchild.new\" \"$1/grandchild\";"
            "echo $$ > \"$1/child.new\"; mv \"$1/child.new\" \"$1/child\"; wait",
            "sh", dir};
  (void)make_posix_runner()->run(c);
  ::_exit(3);  // only when the child ended by itself
}();

// Running: neither gone nor ended and waiting for its parent to reap it.
bool running(pid_t pid) {
  auto f = facts_of(pid);
  return f && f->state != 'Z' && f->state != 'X';
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds bound = 30s) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

pid_t read_pid(const fs::path& p) {
  std::ifstream in(p);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

// The record files left under children/.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The used slots of a record file, each "<pid> <start> <session>".
std::vector<std::string> used_slots(const fs::path& file) {
  const std::string text = base::testing::read_file(file);
  std::vector<std::string> out;
  for (size_t at = 0; at + kSlotSize <= text.size(); at += kSlotSize)
    if (text[at] != '\0') out.push_back(text.substr(at, text.find('\n', at) - at));
  return out;
}

// A slot as a child writes it.
std::string slot(pid_t pid, long long start, pid_t session) {
  std::string line = std::to_string(pid) + " " + std::to_string(start) + " " + std::to_string(session) + "\n";
  line.resize(kSlotSize, '\0');
  return line;
}

// Records this process's children for the life of the object.
class Recording {
 public:
  explicit Recording(const fs::path& dir) { ok_ = record_in(dir).ok(); }
  ~Recording() { stop_recording(); }
  bool ok() const { return ok_; }

 private:
  bool ok_ = false;
};

TEST(ChildGroups, EachWaitedForChildIsRecordedWhileItRunsAndNoRecordOutlivesIt) {
  base::testing::TempHome home("tbtest-children");
  base::testing::TempDir scratch;
  Recording recording(app_dir());
  ASSERT_TRUE(recording.ok());
  const std::string* file = recording_file();
  ASSERT_NE(file, nullptr);
  ASSERT_EQ(fs::path(*file).parent_path(), app_dir() / kFolder);

  // The child prints its record, then its pid, start time and session as
  // the kernel tells them: the two lines agree.
  auto runner = make_posix_runner();
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c",
            "tr '\\000' '\\n' < \"$1\" | grep \"^$$ \"; set -- $(sed 's/.*) //' /proc/$$/stat); echo \"$$ ${20} $4\"",
            "sh", *file};
  auto r = runner->run(c);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success()) << r->err;
  const auto nl = r->out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r->out;
  EXPECT_EQ(r->out.substr(0, nl + 1), r->out.substr(nl + 1));
  EXPECT_GT(r->out.size(), 6u);
  EXPECT_TRUE(used_slots(*file).empty());

  // However a run ends, its record goes with it.
  auto garbage = scratch.write("garbage", std::string("\x7f\x01\x02garbage\n"), fs::perms::owner_all);
  struct Case {
    const char* what;
    Command cmd;
  } cases[] = {
      {"ends by itself", [] { Command k; k.program = "/bin/true"; return k; }()},
      {"killed at its limit", [] {
         Command k;
         k.program = "/bin/sh";
         k.args = {"-c", "exec sleep 30"};
         k.timeout = 200ms;
         return k;
       }()},
      {"cannot start", [&] { Command k; k.program = garbage.string(); return k; }()},
  };
  for (const auto& tc : cases) {
    (void)runner->run(tc.cmd);
    EXPECT_TRUE(used_slots(*file).empty()) << tc.what;
  }

  // A detached child (an application opened for the user) is not recorded.
  const fs::path said = scratch / "said";
  Command d;
  d.program = "/bin/sh";
  d.args = {"-c",
            "if tr '\\000' '\\n' < \"$1\" | grep -q \"^$$ \"; then echo recorded; else echo not; fi > \"$2.new\";"
            "mv \"$2.new\" \"$2\"",
            "sh", *file, said.string()};
  ASSERT_TRUE(runner->spawn_detached(d).ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(said); }));
  EXPECT_EQ(base::testing::read_file(said), "not\n");
}

// The application killed while it waits for a child that started a process
// of its own: the child dies with it, and the next start ends what the child
// left running.
TEST(ChildGroups, AChildDiesWithItsParentAndWhatItStartedEndsAtTheNextStart) {
  base::testing::TempHome home("tbtest-children");
  base::testing::TempDir scratch;
  base::testing::ScopedEnv role(kRoleEnv, "recording parent");
  base::testing::ScopedEnv role_dir(kRoleDirEnv, scratch.path().string());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::execl(self.c_str(), self.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  const bool started = wait_until([&] { return fs::exists(scratch / "child") || !running(parent); });
  pid_t child = read_pid(scratch / "child"), grandchild = read_pid(scratch / "grandchild");
  ::kill(parent, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WIFSIGNALED(status)) << "the recording parent ended by itself, status " << status;
  ASSERT_GT(child, 0);
  ASSERT_GT(grandchild, 0);

  EXPECT_TRUE(wait_until([&] { return !running(child); }, 10s)) << "the child " << child << " outlived its parent";
  // Out of the parent-death signal's reach, in the child's group.
  EXPECT_TRUE(running(grandchild));
  ASSERT_EQ(entries(app_dir() / kFolder).size(), 1u);

  auto left = end_leftovers(app_dir(), 10s);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->ended, 1);
  EXPECT_EQ(left->still_running, 0);
  EXPECT_FALSE(running(grandchild)) << "what the child started outlived the next start";
  EXPECT_TRUE(entries(app_dir() / kFolder).empty()) << "the ended run's record file stays";
  for (pid_t p : {child, grandchild})
    if (running(p)) ::kill(p, SIGKILL);
}

// A process of its own group, started for a case: sleeps until killed.
// `uid`: the user it runs as (root only can start one of another user).
pid_t start_leader(std::optional<uid_t> uid = std::nullopt) {
  pid_t p = ::fork();
  if (p == 0) {
    ::setpgid(0, 0);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (p > 0) ::setpgid(p, p);
  return p;
}

// Only a group that an ended run recorded, whose processes are provably the
// ones recorded, is ended; every other record names something that may be
// anyone's now.
TEST(ChildGroups, OnlyAnEndedRunsOwnGroupsAreEnded) {
  base::testing::TempHome home("tbtest-children");
  const auto self = facts_of(::getpid());
  ASSERT_TRUE(self.has_value());
  ASSERT_FALSE(boot_id().empty());
  std::string other_boot = boot_id();
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  // This process's pid with a later start time names an ended run.
  const std::string ended_run = run_name(boot_id(), ::getpid(), self->start + 1);

  struct Case {
    const char* what;
    std::string run;
    long long start_change = 0;  // recorded start time minus the leader's own
    pid_t session_change = 0;
    std::optional<uid_t> uid;
    bool ended;
    bool record_stays;  // its run's file still holds it
  };
  std::vector<Case> cases = {
      {"an ended run's leader, as recorded", ended_run, 0, 0, std::nullopt, true, false},
      {"the pid went to a later process", ended_run, -1, 0, std::nullopt, false, false},
      {"another session than recorded", ended_run, 0, 1, std::nullopt, false, false},
      {"recorded on another boot", run_name(other_boot, 1, 1), 0, 0, std::nullopt, false, false},
      {"a run still going", run_name(boot_id(), ::getpid(), self->start), 0, 0, std::nullopt, false, true},
  };
  if (::geteuid() == 0)  // only root could signal it at all
    cases.push_back({"another user's process", ended_run, 0, 0, uid_t(65534), false, false});

  const fs::path children = app_dir() / kFolder;
  std::vector<pid_t> leaders;
  std::vector<fs::path> records;
  for (const auto& c : cases) {
    pid_t p = start_leader(c.uid);
    ASSERT_GT(p, 0);
    leaders.push_back(p);
    // Once it runs sleep, it is in its group and of its user.
    ASSERT_TRUE(wait_until([&] {
      auto f = facts_of(p);
      return f && f->pgid == p && base::testing::read_file("/proc/" + std::to_string(p) + "/comm") == "sleep\n";
    })) << c.what;
    const auto f = facts_of(p);
    ASSERT_TRUE(f.has_value());
    const fs::path record = children / c.run;
    const std::string before = fs::exists(record) ? base::testing::read_file(record) : "";
    base::testing::write_file(
        record, before + slot(p, static_cast<long long>(f->start) + c.start_change, f->session + c.session_change));
    records.push_back(record);
  }

  auto left = end_leftovers(app_dir(), 10s);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->ended, 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!running(leaders[i]), cases[i].ended) << cases[i].what;
    bool kept = false;
    if (fs::exists(records[i]))
      for (const auto& line : used_slots(records[i]))
        kept = kept || line.rfind(std::to_string(leaders[i]) + " ", 0) == 0;
    EXPECT_EQ(kept, cases[i].record_stays) << cases[i].what;
  }
  for (pid_t p : leaders) {
    ::kill(p, SIGKILL);
    ::waitpid(p, nullptr, 0);
  }
}

TEST(ChildGroups, AFolderOthersCanWriteIsNeitherSweptNorRecordedIn) {
  base::testing::TempHome home("tbtest-children");
  fs::create_directories(app_dir() / kFolder);
  fs::permissions(app_dir(), fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  EXPECT_FALSE(end_leftovers(app_dir(), 1s).ok());
  EXPECT_FALSE(record_in(app_dir()).ok());
  EXPECT_EQ(recording_file(), nullptr);
}

}  // namespace
}  // namespace platform::child_groups
