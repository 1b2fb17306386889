/*
 * Tests the whole-file helpers against real folders made under a TempHome: replace_file's keeping
 * of mode and owner and its clean-up of temporary files left by ended processes,
 * read_regular_file's limit and refusals, make_private_dir and check_own_folder. Tests that need
 * to give files to another user skip themselves unless the effective user is root. The ReplaceFile
 * fixture makes a fresh home per test and creates the "place" folder in SetUp, so each case starts
 * from an empty folder.
 */
#include "base/files.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_home.h"

namespace fs = std::filesystem;
using base::testing::mode_of;
using base::testing::read_file;
using base::testing::write_file;

namespace {

// Another user's ids, so that root can show that a replaced file keeps them.
constexpr uid_t kUserId = 1001;
constexpr gid_t kGroupId = 1002;

// Defaulted equality lets EXPECT_EQ compare uid and gid in one check.
struct Owner {
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const Owner&) const = default;
};
// st is zeroed first, so a path that stat cannot read reads as {0, 0}; stat follows links.
Owner owner_of(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return {st.st_uid, st.st_gid};
}

// Sorted so that the comparison with an expected list does not depend on the order in which the
// folder is listed.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> v;
  for (const auto& e : fs::directory_iterator(dir)) v.push_back(e.path().filename().string());
  std::sort(v.begin(), v.end());
  return v;
}

// The id of a process that has ended (a child reaped at once).
pid_t ended_pid() {
  // The child exits at once, and waitpid reaps it, so no process with that id runs when the id is
  // returned.
  pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ::waitpid(child, nullptr, 0);
  return child;
}

// file_ sits in its own folder so that the folder listing after replace_file shows exactly what it
// left or removed.
class ReplaceFile : public ::testing::Test {
 protected:
  base::testing::TempHome env_{"tbtest-files"};
  fs::path dir_ = env_.home() / "place";
  fs::path file_ = dir_ / "config";
  void SetUp() override { fs::create_directories(dir_); }
};

// 0600 is always passed, so a wanted mode of 0644 or 0640 can only come from the file that was
// there before.
TEST_F(ReplaceFile, AReplacedFileKeepsItsModeAndANewOneGetsTheGivenMode) {
  const struct {
    const char* what;
    bool existing;
    unsigned mode_before;
    unsigned want;
  } cases[] = {
      {"new file", false, 0, 0600},
      {"user's 644", true, 0644, 0644},
      {"user's 640", true, 0640, 0640},
      {"already 600", true, 0600, 0600},
  };
  for (const auto& c : cases) {
    // Clears the previous case's file so that the "new file" case really starts without one;
    // removing a missing file is no error.
    fs::remove(file_);
    if (c.existing) {
      write_file(file_, "old");
      ::chmod(file_.c_str(), c.mode_before);
    }
    ASSERT_TRUE(base::replace_file(file_, "new text", 0600).ok()) << c.what;
    EXPECT_EQ(read_file(file_), "new text") << c.what;
    EXPECT_EQ(mode_of(file_), c.want) << c.what;
  }
}

// The ids need not name real accounts; root may chown to any number.
TEST_F(ReplaceFile, AReplacedFileKeepsItsOwnerAndGroup) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the file to another user";
  write_file(file_, "old");
  ASSERT_EQ(::chown(file_.c_str(), kUserId, kGroupId), 0);
  ASSERT_TRUE(base::replace_file(file_, "new", 0600).ok());
  EXPECT_EQ(owner_of(file_), (Owner{kUserId, kGroupId}));
  EXPECT_EQ(read_file(file_), "new");
}

// The file is new, so its owner and group can only come from the folder chowned to 1001:1002.
TEST_F(ReplaceFile, ANewFileWrittenByRootBelongsToItsFoldersOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  ASSERT_EQ(::chown(dir_.c_str(), kUserId, kGroupId), 0);
  ASSERT_TRUE(base::replace_file(file_, "new", 0600).ok());
  EXPECT_EQ(owner_of(file_), (Owner{kUserId, kGroupId}));
}

