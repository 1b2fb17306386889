#include "state/ssh_config.h"

#include "base/test_home.h"
#include "state/state.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

struct EditCase {
  const char* what;
  const char* content;
  const char* alias;
  const char* want;
};

const char kBlockA[] =
    "\nHost a\n    HostName 127.0.0.1\n    Port 2222\n    User ubuntu\n    IdentityFile /k/id\n"
    "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n";

// The lines the application writes under a header (an upsert without a port).
#define OWN "    HostName h\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n"
#define OWN_CRLF                                                                                                 \
  "    HostName h\r\n    Port 1\r\n    User u\r\n    IdentityFile /k\r\n    IdentitiesOnly yes\r\n" \
  "    StrictHostKeyChecking accept-new\r\n"

TEST(SshConfigRemove, DropsExactlyTheBlocksOfTheAlias) {
  const EditCase cases[] = {
      {"empty content", "", "a", ""},
      {"no header at all", "# mine\nUser me", "a", "# mine\nUser me\n"},
      {"block up to the next header", "top\nHost a\n" OWN "Host b\n  Port 2\n", "a", "top\nHost b\n  Port 2\n"},
      {"two consecutive blocks of the alias", "Host a\n" OWN "Host a\n" OWN "Host c\n z\n", "a", "Host c\n z\n"},
      {"blocks of the alias apart from each other", "Host a\n" OWN "Host b\n2\nHost a\n" OWN, "a", "Host b\n2\n"},
      {"a header listing several patterns is not the alias", "Host a b\n" OWN, "a", "Host a b\n" OWN},
      {"indented header with trailing white space matches", "  Host a  \t\n" OWN "Host b\n", "a", "Host b\n"},
      {"letter case of the alias matters", "Host A\n" OWN, "a", "Host A\n" OWN},
      {"lower-case keyword outside a block stays", "host a\n x\n", "a", "host a\n x\n"},
      {"a header of empty name ends a block", "Host a\n" OWN "Host \n y\n", "a", "Host \n y\n"},
      {"CR LF becomes LF; lone CR stays", "k\r\nv\rw\r\nHost a\r\n" OWN_CRLF, "a", "k\nv\rw\n"},
      {"a last line without LF gains one", "Host b\n x", "a", "Host b\n x\n"},
      {"Unicode white space around the name", "\xE2\x80\x83Host a\xC2\xA0\n" OWN, "a", ""},
      {"a block with a port line and blank lines inside", "Host a\n    HostName h\n\n    Port 22\n    User u\n"
       "    IdentityFile \"/k k\"\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\nHost b\n", "a", "Host b\n"},
      {"tabs for indentation", "Host a\n\tHostName h\n\tUser u\n\tIdentityFile /k\n\tIdentitiesOnly yes\n"
       "\tStrictHostKeyChecking accept-new\n", "a", ""},
  };
  for (const EditCase& c : cases) EXPECT_EQ(ssh_config::remove_host_block(c.content, c.alias), c.want) << c.what;
}

// The user's own sections after a sandbox's block survive its removal: the
// block ends at the next Host, Match or Include line however it is written,
// and only the exact "Host <alias>" header marks a block as the alias's.
TEST(SshConfigRemove, EndsAtTheUsersNextSection) {
  const EditCase cases[] = {
      {"Match section", "Host a\n" OWN "Match host w\n  User w\n", "a", "Match host w\n  User w\n"},
      {"lower-case host", "Host a\n" OWN "host w\n  User w\n", "a", "host w\n  User w\n"},
      {"upper-case HOST", "Host a\n" OWN "HOST w\n  User w\n", "a", "HOST w\n  User w\n"},
      {"tab after Host", "Host a\n" OWN "Host\tw\n  User w\n", "a", "Host\tw\n  User w\n"},
      {"several spaces after Host", "Host a\n" OWN "Host   w\n", "a", "Host   w\n"},
      {"Host=value form", "Host a\n" OWN "Host=w\n  User w\n", "a", "Host=w\n  User w\n"},
      {"indented match in any case", "Host a\n" OWN "  mAtCh all\n  User w\n", "a", "  mAtCh all\n  User w\n"},
      {"Include line and what follows", "Host a\n" OWN "Include ~/.ssh/more\nUser w\n", "a",
       "Include ~/.ssh/more\nUser w\n"},
      {"lower-case include", "Host a\n" OWN "include more\n", "a", "include more\n"},
      {"Unicode space after the keyword", "Host a\n" OWN "Match\xC2\xA0" "all\n", "a", "Match\xC2\xA0" "all\n"},
      // Were it a section, the block before it would be the application's own.
      {"a longer keyword is no section", "Host a\n" OWN " Hostkeyalias k\nHost w\n", "a",
       "Host a\n" OWN " Hostkeyalias k\nHost w\n"},
      {"lower-case header of the alias is not the app's", "host a\n" OWN, "a", "host a\n" OWN},
      {"tab header of the alias is not the app's", "Host\ta\n" OWN, "a", "Host\ta\n" OWN},
      {"alias block after the user's section", "Match all\n y\nHost a\n" OWN, "a", "Match all\n y\n"},
  };
  for (const EditCase& c : cases) EXPECT_EQ(ssh_config::remove_host_block(c.content, c.alias), c.want) << c.what;
}

