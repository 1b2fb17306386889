/*
 * Tests of the POSIX process runner against real children (/bin/sh, cat, programs found along a
 * PATH): large input and output piped at once without deadlock, streams kept apart, exit codes
 * told from signals, environment layering, start failures carrying the operating system's text,
 * time limits that kill a whole process group, descriptor isolation, output caps, concurrent runs
 * and detached starts. Each test builds its own runner with make_posix_runner, so none touches the
 * process-wide one. The last tests check that the process-wide runner can be swapped and that a
 * FakeRunner answers from its rules.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/fake_runner.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

using base::testing::TempDir;

// Owner-only modes for the test files: with execute, or read and write only, the second making
// resolve_program skip a PATH match with EACCES and execve refuse a path.
constexpr auto kExec = fs::perms::owner_all;
constexpr auto kNoExec = fs::perms::owner_read | fs::perms::owner_write;

// Arguments pushed after the script become $0 ("sh") and then $1, which several tests use to hand
// the script a file path.
Command sh(const std::string& script) {
  Command c;
  c.program = "/bin/sh";
  c.args = {"-c", script};
  return c;
}

// Byte i is seed + (i*7)%61; with seed 'A', byte 0 is 'A', byte 1 is 'H' and byte 9 is 'A'+2
// ('C'), so a dropped or repeated chunk changes the content, where a run of one byte would not.
std::string big_text(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(seed + (i * 7) % 61);
  return s;
}

// 8 MiB each way is far more than a pipe holds, so cat blocks on its full stdout unless run()
// drains the output in the same poll loop that feeds the input.
TEST(PosixRunner, LargeStdinAndStdoutTogetherDoNotDeadlock) {
  auto runner = make_posix_runner();
  Command c;
  c.program = "cat";
  c.stdin_data = big_text(8 << 20, 'A');
  auto r = runner->run(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->success());
  EXPECT_EQ(r->out.size(), c.stdin_data->size());
  // EXPECT_TRUE rather than EXPECT_EQ, so a failure does not print two 8 MiB strings.
  EXPECT_TRUE(r->out == *c.stdin_data);
}

TEST(PosixRunner, KeepsStreamsAndExitStatusApart) {
  auto runner = make_posix_runner();
  // Large standard error while standard output is also written: both drain.
  auto r = runner->run(sh("echo out; head -c 300000 /dev/zero | tr '\\0' e >&2; echo more; exit 3"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->exited);
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_FALSE(r->success());
  EXPECT_EQ(r->out, "out\nmore\n");
  EXPECT_EQ(r->err, std::string(300000, 'e'));
}

TEST(PosixRunner, ReportsTerminatingSignal) {
  auto runner = make_posix_runner();
  // The shell signals itself, so fill_status takes the WIFSIGNALED branch; timed_out stays false
  // because no deadline was set.
  auto r = runner->run(sh("kill -TERM $$"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->exited);
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_FALSE(r->timed_out);
}

TEST(PosixRunner, StreamModes) {
  auto runner = make_posix_runner();
  {  // no input given: standard input is /dev/null, so cat ends at once
    Command c;
    c.program = "cat";
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success());
    EXPECT_EQ(r->out, "");
  }
  {
    Command c = sh("echo out; echo err >&2");
    // Null sends stdout to /dev/null while stderr is still captured, so out is empty although echo
    // ran.
    c.stdout_mode = Stream::Null;
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "err\n");
  }
  {  // a child that never reads a large input neither blocks nor kills us
    // The shell exits without reading its 4 MiB; SigpipeBlock keeps the write from killing the
    // test, and the input pipe is dropped on POLLERR/POLLHUP or a failed write.
    Command c = sh("exit 0");
    c.stdin_data = big_text(4 << 20, 'x');
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success());
  }
}

TEST(PosixRunner, EnvironmentChangesGoOnTopOfInherited) {
  base::testing::ScopedEnv inherited("TBTEST_INHERITED", "kept");
  base::testing::ScopedEnv removed("TBTEST_REMOVED", "gone");
  auto runner = make_posix_runner();
  // ${VAR-unset} prints "unset" only when VAR is absent: a nullopt entry removes the inherited
  // variable, and a value with a space and '=' arrives intact because no shell parses the
  // environment.
  Command c = sh("echo \"${TBTEST_INHERITED-unset}|${TBTEST_REMOVED-unset}|${TBTEST_NEW-unset}\"");
  c.set_env("TBTEST_NEW", "va lue=1");
  c.env["TBTEST_REMOVED"] = std::nullopt;
  auto r = runner->run(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "kept|unset|va lue=1\n");
}

TEST(PosixRunner, BareNameIsLookedUpAlongTheChildsPath) {
  TempDir first, second;
  second.write("tbprog", "#!/bin/sh\necho second \"$@\"\n", kExec);
  first.write("tbprog", "not executable", kNoExec);  // skipped: not executable
  auto runner = make_posix_runner();

  Command c;
  c.program = "tbprog";
  c.args = {"a b"};
  // resolve_program reads PATH from the child's environment, so first is searched before second.
  c.set_env("PATH", first.path().string() + ":" + second.path().string());
  auto r = runner->run(c);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "second a b\n");

  // The application's own PATH does not know the program.
  Command without = c;
  without.env.clear();
  auto missing = runner->run(without);
  ASSERT_FALSE(missing.ok());
  // No directory of the application's PATH holds a regular file of that name, so the failure stays
  // ENOENT.
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  // Only a non-executable match along the PATH.
  Command only_first = c;
  only_first.set_env("PATH", first.path().string());
  auto denied = runner->run(only_first);
  ASSERT_FALSE(denied.ok());
  // The only match is a regular file without execute permission, which turns the failure into
  // EACCES.
  EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
}

TEST(PosixRunner, StartFailuresCarryTheOperatingSystemText) {
  TempDir dir;
  auto noexec = dir.write("noexec", "#!/bin/sh\necho hi\n", kNoExec);
  auto garbage = dir.write("garbage", std::string("\x7f\x01\x02garbage\n"), kExec);
  fs::create_directory(dir.path() / "adir");
  struct Case {
    std::string program;
    std::string message;
  } cases[] = {
      {(dir.path() / "missing").string(), "No such file or directory (os error 2)"},
      {noexec.string(), "Permission denied (os error 13)"},
      {garbage.string(), "Exec format error (os error 8)"},  // exec itself fails in the child
      {(dir.path() / "adir").string(), "Permission denied (os error 13)"},
      {"", "No such file or directory (os error 2)"},
  };
  auto runner = make_posix_runner();
  // The empty name fails in resolve_program; every other case is a path with a slash, passed to
  // execve as is, whose errno comes back through the report pipe.
  for (const auto& tc : cases) {
    Command c;
    c.program = tc.program;
    auto r = runner->run(c);
    // Had a failed exec been taken for a normal end, the exit code (127) would show here.
    ASSERT_FALSE(r.ok()) << tc.program << " exited " << r->exit_code;
    EXPECT_EQ(r.error(), tc.message) << tc.program;
    // spawn_detached goes through the same start(), so its Status carries the same text.
    auto d = runner->spawn_detached(c);
    ASSERT_FALSE(d.ok()) << tc.program;
    EXPECT_EQ(d.error(), tc.message) << tc.program;
  }
}

TEST(PosixRunner, TimeoutKillsAndReaps) {
  auto runner = make_posix_runner();
  struct Case {
    const char* script;
  } cases[] = {
      {"echo started; exec sleep 30"},
      {"exec >&- 2>&-; exec sleep 30"},  // pipes closed long before the end
  };
  // The first case times out inside the poll loop; the second closes both pipes, so the loop ends
  // at once and the waitid WNOHANG polling after it enforces the limit; both end by kill_child,
  // hence SIGKILL.
  for (const auto& tc : cases) {
    Command c = sh(tc.script);
    c.timeout = std::chrono::milliseconds(300);
    auto began = std::chrono::steady_clock::now();
    auto r = runner->run(c);
    auto took = std::chrono::steady_clock::now() - began;
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->timed_out) << tc.script;
    EXPECT_FALSE(r->exited) << tc.script;
    EXPECT_EQ(r->signal, SIGKILL) << tc.script;
    EXPECT_LT(took, std::chrono::seconds(20)) << tc.script;  // far below the child's 30 s
  }
  // Ending in time is not a timeout.
  Command quick = sh("echo fast");
  quick.timeout = std::chrono::seconds(20);
  auto r = runner->run(quick);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->success());
  // deadline_passed is never set when the child ends in time, so timed_out stays false.
  EXPECT_FALSE(r->timed_out);
  EXPECT_EQ(r->out, "fast\n");
}

// Once reaped, the pid fails kill(pid, 0); a pid still listed counts as gone only as a zombie, its
// state being the field after the last ')': in "123 (sleep) Z ..." the 'Z' is two characters past
// it.
bool process_gone(pid_t pid) {
  // Killed and reaped by its new parent, or at least dead (a zombie).
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

// Each script leaves a "sleep 30" descendant whose pid goes to $1; kill_child signals the group
// (-pid), so the descendant must die too, even when the direct child has ended (second case) and
// only the sleeper holds the pipes open.
TEST(PosixRunner, TimeoutKillsTheChildsWholeProcessGroup) {
  TempDir dir;
  auto runner = make_posix_runner();
  struct Case {
    const char* name;
    const char* script;
  } cases[] = {
      {"waits for its own child", "sleep 30 & echo $! > \"$1\"; wait"},
      {"ends, its child keeps the pipes", "sleep 30 & echo $! > \"$1\"; exit 0"},
      {"wrapper that forks twice", "sh -c 'sleep 30 & echo $! > \"$1\"; wait' sh \"$1\"; wait"},
  };
  for (const auto& tc : cases) {
    auto pid_file = dir.path() / "pid";
    fs::remove(pid_file);
    Command c = sh(tc.script);
    c.args.push_back("sh");
    c.args.push_back(pid_file.string());
    // Long enough for the shells to write the pid file on a loaded machine:
    // at 500 ms the wrapper that forks twice sometimes had not.
    c.timeout = std::chrono::seconds(5);
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    std::ifstream in(pid_file);
    pid_t grandchild = 0;
    in >> grandchild;
    ASSERT_GT(grandchild, 0) << tc.name;
    auto began = std::chrono::steady_clock::now();
    // A killed descendant whose parent is gone may stay a zombie until it is reaped, hence the
    // wait of up to 5 s.
    while (!process_gone(grandchild) && std::chrono::steady_clock::now() - began < std::chrono::seconds(5))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(process_gone(grandchild)) << tc.name << ": descendant " << grandchild << " outlived the time-out";
    // Leaves no 30 s sleeper behind after a failure.
    if (!process_gone(grandchild)) ::kill(grandchild, SIGKILL);
  }
}

TEST(PosixRunner, ChildGetsOnlyTheStandardDescriptors) {
  TempDir dir;
  auto file = dir.write("open-here", "x", kNoExec);
  // Opened the way a library might: no close-on-exec.
  int leaked = ::open(file.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  auto runner = make_posix_runner();
  // The shell reads its own descriptor table; the standard three must be there.
  Command c = sh("for n in 0 1 2 \"$1\"; do [ -e /proc/$$/fd/$n ] && printf '%s ' $n; done; :");
  c.args.push_back("sh");
  c.args.push_back(std::to_string(leaked));
  auto r = runner->run(c);
  ::close(leaked);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->out, "0 1 2 ") << "descriptor " << leaked << " reached the child";
}

// Case 1 keeps 1000 of 3000000 bytes and sets out_truncated; case 2 caps stderr at 4096 while
// stdout gets "done\n" (5 bytes); case 3 sends exactly 1000, where room equals the read and
// nothing is cut. Excess bytes are still read, so the child never blocks.
TEST(PosixRunner, KeepsAtMostTheOutputCapOfEachStream) {
  auto runner = make_posix_runner();
  struct Case {
    const char* script;
    size_t cap;
    size_t out_size, err_size;
    bool out_truncated, err_truncated;
  } cases[] = {
      {"head -c 3000000 /dev/zero", 1000, 1000, 0, true, false},
      {"head -c 3000000 /dev/zero >&2; echo done", 4096, 5, 4096, false, true},
      {"head -c 1000 /dev/zero", 1000, 1000, 0, false, false},  // exactly the cap is whole
  };
  for (const auto& tc : cases) {
    Command c = sh(tc.script);
    c.max_output = tc.cap;
    c.timeout = std::chrono::seconds(30);
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_TRUE(r->success()) << tc.script;  // the child was never blocked by a full pipe
    EXPECT_EQ(r->out.size(), tc.out_size) << tc.script;
    EXPECT_EQ(r->err.size(), tc.err_size) << tc.script;
    EXPECT_EQ(r->out_truncated, tc.out_truncated) << tc.script;
    EXPECT_EQ(r->err_truncated, tc.err_truncated) << tc.script;
  }
}

TEST(PosixRunner, ConcurrentRunsKeepTheirOwnPipes) {
  // A pipe end leaked into a sibling child would keep a cat waiting forever.
  auto runner = make_posix_runner();
  constexpr int kThreads = 24;
  std::vector<std::thread> threads;
  std::vector<int> good(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // good[t] is written by thread t alone, and join() comes before any read, so no atomics are
    // needed.
    threads.emplace_back([&, t] {
      for (int round = 0; round < 4; ++round) {
        Command c;
        c.program = "cat";
        // Each run's input has its own length (100000 + t*1000 + round) and seed, so output
        // crossed between runs fails the comparison.
        c.stdin_data = big_text(100000 + t * 1000 + round, static_cast<char>('A' + t));
        c.timeout = std::chrono::seconds(60);
        auto r = runner->run(c);
        if (r.ok() && r->success() && r->out == *c.stdin_data) ++good[t];
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(good[t], 4) << "thread " << t;
}

TEST(PosixRunner, SpawnDetachedRunsWithoutWaiting) {
  TempDir dir;
  auto marker = dir.path() / "marker";
  auto runner = make_posix_runner();
  Command c = sh("sleep 0.2; echo \"$TBTEST_WORD\" > \"$1\"");
  c.args.push_back("sh");
  c.args.push_back(marker.string());
  c.set_env("TBTEST_WORD", "detached");
  auto began = std::chrono::steady_clock::now();
  auto st = runner->spawn_detached(c);
  ASSERT_TRUE(st.ok()) << st.error();
  EXPECT_FALSE(fs::exists(marker));  // not waited for: the child is still sleeping
  // The shell's redirection creates the marker empty before echo writes, so the loop waits for
  // content, not just the file.
  while (!fs::exists(marker) || fs::file_size(marker) == 0) {
    ASSERT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::ifstream in(marker);
  std::string word;
  in >> word;
  EXPECT_EQ(word, "detached");
}

#ifdef FAKE_ENGINE_PATH
TEST(FakeEngine, AnswersFromTheScenarioAndLogsEveryRun) {
  TempDir dir;
  // The fake is reached through a link named podman; the scenario and log paths go to it through
  // the child's environment.
  fs::create_symlink(FAKE_ENGINE_PATH, dir.path() / "podman");
  auto scenario = dir.write("scenario.json", R"([
    {"args": ["ps", "*", "--format"], "stdout": "a\nb\n"},
    {"args": ["inspect"], "exact": true, "stderr": "no such object", "exit": 1},
    {"args": ["start"], "program": "docker", "stdout": "never"},
    {"args": ["start"], "stdout": "first", "times": 1},
    {"args": ["start"], "stdout": "again"},
    {"args": ["exec"], "echo_stdin": true},
    {"args": ["version"], "hang": true}
  ])", kNoExec);
  auto log = dir.path() / "log";
  struct Case {
    std::vector<std::string> args;
    std::string out, err;
    int exit;
    bool timed_out;
  } cases[] = {
      {{"ps", "-a", "--format", "x"}, "a\nb\n", "", 0, false},
      {{"ps", "-a"}, "", "", 0, false},  // shorter than the rule: no match
      {{"inspect"}, "", "no such object", 1, false},
      {{"inspect", "x"}, "", "", 0, false},  // exact rule
      {{"start", "x"}, "first", "", 0, false},
      {{"start", "x"}, "again", "", 0, false},
      {{"exec", "-i"}, "piped in", "", 0, false},
      {{"version"}, "", "", -1, true},
  };
  auto runner = make_posix_runner();
  for (const auto& tc : cases) {
    Command c;
    c.program = (dir.path() / "podman").string();
    c.args = tc.args;
    c.set_env("FAKE_ENGINE_SCENARIO", scenario.string());
    c.set_env("FAKE_ENGINE_LOG", log.string());
    if (tc.args[0] == "exec") c.stdin_data = "piped in";
    // The "version" rule never ends by itself, so the 300 ms limit kills it; its exit code is not
    // checked because a killed child has none.
    if (tc.timed_out) c.timeout = std::chrono::milliseconds(300);
    auto r = runner->run(c);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->out, tc.out) << tc.args[0];
    EXPECT_EQ(r->err, tc.err) << tc.args[0];
    EXPECT_EQ(r->timed_out, tc.timed_out) << tc.args[0];
    if (!tc.timed_out) {
      EXPECT_EQ(r->exit_code, tc.exit) << tc.args[0];
    }
  }
  std::ifstream in(log);
  std::string first;
  std::getline(in, first);
  EXPECT_EQ(first, R"(["ps","-a","--format","x"])");
  int n = 1;
  for (std::string line; std::getline(in, line);) ++n;
  // One log line is expected per run, eight cases in all.
  EXPECT_EQ(n, 8);
}
#endif

// Compares addresses only: inside the scope runner() is the fake, afterwards whatever it was
// before.
TEST(ProcessRunnerOverride, ScopedRunnerInstallsAndRestores) {
  ProcessRunner* before = &runner();
  {
    FakeRunner fake;
    ScopedRunner scope(fake);
    EXPECT_EQ(&runner(), &fake);
  }
  EXPECT_EQ(&runner(), before);
}

// Expected here: rules are tried in order, times(1) lets the exact "inspect x" rule answer once, a
// prefix rule needs every one of its arguments, and anything unmatched gets the default.
TEST(FakeRunner, AnswersFromRulesInOrderAndRecords) {
  FakeRunner fake;
  fake.on({"ps", "-a"}, FakeRunner::ok("listing"));
  fake.on_exact({"inspect", "x"}, FakeRunner::exit_with(1, "", "no such")).times(1);
  fake.on({"inspect"}, FakeRunner::ok("[]"));
  fake.fail_start({"boom"}, "No such file or directory");
  fake.set_default(FakeRunner::exit_with(7));

  auto run = [&](std::vector<std::string> args) {
    Command c;
    c.program = "docker";
    c.args = std::move(args);
    return fake.run(c);
  };
  EXPECT_EQ(run({"ps", "-a", "--format", "x"})->out, "listing");
  EXPECT_EQ(run({"inspect", "x"})->exit_code, 1);
  EXPECT_EQ(run({"inspect", "x"})->out, "[]");  // first rule used up
  EXPECT_EQ(run({"inspect", "x", "y"})->out, "[]");
  auto failed = run({"boom"});
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), "No such file or directory");
  EXPECT_EQ(run({"ps"})->exit_code, 7);  // shorter than the prefix: default

  // Six run() calls above, three of them starting with "inspect"; the detached start is recorded
  // apart from them.
  EXPECT_EQ(fake.calls().size(), 6u);
  EXPECT_EQ(fake.count({"inspect"}), 3u);
  EXPECT_EQ(fake.arg_lists()[0], (std::vector<std::string>{"ps", "-a", "--format", "x"}));
  Command d;
  d.program = "open";
  d.args = {"/x"};
  EXPECT_TRUE(fake.spawn_detached(d).ok());
  ASSERT_EQ(fake.detached_calls().size(), 1u);
  EXPECT_EQ(fake.detached_calls()[0].program, "open");
}

}  // namespace
}  // namespace platform