// Only dead matches "config.tmp.<pid>.<n>" with a pid that has ended; pid 1 always runs, own is
// this process, and the unrelated names fail the pattern by a non-numeric pid, another base name
// or a non-numeric part.
TEST_F(ReplaceFile, TemporaryFilesOfEndedProcessesAreRemovedOthersStay) {
  const std::string dead = "config.tmp." + std::to_string(ended_pid()) + ".0";
  const std::string live_other = "config.tmp.1.4";  // pid 1 runs
  const std::string own = "config.tmp." + std::to_string(::getpid()) + ".999";
  const std::vector<std::string> unrelated = {"config.tmp.notes", "other.tmp.7.0", "config.tmp.x.1"};
  for (const auto& n : unrelated) write_file(dir_ / n, "keep");
  for (const auto& n : {dead, live_other, own}) write_file(dir_ / n, "half");

  ASSERT_TRUE(base::replace_file(file_, "new", 0600).ok());
  std::vector<std::string> want = unrelated;
  want.push_back("config");
  want.push_back(live_other);
  want.push_back(own);
  std::sort(want.begin(), want.end());
  // Exactly one name is gone, dead, and replace_file's own temporary file is not left behind.
  EXPECT_EQ(names_in(dir_), want);
}

// Every case uses a limit of 8 bytes, so "12345678" is exactly at it and "123456789" one byte
// over.
TEST(ReadRegularFile, ReadsARegularFileUpToItsLimitAndRefusesAnythingElse) {
  base::testing::TempHome env{"tbtest-files"};
  const fs::path p = env.home() / "f";
  // NOT_REGULAR_FILE_MESSAGE with its "{}" filled in by hand.
  const std::string not_regular = "Không thể đọc " + p.string() + ": đây không phải là tệp thông thường.";
  const struct {
    const char* what;
    std::function<void()> make;
    std::optional<std::string> content;  // what is read; nothing: the error below
    std::string error;
  } cases[] = {
      {"no file", [] {}, std::nullopt, ""},
      {"exactly the limit", [&] { write_file(p, "12345678"); }, "12345678", ""},
      {"a link to a regular file", [&] { write_file(env.home() / "t", "abc"); fs::create_symlink("t", p); }, "abc", ""},
      {"one byte over the limit", [&] { write_file(p, "123456789"); }, std::nullopt,
       "Không thể đọc " + p.string() + ": tệp lớn hơn 8 byte."},
      {"a folder", [&] { fs::create_directory(p); }, std::nullopt, "Is a directory (os error 21)"},
      {"a FIFO", [&] { ::mkfifo(p.c_str(), 0600); }, std::nullopt, not_regular},
      {"a link to a device", [&] { fs::create_symlink("/dev/null", p); }, std::nullopt, not_regular},
  };
  for (const auto& c : cases) {
    // remove_all because an earlier case may have made a folder; "t" is the target of the link
    // case.
    fs::remove_all(p);
    fs::remove_all(env.home() / "t");
    c.make();
    auto r = base::read_regular_file(p, 8);
    // A non-empty error means the case must fail; "no file" has neither, so it must succeed with
    // nullopt.
    if (!c.error.empty()) {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_EQ(r.error(), c.error) << c.what;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
    EXPECT_EQ(*r, c.content) << c.what;
  }
  // The limit in the refusal, in a unit that shows it.
  const std::pair<std::size_t, const char*> limits[] = {
      {64 << 10, "64 KiB"}, {4 << 20, "4 MiB"}, {1536, "1536 byte"}, {(1 << 20) + 1024, "1025 KiB"}};
  // 65536 is whole KiB, 4194304 whole MiB; 1536 is 1.5 KiB, so it stays in bytes; 1049600 is not
  // whole MiB but is 1025 KiB.
  for (const auto& [limit, text] : limits) {
    fs::remove_all(p);
    // One byte more than the limit, the smallest file to be refused.
    write_file(p, std::string(limit + 1, 'x'));
    auto r = base::read_regular_file(p, limit);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "Không thể đọc " + p.string() + ": tệp lớn hơn " + text + ".");
  }
  fs::remove_all(p);
  // A single 0xff byte, within the 8-byte limit, so the refusal can only come from the UTF-8
  // check.
  write_file(p, "\xff");
  EXPECT_EQ(base::read_utf8_file(p, 8).error(), "stream did not contain valid UTF-8");
}

