#include "platform/child_groups.h"

#include <signal.h>
#include <sys/stat.h>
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

bool running(pid_t pid);
void write_text(const fs::path& p, const std::string& text);
pid_t wait_for_pid(const fs::path& p);
int pid_reuse_in_namespace(const fs::path& dir);

// The same program run as the first process of a pid namespace of its own
// (where it picks the pids that forks get) plays the pid-reuse case: see
// pid_reuse_in_namespace.
[[maybe_unused]] const bool kPlaysPidReuse = [] {
  const char* role = std::getenv(kRoleEnv);
  const char* dir = std::getenv(kRoleDirEnv);
  if (!role || std::string(role) != "pid reuse" || !dir) return false;
  ::_exit(pid_reuse_in_namespace(dir));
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

void write_text(const fs::path& p, const std::string& text) {
  const fs::path part = p.string() + ".new";
  std::ofstream(part) << text;
  fs::rename(part, p);
}

// The pid a process of the case wrote to `p`, once it has; 0 after 30 s.
pid_t wait_for_pid(const fs::path& p) {
  if (!wait_until([&] { return fs::exists(p); })) return 0;
  return read_pid(p);
}

// As the first process of a pid namespace: a run records two children and
// is killed while it waits for them, as a crash would; both die with it.
// One started a process that lives on in its group (the run's, to be
// ended); the other's group ends with it, its pid is free, and a later job
// of the session takes that pid (ns_last_pid picks it), makes itself a group
// leader, starts a process in that group and exits. Then the start's
// clean-up runs. Writes what it saw to `dir`/result; 0 when the case could
// be set up.
int pid_reuse_in_namespace(const fs::path& dir) {
  pid_t run = ::fork();
  if (run < 0) return 10;
  if (run == 0) {
    if (!record_in(app_dir()).ok()) ::_exit(2);
    auto start = [&](const std::string& script) {
      Command c;
      c.program = "/bin/sh";
      c.args = {"-c", script, "sh", dir.string()};
      (void)make_posix_runner()->run(c);
    };
    std::thread held([&] { start("echo $$ > \"$1/held.new\"; mv \"$1/held.new\" \"$1/held\"; exec sleep 300"); });
    start("sleep 300 & echo $! > \"$1/engine.new\"; mv \"$1/engine.new\" \"$1/engine\"; wait");
    held.join();
    ::_exit(3);
  }
  const pid_t held = wait_for_pid(dir / "held"), engine = wait_for_pid(dir / "engine");
  ::kill(run, SIGKILL);
  // Everything that ends here is this process's to reap, so that its pid is free.
  if (!wait_until([&] {
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        return !facts_of(run) && !facts_of(held);
      }))
    return 11;
  if (held <= 0 || engine <= 0 || !running(engine)) return 12;

  {
    std::ofstream last("/proc/sys/kernel/ns_last_pid");
    last << held - 1 << std::flush;
    if (!last) return 15;
  }
  pid_t job = ::fork();
  if (job == 0) {
    ::setpgid(0, 0);
    pid_t sleeper = ::fork();
    if (sleeper == 0) {
      ::execl("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    write_text(dir / "unrelated", std::to_string(sleeper));
    ::_exit(0);
  }
  if (job != held) return 13;
  (void)::waitpid(job, nullptr, 0);
  const pid_t unrelated = wait_for_pid(dir / "unrelated");
  if (unrelated <= 0 || !wait_until([&] {
        auto f = facts_of(unrelated);
        return f && f->pgid == held && base::testing::read_file("/proc/" + std::to_string(unrelated) + "/comm") == "sleep\n";
      }))
    return 14;

  auto left = end_leftovers(app_dir(), 10s);
  std::string result;
  if (!left.ok()) {
    result = "error " + left.error() + "\n";
  } else {
    result = "ended " + std::to_string(left->ended) + "\n";
    result += std::string("engine ") + (running(engine) ? "running" : "gone") + "\n";
    result += std::string("unrelated ") + (running(unrelated) ? "running" : "gone") + "\n";
    for (const auto& line : left->left) result += line + "\n";
  }
  result += "unrelated pid " + std::to_string(unrelated) + "\n";
  ::kill(engine, SIGKILL);
  ::kill(unrelated, SIGKILL);
  write_text(dir / "result", result);
  return 0;
}

// The record files left under children/.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  return out;
}

// The token in a record file's first slot.
std::string token_of(const fs::path& file) {
  const std::string text = base::testing::read_file(file);
  if (text.size() < kSlotSize || text.compare(0, 6, "token ") != 0) return "";
  return text.substr(6, text.find('\n') - 6);
}

// The used slots of a record file after the token's, each "<pid> <start> <session>".
std::vector<std::string> used_slots(const fs::path& file) {
  const std::string text = base::testing::read_file(file);
  std::vector<std::string> out;
  for (size_t at = kSlotSize; at + kSlotSize <= text.size(); at += kSlotSize)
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

  // The child carries this run's token, whatever token the application
  // itself inherited, and only that one.
  const std::string token = token_of(*file);
  ASSERT_EQ(token.size(), 32u) << base::testing::read_file(*file);
  base::testing::ScopedEnv inherited(kTokenVariable, std::string(32, '0'));
  Command t;
  t.program = "/bin/sh";
  t.args = {"-c", "printf '%s\\n' \"$TARNOW_RUN_TOKEN\"; tr '\\000' '\\n' < /proc/$$/environ | grep -c ^TARNOW_RUN_TOKEN="};
  auto tr = runner->run(t);
  ASSERT_TRUE(tr.ok()) << tr.error();
  EXPECT_EQ(tr->out, token + "\n1\n");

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

  // A detached child (an application opened for the user) is not recorded
  // and carries no token.
  const fs::path said = scratch / "said";
  Command d;
  d.program = "/bin/sh";
  d.args = {"-c",
            "if tr '\\000' '\\n' < \"$1\" | grep -q \"^$$ \"; then echo recorded; else echo not; fi > \"$2.new\";"
            "echo \"${TARNOW_RUN_TOKEN-none}\" >> \"$2.new\"; mv \"$2.new\" \"$2\"",
            "sh", *file, said.string()};
  ASSERT_TRUE(runner->spawn_detached(d).ok());
  ASSERT_TRUE(wait_until([&] { return fs::exists(said); }));
  EXPECT_EQ(base::testing::read_file(said), "not\nnone\n");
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
// `uid`: the user it runs as (root only can start one of another user);
// `environment`: its whole environment.
pid_t start_leader(std::optional<uid_t> uid, const std::vector<std::string>& environment) {
  std::vector<char*> envp;
  for (const auto& e : environment) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t p = ::fork();
  if (p == 0) {
    ::setpgid(0, 0);
    if (uid && (::setgid(*uid) != 0 || ::setuid(*uid) != 0)) ::_exit(126);
    ::execle("/bin/sleep", "sleep", "300", static_cast<char*>(nullptr), envp.data());
    ::_exit(127);
  }
  if (p > 0) ::setpgid(p, p);
  return p;
}

bool names_pid(const std::vector<std::string>& lines, pid_t pid) {
  const std::string needle = "left process " + std::to_string(pid) + " ";
  for (const auto& l : lines)
    if (l.rfind(needle, 0) == 0) return true;
  return false;
}

// Only a group that an ended run recorded, and in it only a process that
// carries that run's token, is ended; every other record names something
// that may be anyone's now, and what is left in a recorded group is said.
TEST(ChildGroups, OnlyAnEndedRunsOwnProcessesAreEnded) {
  base::testing::TempHome home("tbtest-children");
  const auto self = facts_of(::getpid());
  ASSERT_TRUE(self.has_value());
  ASSERT_FALSE(boot_id().empty());
  std::string other_boot = boot_id();
  other_boot[0] = other_boot[0] == '0' ? '1' : '0';
  // This process's pid with a later start time names an ended run; one
  // later still, an ended run whose record holds no token.
  const std::string ended_run = run_name(boot_id(), ::getpid(), self->start + 1);
  const std::string tokenless_run = run_name(boot_id(), ::getpid(), self->start + 2);
  const std::string token(32, 'a'), other_token(32, 'b');

  enum class Carries { Token, OtherToken, Nothing };
  struct Case {
    const char* what;
    std::string run;
    Carries carries = Carries::Token;
    long long start_change = 0;  // recorded start time minus the leader's own
    pid_t session_change = 0;
    std::optional<uid_t> uid;
    bool ended;
    bool said;          // a line of `left` names it
    bool record_stays;  // its run's file still holds it
  };
  std::vector<Case> cases = {
      {"an ended run's leader, as recorded, with its token", ended_run, Carries::Token, 0, 0, {}, true, false, false},
      {"as recorded but without the token (a later job took the group)", ended_run, Carries::Nothing, 0, 0, {}, false,
       true, false},
      {"as recorded but with another run's token", ended_run, Carries::OtherToken, 0, 0, {}, false, true, false},
      {"the pid went to a later process", ended_run, Carries::Token, -1, 0, {}, false, true, false},
      {"another session than recorded", ended_run, Carries::Token, 0, 1, {}, false, true, false},
      {"the run's record holds no token", tokenless_run, Carries::Token, 0, 0, {}, false, true, false},
      {"recorded on another boot", run_name(other_boot, 1, 1), Carries::Token, 0, 0, {}, false, false, false},
      {"a run still going", run_name(boot_id(), ::getpid(), self->start), Carries::Token, 0, 0, {}, false, false,
       true},
  };
  if (::geteuid() == 0)  // only root could signal it at all
    cases.push_back({"another user's process", ended_run, Carries::Token, 0, 0, uid_t(65534), false, false, false});

  const fs::path children = app_dir() / kFolder;
  std::vector<pid_t> leaders;
  std::vector<fs::path> records;
  for (const auto& c : cases) {
    std::vector<std::string> environment = {"PATH=/usr/bin:/bin"};
    if (c.carries != Carries::Nothing)
      environment.push_back(std::string(kTokenVariable) + "=" + (c.carries == Carries::Token ? token : other_token));
    pid_t p = start_leader(c.uid, environment);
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
    std::string before = fs::exists(record) ? base::testing::read_file(record) : "";
    if (before.empty()) before = c.run == tokenless_run ? std::string(kSlotSize, '\0') : token_slot(token);
    base::testing::write_file(
        record, before + slot(p, static_cast<long long>(f->start) + c.start_change, f->session + c.session_change));
    records.push_back(record);
  }

  auto left = end_leftovers(app_dir(), 10s);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->ended, 1);
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(!running(leaders[i]), cases[i].ended) << cases[i].what;
    EXPECT_EQ(names_pid(left->left, leaders[i]), cases[i].said) << cases[i].what;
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

// The case that pids and groups cannot tell apart: the recorded group's
// leader died with the run, a later job of the same session took its pid,
// made itself a group leader, started a process in that group and exited.
// Played in a pid namespace of its own, where the job can be given that pid.
TEST(ChildGroups, AProcessInARecordedGroupThatIsNotTheRunsIsLeftAndSaid) {
  base::testing::TempHome home("tbtest-children");
  base::testing::TempDir scratch;
  base::testing::ScopedEnv role(kRoleEnv, "pid reuse");
  base::testing::ScopedEnv role_dir(kRoleDirEnv, scratch.path().string());
  const fs::path self = fs::read_symlink("/proc/self/exe");
  Command c;
  c.program = "unshare";
  // Root makes the namespace as it is; anyone else as root of a user namespace.
  if (::geteuid() != 0) c.args = {"--user", "--map-root-user"};
  for (const char* a : {"--pid", "--fork", "--mount-proc"}) c.args.push_back(a);
  c.args.push_back(self.string());
  auto r = make_posix_runner()->run(c);
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(r->success()) << "the case could not be set up, status " << r->exit_code << ": " << r->err;
  const std::string result = base::testing::read_file(scratch / "result");
  EXPECT_NE(result.find("ended 1\n"), std::string::npos) << result;
  EXPECT_NE(result.find("engine gone\n"), std::string::npos) << "what the run left running lives on:\n" << result;
  EXPECT_NE(result.find("unrelated running\n"), std::string::npos) << "a process that is not the run's was ended:\n"
                                                                     << result;
  const size_t at = result.find("unrelated pid ");
  ASSERT_NE(at, std::string::npos) << result;
  const std::string pid = result.substr(at + 14, result.find('\n', at) - at - 14);
  EXPECT_NE(result.find("left process " + pid + " (sleep) of group "), std::string::npos) << result;
  EXPECT_NE(result.find("it does not carry the ended run's token"), std::string::npos) << result;
}

// What else may lie in children/ (a FIFO, a link, a folder, garbage under
// a run's name) neither hangs the start nor ends a process, even one that
// carries the token the entry seems to give.
TEST(ChildGroups, WhatIsNotARecordFileEndsNothing) {
  base::testing::TempHome home("tbtest-children");
  base::testing::TempDir scratch;
  const auto self = facts_of(::getpid());
  ASSERT_TRUE(self.has_value());
  const std::string token(32, 'c');
  pid_t p = start_leader(std::nullopt, {"PATH=/usr/bin:/bin", std::string(kTokenVariable) + "=" + token});
  ASSERT_GT(p, 0);
  ASSERT_TRUE(wait_until([&] {
    auto f = facts_of(p);
    return f && f->pgid == p && base::testing::read_file("/proc/" + std::to_string(p) + "/comm") == "sleep\n";
  }));
  const auto f = facts_of(p);
  ASSERT_TRUE(f.has_value());
  const std::string record = token_slot(token) + slot(p, static_cast<long long>(f->start), f->session);
  const fs::path children = app_dir() / kFolder;
  fs::create_directories(children);
  auto run = [&](unsigned long long n) { return children / run_name(boot_id(), ::getpid(), self->start + n); };
  const fs::path elsewhere = scratch.write("record", record, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(::mkfifo(run(1).c_str(), 0600), 0);
  fs::create_symlink(elsewhere, run(2));
  fs::create_directory(run(3));
  base::testing::write_file(run(4), record.substr(0, kSlotSize + 20));                     // cut short
  base::testing::write_file(run(5), "token " + token + "\n" + record.substr(kSlotSize));  // no padded first slot
  base::testing::write_file(children / "not-a-run-name", record);

  auto left = end_leftovers(app_dir(), 5s);
  ASSERT_TRUE(left.ok()) << left.error();
  EXPECT_EQ(left->ended, 0);
  EXPECT_TRUE(running(p));
  ::kill(p, SIGKILL);
  ::waitpid(p, nullptr, 0);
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
