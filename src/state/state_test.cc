/*
 * Tests for the state module's load, save and update cycle on the JSON state file kept in the user
 * data directory. Each test gets a StateFile fixture: its TempHome supplies a fresh root and data
 * directory, and a headless AppHandle is passed to every state call. The tests check the exact
 * pretty and compact texts. They check that a damaged, oversized or non-regular file fails without
 * being changed, and that a cut-short or failed write leaves no temporary file. They also check
 * that nested or concurrent updates neither deadlock nor lose changes, and that a data folder
 * others could write is refused.
 */
#include "state/state.h"

#include "base/files.h"
#include "base/test_home.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

using base::testing::mode_of;
using base::testing::read_file;
using base::testing::write_file;

// Every test runs in a fresh temporary HOME and XDG_DATA_HOME.
class StateFile : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "state.json"; }
  // Names in the data directory other than the state file itself.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> out;
    // After any save, a name other than state.json here is a temporary file left behind, so tests
    // that call this expect it empty.
    for (const auto& e : fs::directory_iterator(dir_))
      if (e.path().filename() != "state.json") out.push_back(e.path().filename().string());
    return out;
  }

  // Members are initialised in declaration order, so env_ must stay first: root_ and dir_ are read
  // from it.
  base::testing::TempHome env_{"tbtest-state"};
  fs::path root_ = env_.root();
  fs::path dir_ = env_.data() / "us.halvorix.tarnow";
  // Tests that need another app_data_dir copy this handle and change the copy.
  base::AppHandle app_ = base::headless_app_handle();
};

// Builds a VmEntry with key path /k/<name>, host alias alias-<name> and no mounts; for example,
// entry("b") gives {"b", "/k/b", "alias-b", nullopt, {}}, the second entry the pretty test
// expects.
state::VmEntry entry(const std::string& name, std::optional<std::string> ip = std::nullopt) {
  return state::VmEntry{name, "/k/" + name, "alias-" + name, std::move(ip), {}};
}

// With no file, a load must return the default state and create only the directory, so reading
// alone never writes a state file.
TEST_F(StateFile, MissingFileIsTheDefaultAndOnlyTheDirectoryIsCreated) {
  auto s = state::load(app_);
  ASSERT_TRUE(s.ok()) << s.error();
  EXPECT_EQ(*s, state::AppState{});
  EXPECT_TRUE(fs::is_directory(dir_));
  EXPECT_FALSE(fs::exists(file()));
}

// With no app data dir the path falls back to dir_; with one, that directory is created, and it
// must have mode 0700.
TEST_F(StateFile, PathFallsBackToTheUserDataDirectory) {
  base::AppHandle shell_without_dir = app_;
  shell_without_dir.app_data_dir = [] { return std::optional<fs::path>(); };
  EXPECT_EQ(state::state_path(shell_without_dir), dir_ / "state.json");
  base::AppHandle shell_dir = app_;
  shell_dir.app_data_dir = [this] { return std::optional<fs::path>(root_ / "shell" / "x"); };
  EXPECT_EQ(state::state_path(shell_dir), root_ / "shell" / "x" / "state.json");
  EXPECT_TRUE(fs::is_directory(root_ / "shell" / "x"));
  EXPECT_EQ(mode_of(root_ / "shell" / "x"), 0700u) << "the data folder holds the service key";
}

// The saved default is compared byte for byte, with no trailing newline, and it must be private to
// the user (0600).
TEST_F(StateFile, DefaultStateIsExactlyFiveLinesWithMode600) {
  ASSERT_TRUE(state::save(app_, state::AppState{}).ok());
  EXPECT_EQ(read_file(file()),
            "{\n  \"vms\": [],\n  \"service_api_key\": null,\n  \"runtime_check_skipped\": false\n}");
  EXPECT_EQ(mode_of(file()), 0600u);
}