TEST(MakePrivateDir, CreatesTheFolderWithMode700AndLeavesAnExistingOne) {
  base::testing::TempHome env{"tbtest-files"};
  // Neither a nor b exists yet, so the ancestors are created along the way.
  const fs::path dir = env.home() / "a" / "b" / ".ssh";
  ASSERT_TRUE(base::make_private_dir(dir).ok());
  EXPECT_EQ(mode_of(dir), 0700u);

  const fs::path existing = env.home() / "mine";
  fs::create_directories(existing);
  ::chmod(existing.c_str(), 0755);
  ASSERT_TRUE(base::make_private_dir(existing).ok());
  // The existing folder keeps 0755; make_private_dir does not tighten it.
  EXPECT_EQ(mode_of(existing), 0755u);

  write_file(env.home() / "plain", "x");
  // A regular file at the path is an error, not a folder.
  EXPECT_FALSE(base::make_private_dir(env.home() / "plain").ok());
}

TEST(MakePrivateDir, AFolderMadeByRootBelongsToItsParentsOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give the folder to another user";
  base::testing::TempHome env{"tbtest-files"};
  ASSERT_EQ(::chown(env.home().c_str(), kUserId, kGroupId), 0);
  // .ssh is created by root in a home chowned to 1001:1002, so it must take that owner.
  ASSERT_TRUE(base::make_private_dir(env.home() / ".ssh").ok());
  EXPECT_EQ(owner_of(env.home() / ".ssh"), (Owner{kUserId, kGroupId}));
}

}  // namespace

namespace {

// The folder of what the application trusts: this user's alone, by owner and
// by mode bits; run as root and as a desktop user (tests/instance).
TEST(OwnFolder, RefusesAnotherUsersFolderAndOneThatOthersCanWrite) {
  base::testing::TempHome env{"tbtest-ownfolder"};
  const std::string me = std::to_string(::geteuid());
  // Fills the two "{}" in order, the folder first and then the mode.
  auto writable = [](const fs::path& dir, const char* mode) {
    std::string m = base::FOLDER_WRITABLE_BY_OTHERS_MESSAGE;
    m.replace(m.find("{}"), 2, dir.string());
    return m.replace(m.find("{}"), 2, mode);
  };
  // 0755 and 0750 pass, since others may read; any group or others write bit fails, 0720 included,
  // and the sticky 01777 is shown as "1777".
  struct Case {
    const char* name;
    unsigned mode;
    bool expect_ok;
    const char* shown_mode;
  } cases[] = {
      {"private", 0700, true, ""},       {"readable", 0755, true, ""},   {"group-read", 0750, true, ""},
      {"group-write", 0770, false, "770"}, {"others-write", 0703, false, "703"},
      {"sticky-open", 01777, false, "1777"}, {"group-only-write", 0720, false, "720"},
  };
  for (const auto& c : cases) {
    const fs::path dir = env.data() / c.name;
    fs::create_directories(dir);
    // chmod after creation so the umask cannot change the mode under test.
    ASSERT_EQ(::chmod(dir.c_str(), c.mode), 0);
    auto s = base::check_own_folder(dir);
    EXPECT_EQ(s.ok(), c.expect_ok) << c.name;
    if (!s.ok()) {
      // The folders here are this user's own, so every refusal must be the writable message.
      EXPECT_EQ(s.error(), writable(dir, c.shown_mode)) << c.name;
    }
  }

  // Missing: it is made with mode 700 by whoever needs it.
  EXPECT_TRUE(base::check_own_folder(env.data() / "missing").ok());
  // A link counts as the folder it leads to.
  fs::create_directory_symlink(env.data() / "private", env.data() / "link");
  EXPECT_TRUE(base::check_own_folder(env.data() / "link").ok());
  write_file(env.data() / "file", "x");
  EXPECT_FALSE(base::check_own_folder(env.data() / "file").ok());

  // Another user's folder: one root gives away, or, for a desktop user, one of root's.
  fs::path theirs = "/";
  // As a desktop user, "/" is root's and so another user's; as root, "/" is its own, so a folder
  // is given to 1001 instead.
  std::string owner = "0";
  if (::geteuid() == 0) {
    theirs = env.data() / "theirs";
    fs::create_directories(theirs);
    ASSERT_EQ(::chmod(theirs.c_str(), 0700), 0);
    ASSERT_EQ(::chown(theirs.c_str(), kUserId, kGroupId), 0);
    owner = std::to_string(kUserId);
  }
  auto s = base::check_own_folder(theirs);
  ASSERT_FALSE(s.ok()) << me;
  std::string expected = base::FOLDER_OF_OTHER_USER_MESSAGE;
  expected.replace(expected.find("{}"), 2, theirs.string());
  // The second "{}" takes the owner's uid.
  EXPECT_EQ(s.error(), expected.replace(expected.find("{}"), 2, owner));
}

}  // namespace