// Comments and blank lines before the user's next section are that section's
// heading, and comments at the end are the user's notes: neither goes with
// the sandbox's block above them.
TEST(SshConfigRemove, KeepsTheCommentsThatHeadTheNextSection) {
  const EditCase cases[] = {
      {"comment and blank line before a Host", "Host a\n" OWN "\n# my work machine\n\nHost work\n  User me\n", "a",
       "\n# my work machine\n\nHost work\n  User me\n"},
      {"indented comment before a Match", "Host a\n" OWN "  # all hosts\nMatch all\n", "a",
       "  # all hosts\nMatch all\n"},
      {"comment at the end of the file", "top\nHost a\n" OWN "# the end\n", "a", "top\n# the end\n"},
      {"a blank line inside the block goes with it", "Host a\n    HostName h\n\n    User u\n    IdentityFile /k\n"
       "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n# next\nHost b\n", "a", "# next\nHost b\n"},
  };
  for (const EditCase& c : cases) EXPECT_EQ(ssh_config::remove_host_block(c.content, c.alias), c.want) << c.what;
}

// A block of the alias that the application did not write is the user's own
// section: neither an upsert nor a removal takes it.
TEST(SshConfigRemove, KeepsTheUsersOwnSectionOfTheAlias) {
  const char* const users[] = {
      "Host a\n  HostName work.example.com\n  User me\n",
      "Host a\n" OWN "    ForwardAgent yes\n",
      "Host a\n    HostName h\n# my own notes\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n    User u\n    HostName h\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n    HostName h\n    User u\n    IdentityFile /k\n    IdentitiesOnly no\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n    HostName two words\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n",
      "Host a\n  Port 22\n",
  };
  for (const char* user : users) {
    EXPECT_EQ(ssh_config::remove_host_block(user, "a"), user);
    // An upsert leaves it in place and adds the application's block after it.
    std::string up = ssh_config::upserted_text(user, "a", "127.0.0.1", 2222, "ubuntu", "/k/id");
    EXPECT_EQ(up.find(user), 0u) << up;
    EXPECT_EQ(ssh_config::removed_text(up, "a"), user) << up;
  }
}

TEST(SshConfigAliases, ListsTheAliasOfEveryFormOfHostLine) {
  const struct {
    const char* what;
    const char* content;
    bool listed, listed_but_own;
  } cases[] = {
      {"no file text", "", false, false},
      {"the user's section", "Host dev\n  HostName d.example\n", true, true},
      {"one of several patterns", "Host staging dev\n  User me\n", true, true},
      {"lower-case keyword and a tab", "host\tdev\n", true, true},
      {"Host=value", "Host=dev\n", true, true},
      {"Host = value", "Host = dev\n", true, true},
      {"a quoted pattern", "Host \"dev\" x\n", true, true},
      {"the application's own block", "Host dev\n" OWN, true, false},
      {"the own block and a user's line", "Host dev\n" OWN "Host x dev\n", true, true},
      {"letter case differs", "Host Dev\n", false, false},
      {"a wildcard that matches it", "Host d*\nHost *\n", false, false},
      {"a negated pattern", "Host * !dev\n", false, false},
      {"a longer alias", "Host dev2 xdev\n", false, false},
      {"a Match line", "Match host dev\n", false, false},
      {"a HostName value", "Host x\n  HostName dev\n", false, false},
      {"a comment", "# Host dev\n", false, false},
      {"after a trailing comment", "Host x # dev\n", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ssh_config::lists_alias(c.content, "dev", false), c.listed) << c.what;
    EXPECT_EQ(ssh_config::lists_alias(c.content, "dev", true), c.listed_but_own) << c.what;
  }
}