TEST_F(StateFile, PrettyFormNestsWithTwoSpacesAndReadsBack) {
  state::AppState s;
  s.vms.push_back(state::VmEntry{"a", "/k", "h", "127.0.0.1", {{"/h1", "/v1"}, {"/h2", "/v2"}}});
  s.vms.push_back(entry("b"));
  // The embedded quotes check escaping: the pretty text must hold them with backslashes, and parse
  // must undo them.
  s.service_api_key = "sk-\"1\"";
  s.runtime_check_skipped = true;
  const std::string want =
      "{\n"
      "  \"vms\": [\n"
      "    {\n"
      "      \"vm_name\": \"a\",\n"
      "      \"key_path\": \"/k\",\n"
      "      \"host_alias\": \"h\",\n"
      "      \"last_ip\": \"127.0.0.1\",\n"
      "      \"mounts\": [\n"
      "        {\n"
      "          \"host_path\": \"/h1\",\n"
      "          \"vm_path\": \"/v1\"\n"
      "        },\n"
      "        {\n"
      "          \"host_path\": \"/h2\",\n"
      "          \"vm_path\": \"/v2\"\n"
      "        }\n"
      "      ]\n"
      "    },\n"
      "    {\n"
      "      \"vm_name\": \"b\",\n"
      "      \"key_path\": \"/k/b\",\n"
      "      \"host_alias\": \"alias-b\",\n"
      "      \"last_ip\": null,\n"
      "      \"mounts\": []\n"
      "    }\n"
      "  ],\n"
      "  \"service_api_key\": \"sk-\\\"1\\\"\",\n"
      "  \"runtime_check_skipped\": true\n"
      "}";
  EXPECT_EQ(state::to_pretty(s), want);
  // Parsing the expected text must give back the same state, so to_pretty and parse agree on every
  // field.
  auto back = state::parse(want);
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, s);
}

TEST_F(StateFile, CompactPageForms) {
  // The compact form has no white space and keeps the pretty form's key order; backslash and
  // newline are escaped as JSON requires.
  EXPECT_EQ(state::to_compact(std::vector<state::VmEntry>{}), "[]");
  std::vector<state::VmEntry> vms{entry("a", "127.0.0.1"), state::VmEntry{"b", "k", "h", std::nullopt, {{"/x", "/y"}}}};
  EXPECT_EQ(state::to_compact(vms),
            "[{\"vm_name\":\"a\",\"key_path\":\"/k/a\",\"host_alias\":\"alias-a\",\"last_ip\":\"127.0.0.1\","
            "\"mounts\":[]},{\"vm_name\":\"b\",\"key_path\":\"k\",\"host_alias\":\"h\",\"last_ip\":null,"
            "\"mounts\":[{\"host_path\":\"/x\",\"vm_path\":\"/y\"}]}]");
  EXPECT_EQ(state::to_compact(state::SharedFolder{"/h\\", "/v\n"}), "{\"host_path\":\"/h\\\\\",\"vm_path\":\"/v\\n\"}");
  // The answers to the page are the same texts, key order included.
  EXPECT_EQ(state::to_json(vms).dump(), state::to_compact(vms));
  // The single-mount form must match as well, not only the list.
  EXPECT_EQ(state::to_json(vms[1].mounts[0]).dump(), state::to_compact(vms[1].mounts[0]));
}

TEST_F(StateFile, AddReplacesEveryEntryOfTheNameAndAppends) {
  fs::create_directories(dir_);
  // The file holds x twice and a capital X; add_vm must drop both exact x entries and keep X,
  // because the match is case-sensitive. It then appends the new x, so the names read a, X, b, x.
  write_file(file(),
             "{\"vms\":[" 
             "{\"vm_name\":\"x\",\"key_path\":\"old\",\"host_alias\":\"x\"},"
             "{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"a\"},"
             "{\"vm_name\":\"x\",\"key_path\":\"older\",\"host_alias\":\"x\"},"
             "{\"vm_name\":\"X\",\"key_path\":\"k\",\"host_alias\":\"X\"},"
             "{\"vm_name\":\"b\",\"key_path\":\"k\",\"host_alias\":\"b\"}]}");
  ASSERT_TRUE(state::add_vm(app_, entry("x", "127.0.0.1")).ok());
  auto s = state::load(app_);
  ASSERT_TRUE(s.ok()) << s.error();
  std::vector<std::string> names;
  for (const auto& e : s->vms) names.push_back(e.vm_name);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "X", "b", "x"}));
  EXPECT_EQ(s->vms.back(), entry("x", "127.0.0.1"));
}