TEST(SshConfigUpsert, AppendsTheBlockAfterTheRestTrimmed) {
  const EditCase cases[] = {
      {"empty file", "", "a", ""},
      {"other lines keep their place", "# top\nHost b\n  Port 1\n", "a", "# top\nHost b\n  Port 1"},
      {"old block removed and moved to the end", "Host a\n" OWN "Host b\n  Port 1\n", "a", "Host b\n  Port 1"},
      {"trailing blank lines and spaces removed", "Host b\n  Port 1  \n\n \t\n\n", "a", "Host b\n  Port 1"},
      {"CR LF file", "Host b\r\n  Port 1\r\n\r\n", "a", "Host b\n  Port 1"},
  };
  for (const EditCase& c : cases) {
    std::string got = ssh_config::upserted_text(c.content, c.alias, "127.0.0.1", 2222, "ubuntu", "/k/id");
    EXPECT_EQ(got, std::string(c.want) + kBlockA + "\n") << c.what;
    // Upserting again with the same values gives the same text.
    EXPECT_EQ(ssh_config::upserted_text(got, c.alias, "127.0.0.1", 2222, "ubuntu", "/k/id"), got) << c.what;
  }
}

TEST(SshConfigUpsert, BlockLines) {
  EXPECT_EQ(ssh_config::host_block("a", "127.0.0.1", 2222, "ubuntu", "/k/id"), kBlockA);
  EXPECT_EQ(ssh_config::host_block("a", "h", std::nullopt, "u", "/k"),
            "\nHost a\n    HostName h\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
            "    StrictHostKeyChecking accept-new\n");
  const std::pair<const char*, const char*> identities[] = {
      {"C:\\Users\\me\\key", "    IdentityFile C:/Users/me/key\n"},
      {"/Users/Jane Doe/tarnow_belfry", "    IdentityFile \"/Users/Jane Doe/tarnow_belfry\"\n"},
      {"/k\twith-tab", "    IdentityFile \"/k\twith-tab\"\n"},
      {"/k/\"odd\"", "    IdentityFile /k/\"odd\"\n"},
  };
  for (const auto& [path, line] : identities) {
    std::string block = ssh_config::host_block("a", "h", 1, "u", path);
    EXPECT_NE(block.find(line), std::string::npos) << block;
  }
  EXPECT_NE(ssh_config::host_block("a", "h", 0, "u", "/k").find("    Port 0\n"), std::string::npos);
  EXPECT_NE(ssh_config::host_block("a", "h", 65535, "u", "/k").find("    Port 65535\n"), std::string::npos);
}

TEST(SshConfigRemove, RemovedTextEndsWithOneLineFeed) {
  EXPECT_EQ(ssh_config::removed_text(std::string(kBlockA) + "\n", "a"), "\n");
  EXPECT_EQ(ssh_config::removed_text("Host b\n x  \n\n\n", "a"), "Host b\n x\n");
  EXPECT_EQ(ssh_config::removed_text("", "a"), "\n");
}

using base::testing::mode_of;
using base::testing::read_file;
using base::testing::write_file;

// A temporary HOME for every test; the real ~/.ssh/config is never touched.
class SshConfigFile : public ::testing::Test {
 protected:
  fs::path config() const { return home_ / ".ssh" / "config"; }
  std::vector<std::string> ssh_dir_names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(home_ / ".ssh")) out.push_back(e.path().filename().string());
    return out;
  }

  base::testing::TempHome env_{"tbtest-sshcfg"};
  fs::path root_ = env_.root();
  fs::path home_ = env_.home();
};

TEST_F(SshConfigFile, PathIsInTheHomeDirectory) { EXPECT_EQ(ssh_config::ssh_config_path(), config()); }

TEST_F(SshConfigFile, FirstUpsertCreatesDirectoryAndFile) {
  ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id").ok());
  EXPECT_EQ(read_file(config()), std::string(kBlockA) + "\n");
  EXPECT_EQ(mode_of(config()), 0600u);
  EXPECT_EQ(mode_of(config().parent_path()), 0700u);
  EXPECT_EQ(ssh_dir_names(), std::vector<std::string>{"config"});
}