TEST_F(StateFile, RemoveOfAnUnknownNameStillRewritesTheFileNormalised) {
  fs::create_directories(dir_);
  // Unknown members such as zzz and junk are dropped, and a missing last_ip and mounts become null
  // and empty. Removing a name that is absent still rewrites the file in that normalised form and
  // keeps mode 0600.
  write_file(file(),
             "{ \"zzz\": {\"q\": [1, 2]}, \"runtime_check_skipped\": true,\n"
             "  \"vms\": [{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"a\",\"junk\":null}] }\n");
  ::chmod(file().c_str(), 0600);
  ASSERT_TRUE(state::remove_vm(app_, "nope").ok());
  state::AppState want;
  want.vms.push_back(state::VmEntry{"a", "k", "a", std::nullopt, {}});
  want.runtime_check_skipped = true;
  EXPECT_EQ(read_file(file()), state::to_pretty(want));
  EXPECT_EQ(mode_of(file()), 0600u);

  // Removing the only entry empties vms but keeps the flag.
  ASSERT_TRUE(state::remove_vm(app_, "a").ok());
  auto s = state::load(app_);
  ASSERT_TRUE(s.ok());
  EXPECT_TRUE(s->vms.empty());
  EXPECT_TRUE(s->runtime_check_skipped);
}

TEST_F(StateFile, ChangesOfADamagedFileFailAndLeaveItByteForByte) {
  fs::create_directories(dir_);
  // The text stops after tru, which is 40 bytes in, so every change must fail with that position.
  // The content, mode 0644 and the directory must stay untouched.
  const std::string damaged = "{\"vms\": [], \"runtime_check_skipped\": tru";
  write_file(file(), damaged);
  ::chmod(file().c_str(), 0644);
  auto skip = state::set_runtime_skip(app_, true);
  ASSERT_FALSE(skip.ok());
  EXPECT_EQ(skip.error(), "EOF while parsing a value at line 1 column 40");
  EXPECT_FALSE(state::add_vm(app_, entry("a")).ok());
  EXPECT_FALSE(state::remove_vm(app_, "a").ok());
  EXPECT_EQ(read_file(file()), damaged);
  EXPECT_EQ(mode_of(file()), 0644u);
  EXPECT_TRUE(leftovers().empty());

  write_file(file(), "");
  // An empty file does not count as the default state: it fails at column 0.
  EXPECT_EQ(state::load(app_).error(), "EOF while parsing a value at line 1 column 0");
}

TEST_F(StateFile, TextThatIsNotUtf8IsAReadError) {
  fs::create_directories(dir_);
  // The lone 0xff byte in the key's value is not valid UTF-8, so the change fails before writing
  // and the bytes remain.
  const std::string bytes = "{\"vms\":[],\"service_api_key\":\"\xff\"}";
  write_file(file(), bytes);
  auto s = state::set_runtime_skip(app_, false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), "stream did not contain valid UTF-8");
  EXPECT_EQ(read_file(file()), bytes);
}