TEST_F(SshConfigFile, UpsertAndRemoveKeepTheUsersOtherLines) {
  fs::create_directories(config().parent_path());
  write_file(config(), "Host *\r\n  ServerAliveInterval 30\r\nHost a\r\n" OWN_CRLF);
  ::chmod(config().c_str(), 0644);
  ASSERT_TRUE(ssh_config::upsert_host("b", "127.0.0.1", std::nullopt, "ubuntu", "/k").ok());
  ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id").ok());
  std::string b_block = ssh_config::host_block("b", "127.0.0.1", std::nullopt, "ubuntu", "/k");
  // Written blocks follow one another with no blank line between them.
  std::string b_lines = b_block.substr(0, b_block.size() - 1);
  EXPECT_EQ(read_file(config()), "Host *\n  ServerAliveInterval 30" + b_lines + kBlockA + "\n");
  EXPECT_EQ(mode_of(config()), 0644u) << "the user's own mode is kept";

  ASSERT_TRUE(ssh_config::remove_host_alias("a").ok());
  EXPECT_EQ(read_file(config()), "Host *\n  ServerAliveInterval 30" + b_block);
  ASSERT_TRUE(ssh_config::remove_host_alias("b").ok());
  EXPECT_EQ(read_file(config()), "Host *\n  ServerAliveInterval 30\n");
  // The user's own section is not the application's to remove.
  ASSERT_TRUE(ssh_config::remove_host_alias("*").ok());
  EXPECT_EQ(read_file(config()), "Host *\n  ServerAliveInterval 30\n");
  EXPECT_EQ(ssh_dir_names(), std::vector<std::string>{"config"});
}

TEST_F(SshConfigFile, ValuesThatWouldBreakOrAddDirectivesAreRefusedAndNothingIsWritten) {
  fs::create_directories(config().parent_path());
  const std::string before = "Host *\n  ServerAliveInterval 30\n";
  write_file(config(), before);
  struct Case {
    const char* what;
    std::string alias, host, user, identity;
    const char* field;
  } cases[] = {
      {"line feed in the key path", "a", "127.0.0.1", "ubuntu", "/k/k\nProxyCommand=touch${IFS}x", "IdentityFile"},
      {"quote in the key path", "a", "127.0.0.1", "ubuntu", "/k/k\"x", "IdentityFile"},
      {"carriage return in the key path", "a", "127.0.0.1", "ubuntu", "/k/k\rx", "IdentityFile"},
      {"line feed in the alias", "a\nProxyCommand x", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"second pattern in the alias", "a *", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"quote in the alias", "a\"", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"empty alias", "", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"tab in the host", "a", "127.0.0.1\tx", "ubuntu", "/k/id", "HostName"},
      {"line feed in the user", "a", "127.0.0.1", "ubuntu\nUser root", "/k/id", "User"},
      {"delete character in the user", "a", "127.0.0.1", "ubu\x7fntu", "/k/id", "User"},
  };
  for (const auto& c : cases) {
    auto r = ssh_config::upsert_host(c.alias, c.host, 2222, c.user, c.identity);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), std::string("Không thể ghi cấu hình SSH: giá trị ") + c.field + " chứa ký tự không được phép.")
        << c.what;
    EXPECT_EQ(read_file(config()), before) << c.what;
  }
  // A space in the key path is quoted, as before; non-ASCII text is fine.
  ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/Users/Tên tôi/k").ok());
  EXPECT_NE(read_file(config()).find("IdentityFile \"/Users/Tên tôi/k\"\n"), std::string::npos);
}

TEST_F(SshConfigFile, RemoveOnAMissingFileCreatesNothing) {
  EXPECT_TRUE(ssh_config::remove_host_alias("a").ok());
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
}

TEST_F(SshConfigFile, AnUnreadableFileFailsBothEditsAndStaysAsItWas) {
  fs::create_directories(config().parent_path());
  const std::string bytes = "Host a\n  User \xff\n";
  write_file(config(), bytes);
  for (int edit = 0; edit < 2; ++edit) {
    auto r = edit == 0 ? ssh_config::upsert_host("a", "h", 1, "u", "/k") : ssh_config::remove_host_alias("a");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
    EXPECT_EQ(read_file(config()), bytes);
  }
  // A directory where the file should be cannot be read either.
  fs::remove(config());
  fs::create_directories(config() / "x");
  auto r = ssh_config::upsert_host("a", "h", 1, "u", "/k");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Is a directory (os error 21)");
}