// A FIFO at the file's place would hold every load (and so every change,
// under the cycle lock) until some writer came; a link to /dev/zero would
// read until the memory ran out. Both fail at once, naming the file, and the
// next change still runs.
TEST_F(StateFile, OnlyARegularFileOfBoundedSizeIsLoaded) {
  fs::create_directories(dir_);
  // The expected messages are built from the file's path, so each failure must name the file.
  const std::string not_regular = "Không thể đọc " + file().string() + ": đây không phải là tệp thông thường.";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a FIFO", [&] { ::mkfifo(file().c_str(), 0600); }, not_regular},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", file()); }, not_regular},
      {"a file over the limit",
       [&] { write_file(file(), "{\"vms\": []}" + std::string(state::MAX_STATE_BYTES, ' ')); },
       "Không thể đọc " + file().string() + ": tệp lớn hơn 16 MiB."},
  };
  for (const auto& c : cases) {
    // The previous case's object is removed first, because mkfifo and create_symlink fail when the
    // name already exists.
    fs::remove(file());
    c.make();
    const auto app = app_;
    // Each case runs in a child process, so a hang or an unbounded read affects only the child; an
    // empty result means it hung or died.
    auto said = base::testing::in_child([app] {
      auto loaded = state::load(app);
      auto changed = state::set_runtime_skip(app, true);
      return (loaded.ok() ? std::string("ok") : loaded.error()) + "|" +
             (changed.ok() ? std::string("ok") : changed.error());
    });
    ASSERT_TRUE(said.has_value()) << c.what << ": the load hung or died";
    EXPECT_EQ(*said, c.want + "|" + c.want) << c.what;
  }
  fs::remove(file());
  // The prefix is 11 bytes, so this file is exactly MAX_STATE_BYTES long and must load. The case
  // above, at 11 + MAX_STATE_BYTES bytes, was over the limit.
  write_file(file(), "{\"vms\": []}" + std::string(state::MAX_STATE_BYTES - 11, ' '));
  EXPECT_TRUE(state::set_runtime_skip(app_, true).ok());
  EXPECT_TRUE(state::load(app_)->runtime_check_skipped);
}

TEST_F(StateFile, AFailingChangeWritesNothing) {
  ASSERT_TRUE(state::set_runtime_skip(app_, true).ok());
  const std::string before = read_file(file());
  // The callback's error discards the entry it pushed, and the file stays as it was.
  auto r = state::update(app_, [](state::AppState& s) -> base::Status {
    s.vms.push_back(entry("lost"));
    return base::err("refused");
  });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "refused");
  EXPECT_EQ(read_file(file()), before);
}

// A change that finds nothing to do says so with its answer, not with an
// error text: nothing is written (not even a missing file), and it is no
// failure; a change that did something is saved; a refusal is the error.
TEST_F(StateFile, AChangeThatChangedNothingWritesNothingAndIsNoFailure) {
  struct Case {
    const char* what;
    bool file_before;
    base::Result<bool> answer;
    bool written;
  };
  // An answer of false means nothing changed, so nothing is written, not even a missing file. An
  // answer of true saves, and an error passes through unchanged.
  const Case cases[] = {
      {"nothing changed, no file", false, false, false},
      {"nothing changed", true, false, false},
      {"changed", true, true, true},
      {"refused", true, base::err("refused"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(file());
    if (c.file_before) {
      // Laid out otherwise than a save would write it: any write shows.
      fs::create_directories(dir_);
      write_file(file(), R"({"vms": [], "runtime_check_skipped": false})");
    }
    const std::string before = c.file_before ? read_file(file()) : "";
    auto r = state::update_if_changed(app_, [&](state::AppState& s) -> base::Result<bool> {
      s.vms.push_back(entry("edited"));
      return c.answer;
    });
    EXPECT_EQ(r.ok(), c.answer.ok());
    if (!r.ok()) {
      EXPECT_EQ(r.error(), "refused");
    }
    // Afterwards the file exists only if it existed before or the change was written.
    ASSERT_EQ(fs::exists(file()), c.file_before || c.written);
    if (!c.file_before) continue;
    if (c.written) {
      EXPECT_EQ(state::load(app_)->vms, std::vector<state::VmEntry>{entry("edited")});
    } else {
      EXPECT_EQ(read_file(file()), before);
    }
  }
}

TEST_F(StateFile, AnUpdateInsideAnUpdateIsRefusedNotDeadlocked) {
  auto outer = state::update(app_, [this](state::AppState& s) -> base::Status {
    s.vms.push_back(entry("outer"));
    // The inner add_vm runs on the same thread while the outer cycle is still active; it must fail
    // rather than wait, and only the outer entry is saved.
    auto inner = state::add_vm(app_, entry("inner"));
    EXPECT_FALSE(inner.ok());
    return {};
  });
  ASSERT_TRUE(outer.ok()) << outer.error();
  auto s = state::load(app_);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->vms, std::vector<state::VmEntry>{entry("outer")});
  // The guard is released: the next cycle on this thread runs.
  EXPECT_TRUE(state::remove_vm(app_, "outer").ok());
}

// A write cut short (here by the file-size limit, as a full disk would) must
// leave the previous content and no temporary file behind.
TEST_F(StateFile, AWriteCutShortKeepsThePreviousContent) {
  ASSERT_TRUE(state::add_vm(app_, entry("a")).ok());
  const std::string before = read_file(file());

  state::AppState big;
  for (int i = 0; i < 50; ++i) big.vms.push_back(entry("vm" + std::to_string(i)));
  struct rlimit old_limit;
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  auto old_handler = ::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old_limit;
  // The limit sits just above the size of the one-entry file, so the 50-entry write is cut short.
  // SIGXFSZ is ignored so that the write returns an error instead of ending the process.
  small.rlim_cur = before.size() + 10;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto saved = state::save(app_, big);
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::signal(SIGXFSZ, old_handler);

  // The checks come after the limit and handler are restored, so an assertion that returns early
  // cannot leave them set.
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "File too large (os error 27)");
  EXPECT_EQ(read_file(file()), before);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFile, ARenameThatFailsRemovesTheTemporaryFile) {
  // A directory where the file should be: the rename over it fails.
  fs::create_directories(file() / "occupied");
  // A directory at the file's name makes the rename fail; the temporary file must be removed, and
  // a later load fails with the same error.
  auto saved = state::save(app_, state::AppState{});
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error(), "Is a directory (os error 21)");
  EXPECT_TRUE(leftovers().empty());
  auto loaded = state::load(app_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.error(), "Is a directory (os error 21)");
}

TEST_F(StateFile, ConcurrentCyclesLoseNoChangeAndLoadsSeeWholeFiles) {
  constexpr int kThreads = 16;
  constexpr int kPerThread = 25;
  std::atomic<bool> writers_done{false};
  std::atomic<int> bad_loads{0};
  std::atomic<int> loads{0};
  std::vector<std::thread> readers;
  // Two readers load without pause while 16 writers each add 25 uniquely named entries and toggle
  // the flag; a failed load would mean a half-written file was seen.
  for (int r = 0; r < 2; ++r)
    readers.emplace_back([&] {
      while (!writers_done) {
        auto s = state::load(app_);
        ++loads;
        if (!s.ok()) ++bad_loads;
      }
    });
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string name = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = state::update(app_, [&](state::AppState& s) -> base::Status {
          s.vms.push_back(entry(name));
          s.runtime_check_skipped = !s.runtime_check_skipped;
          return {};
        });
        if (!r.ok()) ++failures;
      }
    });
  for (auto& w : writers) w.join();
  // One more toggle makes the number of toggles odd.
  ASSERT_TRUE(state::update(app_, [](state::AppState& s) -> base::Status {
                s.runtime_check_skipped = !s.runtime_check_skipped;
                return {};
              }).ok());
  writers_done = true;
  for (auto& r : readers) r.join();

  EXPECT_EQ(failures, 0);
  EXPECT_EQ(bad_loads, 0) << "of " << loads << " loads";
  auto s = state::load(app_);
  ASSERT_TRUE(s.ok()) << s.error();
  // 16 × 25 = 400 entries with 400 distinct names show that no update was lost. The flag starts
  // false, and 400 toggles plus one is odd, so it ends true only if every toggle landed.
  ASSERT_EQ(s->vms.size(), static_cast<size_t>(kThreads * kPerThread));
  std::set<std::string> names;
  for (const auto& e : s->vms) names.insert(e.vm_name);
  EXPECT_EQ(names.size(), static_cast<size_t>(kThreads * kPerThread));
  EXPECT_TRUE(s->runtime_check_skipped);
  EXPECT_TRUE(leftovers().empty());
}