// A configuration the user made read-only is not replaced behind their back
// (a rename over it would succeed): both edits refuse, naming the file.
TEST_F(SshConfigFile, AReadOnlyFileIsRefusedAndStaysAsItWas) {
  fs::create_directories(config().parent_path());
  const std::string before = "Host mine\n  User me\nHost a\n" OWN;
  for (unsigned mode : {0444u, 0400u}) {
    write_file(config(), before);
    ::chmod(config().c_str(), mode);
    const std::string want = "Không thể ghi " + config().string() +
                             ": tệp chỉ cho phép đọc. Hãy cho phép ghi nếu muốn ứng dụng cập nhật Host của sandbox.";
    for (int edit = 0; edit < 2; ++edit) {
      auto r = edit == 0 ? ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id")
                         : ssh_config::remove_host_alias("a");
      ASSERT_FALSE(r.ok()) << mode;
      EXPECT_EQ(r.error(), want);
      EXPECT_EQ(read_file(config()), before);
      EXPECT_EQ(mode_of(config()), mode);
    }
    ::chmod(config().c_str(), 0600);
  }
  EXPECT_EQ(ssh_dir_names(), std::vector<std::string>{"config"});
}

// What stands at the path instead of a file is refused at once: a FIFO would
// hold the read (and the edit lock) until some writer came, a link to
// /dev/zero would read until the memory ran out.
TEST_F(SshConfigFile, OnlyARegularFileOfBoundedSizeIsRead) {
  fs::create_directories(config().parent_path());
  const std::string not_regular =
      "Không thể đọc " + config().string() + ": đây không phải là tệp thông thường.";
  const struct {
    const char* what;
    std::function<void()> make;
    std::string want;
  } cases[] = {
      {"a FIFO", [&] { ::mkfifo(config().c_str(), 0600); }, not_regular},
      {"a link to /dev/zero", [&] { fs::create_symlink("/dev/zero", config()); }, not_regular},
      {"a link to /dev/null", [&] { fs::create_symlink("/dev/null", config()); }, not_regular},
      {"a file over the limit",
       [&] { write_file(config(), std::string(ssh_config::MAX_CONFIG_BYTES + 1, '#')); },
       "Không thể đọc " + config().string() + ": tệp lớn hơn 4 MiB."},
  };
  for (const auto& c : cases) {
    fs::remove(config());
    c.make();
    auto said = base::testing::in_child([] {
      auto up = ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id");
      auto rm = ssh_config::remove_host_alias("a");
      return (up.ok() ? std::string("ok") : up.error()) + "|" + (rm.ok() ? std::string("ok") : rm.error());
    });
    ASSERT_TRUE(said.has_value()) << c.what << ": the edit hung or died";
    EXPECT_EQ(*said, c.want + "|" + c.want) << c.what;
  }
  // Up to the limit a file is read as usual.
  fs::remove(config());
  write_file(config(), std::string(ssh_config::MAX_CONFIG_BYTES - 1, '#') + "\n");
  EXPECT_TRUE(ssh_config::remove_host_alias("a").ok());
}