TEST_F(StateFile, DefaultKeyPathIsInTheHomeDirectory) {
  EXPECT_EQ(state::default_key_path(), (root_ / "home" / "tarnow_belfry").string());
  ::setenv("HOME", "/tmp/caf\xe9", 1);
  // A HOME holding a byte that is not UTF-8 comes back with that byte replaced by U+FFFD (EF BF
  // BD).
  EXPECT_EQ(state::default_key_path(), "/tmp/caf\xEF\xBF\xBD/tarnow_belfry");
}

// The state file of a folder that others could write (or that is another
// user's) is neither trusted nor overwritten: every user of it fails with the
// folder's message and the file stays byte for byte; once the folder is the
// user's alone again, all is as before. Run as root and as a desktop user
// (tests/instance).
class OwnFolderState : public StateFile {};

TEST_F(OwnFolderState, AStateFileInAFolderOthersCouldWriteIsNeitherReadNorWritten) {
  ASSERT_TRUE(state::add_vm(app_, entry("box", "127.0.0.1")).ok());
  const std::string before = read_file(file());
  std::vector<std::pair<std::function<void()>, std::string>> refusals;
  // Folder modes with group write (770) or other write (707) are refused; as root, a folder owned
  // by another uid (1001) is refused as well, since chown needs that privilege.
  refusals.emplace_back([&] { ASSERT_EQ(::chmod(dir_.c_str(), 0770), 0); }, "770");
  refusals.emplace_back([&] { ASSERT_EQ(::chmod(dir_.c_str(), 0707), 0); }, "707");
  if (::geteuid() == 0)
    refusals.emplace_back([&] {
      ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
      ASSERT_EQ(::chown(dir_.c_str(), 1001, 1001), 0);
    }, "");
  for (const auto& [make, mode] : refusals) {
    make();
    std::string message = mode.empty() ? base::FOLDER_OF_OTHER_USER_MESSAGE : base::FOLDER_WRITABLE_BY_OTHERS_MESSAGE;
    // Each message template holds two {} slots, filled in order with the folder path and then the
    // mode or the owner's uid.
    message.replace(message.find("{}"), 2, dir_.string());
    message.replace(message.find("{}"), 2, mode.empty() ? "1001" : mode);
    auto loaded = state::load(app_);
    ASSERT_FALSE(loaded.ok()) << mode;
    EXPECT_EQ(loaded.error(), message);
    bool changed = false;
    auto updated = state::update(app_, [&](state::AppState&) -> base::Status {
      changed = true;
      return {};
    });
    ASSERT_FALSE(updated.ok());
    EXPECT_EQ(updated.error(), message);
    // The change callback must never run on a refused folder.
    EXPECT_FALSE(changed) << "the change ran on a record that is not the user's";
    EXPECT_EQ(state::save(app_, state::AppState{}).error(), message);
    EXPECT_EQ(state::set_runtime_skip(app_, true).error(), message);
    EXPECT_EQ(read_file(file()), before);
    // Ownership and mode are restored each round, so the next refusal starts from a folder that
    // loads, as the check below confirms.
    ASSERT_EQ(::chown(dir_.c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
    auto again = state::load(app_);
    ASSERT_TRUE(again.ok()) << again.error();
    EXPECT_EQ(again->vms.size(), 1u);
  }
}

}  // namespace