TEST_F(SshConfigFile, ANameTheUserHasAsAnAliasIsRefusedUnlessItIsASandboxOfTheState) {
  const auto app = env_.app();
  auto store = [&](std::vector<state::VmEntry> vms) {
    state::AppState s;
    s.vms = std::move(vms);
    ASSERT_TRUE(state::save(app, s).ok());
  };
  const std::string refused = "Tên \"dev\" đã là một Host của bạn trong ~/.ssh/config. Vui lòng chọn tên khác.";
  const std::string own = "Host dev\n" OWN;
  const std::string users = "# my work machine\nHost dev\n  HostName work.example.com\n";
  const state::VmEntry sandbox{"dev", "/k", "dev", std::nullopt, {}};
  const struct {
    const char* what;
    std::optional<std::string> config;
    std::vector<state::VmEntry> vms;
    std::string want;  // empty: free
  } cases[] = {
      {"no configuration", std::nullopt, {}, ""},
      {"other aliases only", "Host work\n  User me\n", {}, ""},
      {"the user's section", users, {}, refused},
      {"the user's section, a sandbox of the name recorded", users, {sandbox}, refused},
      {"the application's block of a recorded sandbox", own, {sandbox}, ""},
      {"the application's block, nothing recorded", own, {}, refused},
      {"the application's block, recorded under another alias", own,
       {{"dev", "/k", "other", std::nullopt, {}}}, refused},
      {"the application's block and the user's pattern", own + "Host x dev\n", {sandbox}, refused},
  };
  for (const auto& c : cases) {
    fs::remove_all(config().parent_path());
    if (c.config) write_file(config(), *c.config);
    store(c.vms);
    auto r = ssh_config::check_alias_free(app, "dev");
    EXPECT_EQ(r.ok() ? std::string() : r.error(), c.want) << c.what;
    if (c.config) {
      EXPECT_EQ(read_file(config()), *c.config) << c.what;
    }
  }
  // A configuration that cannot be read is that error, before any state is read.
  write_file(config(), "Host \xff\n");
  auto r = ssh_config::check_alias_free(app, "dev");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "stream did not contain valid UTF-8");
}

TEST_F(SshConfigFile, ParentThatIsAFileIsAnError) {
  write_file(home_ / ".ssh", "not a directory");
  auto r = ssh_config::upsert_host("a", "h", 1, "u", "/k");
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.error().empty());
  EXPECT_EQ(read_file(home_ / ".ssh"), "not a directory");
}

TEST_F(SshConfigFile, ASymbolicLinkStaysOneAndItsTargetIsReplaced) {
  fs::create_directories(root_ / "dotfiles");
  fs::create_directories(config().parent_path());
  write_file(root_ / "dotfiles" / "ssh_config", "Host b\n  Port 1\n");
  ::chmod((root_ / "dotfiles" / "ssh_config").c_str(), 0640);
  fs::create_symlink("../../dotfiles/ssh_config", config());
  ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id").ok());
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(config())));
  EXPECT_EQ(fs::read_symlink(config()), "../../dotfiles/ssh_config");
  EXPECT_EQ(read_file(root_ / "dotfiles" / "ssh_config"), std::string("Host b\n  Port 1") + kBlockA + "\n");
  EXPECT_EQ(mode_of(root_ / "dotfiles" / "ssh_config"), 0640u) << "the target keeps its mode";
  ASSERT_TRUE(ssh_config::remove_host_alias("a").ok());
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(config())));
  EXPECT_EQ(read_file(root_ / "dotfiles" / "ssh_config"), "Host b\n  Port 1\n");
  // No temporary file is left beside the link or the target.
  EXPECT_EQ(ssh_dir_names(), std::vector<std::string>{"config"});
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dotfiles"), fs::directory_iterator()), 1);
}

// The real ssh client reads the file we write, the quoted identity whole.
TEST_F(SshConfigFile, SshReadsTheWrittenBlock) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh client";
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 2345, "ubuntu", (home_ / "My Keys" / "id").string()).ok());
  std::string cmd = "/usr/bin/ssh -G -F '" + config().string() + "' box 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  EXPECT_EQ(::pclose(p), 0) << out;
  EXPECT_NE(out.find("\nport 2345\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nhostname 127.0.0.1\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\nidentityfile " + (home_ / "My Keys" / "id").string() + "\n"), std::string::npos) << out;
}

TEST_F(SshConfigFile, ConcurrentEditsLoseNoBlock) {
  constexpr int kThreads = 8;
  constexpr int kRounds = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kRounds; ++i) {
        std::string alias = "vm" + std::to_string(t) + "-" + std::to_string(i);
        (void)ssh_config::upsert_host(alias, "127.0.0.1", static_cast<std::uint16_t>(2000 + i), "ubuntu", "/k");
        // Every other block is removed again by its own thread.
        if (i % 2) (void)ssh_config::remove_host_alias(alias);
      }
    });
  for (auto& th : threads) th.join();
  std::string text = read_file(config());
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kRounds; ++i) {
      std::string header = "\nHost vm" + std::to_string(t) + "-" + std::to_string(i) + "\n";
      EXPECT_EQ(text.find(header) != std::string::npos, i % 2 == 0) << header;
    }
}

}  // namespace
