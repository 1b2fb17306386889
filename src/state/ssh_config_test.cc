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

#include <optional>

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
      {"no header at all", "# mine\nUser me", "a", "# mine\nUser me"},
      {"block up to the next header", "top\nHost a\n" OWN "Host b\n  Port 2\n", "a", "top\nHost b\n  Port 2\n"},
      {"two consecutive blocks of the alias", "Host a\n" OWN "Host a\n" OWN "Host c\n z\n", "a", "Host c\n z\n"},
      {"blocks of the alias apart from each other", "Host a\n" OWN "Host b\n2\nHost a\n" OWN, "a", "Host b\n2\n"},
      {"a header listing several patterns is not the alias", "Host a b\n" OWN, "a", "Host a b\n" OWN},
      {"indented header with trailing white space matches", "  Host a  \t\n" OWN "Host b\n", "a", "Host b\n"},
      {"letter case of the alias matters", "Host A\n" OWN, "a", "Host A\n" OWN},
      {"lower-case keyword outside a block stays", "host a\n x\n", "a", "host a\n x\n"},
      {"a header of empty name ends a block", "Host a\n" OWN "Host \n y\n", "a", "Host \n y\n"},
      {"CR LF and a lone CR stay", "k\r\nv\rw\r\nHost a\r\n" OWN_CRLF, "a", "k\r\nv\rw\r\n"},
      {"a last line without LF stays so", "Host b\n x", "a", "Host b\n x"},
      {"the blank line that set the block apart goes with it", "top\n\nHost a\n" OWN "Host b\n", "a",
       "top\nHost b\n"},
      {"only one blank line before it", "top\n\n\nHost a\n" OWN, "a", "top\n\n"},
      {"a block without a final LF", "top\n\nHost a\n    HostName h\n    User u\n    IdentityFile /k\n"
       "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new", "a", "top\n"},
      {"CR CR LF line ends", "k\r\r\nHost a\r\r\n    HostName h\r\r\n    User u\r\r\n    IdentityFile /k\r\r\n"
       "    IdentitiesOnly yes\r\r\n    StrictHostKeyChecking accept-new\r\r\nHost b\r\r\n", "a", "k\r\r\nHost b\r\r\n"},
      {"Unicode white space around the name", "\xE2\x80\x83Host a\xC2\xA0\n" OWN, "a", ""},
      {"a block with a port line and blank lines inside", "Host a\n    HostName h\n\n    Port 22\n    User u\n"
       "    IdentityFile \"/k k\"\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\nHost b\n", "a", "Host b\n"},
      {"tabs for indentation", "Host a\n\tHostName h\n\tUser u\n\tIdentityFile /k\n\tIdentitiesOnly yes\n"
       "\tStrictHostKeyChecking accept-new\n", "a", ""},
  };
  for (const EditCase& c : cases) EXPECT_EQ(ssh_config::remove_host_block(c.content, c.alias), c.want) << c.what;
}

// The user's own sections after a sandbox's block survive its removal: the
// block ends at the next Host or Match line however it is written, and only
// the exact "Host <alias>" header marks a block as the alias's.
TEST(SshConfigRemove, EndsAtTheUsersNextSection) {
  const EditCase cases[] = {
      {"Match section", "Host a\n" OWN "Match host w\n  User w\n", "a", "Match host w\n  User w\n"},
      {"lower-case host", "Host a\n" OWN "host w\n  User w\n", "a", "host w\n  User w\n"},
      {"upper-case HOST", "Host a\n" OWN "HOST w\n  User w\n", "a", "HOST w\n  User w\n"},
      {"tab after Host", "Host a\n" OWN "Host\tw\n  User w\n", "a", "Host\tw\n  User w\n"},
      {"several spaces after Host", "Host a\n" OWN "Host   w\n", "a", "Host   w\n"},
      {"Host=value form", "Host a\n" OWN "Host=w\n  User w\n", "a", "Host=w\n  User w\n"},
      {"indented match in any case", "Host a\n" OWN "  mAtCh all\n  User w\n", "a", "  mAtCh all\n  User w\n"},
      {"Unicode space after the keyword", "Host a\n" OWN "Match\xC2\xA0" "all\n", "a", "Match\xC2\xA0" "all\n"},
      // Were it a section, the header would go with the block before it.
      {"a longer keyword is no section", "Host a\n" OWN " Hostkeyalias k\nHost w\n", "a",
       "Host a\n Hostkeyalias k\nHost w\n"},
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
      "Host a\n    User u\n    HostName h\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n    HostName h\n    User u\n    IdentityFile /k\n    IdentitiesOnly no\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n    HostName two words\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
      "Host a\n",
      "Host a\n  Port 22\n",
      // A "#" inside a pattern or a value is part of it, as ssh reads it.
      "Host a#mine\n" OWN,
      "Host a\n    HostName h\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes#\n"
      "    StrictHostKeyChecking accept-new\n",
      // A quote left open makes ssh refuse the line.
      "Host a\n    HostName 'h\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
      "    StrictHostKeyChecking accept-new\n",
  };
  for (const char* user : users) {
    EXPECT_EQ(ssh_config::remove_host_block(user, "a"), user);
    // An upsert leaves it in place and adds the application's block after it.
    std::string up = ssh_config::upserted_text(user, "a", "127.0.0.1", 2222, "ubuntu", "/k/id");
    EXPECT_EQ(up, std::string(user) + kBlockA);
    EXPECT_EQ(ssh_config::removed_text(up, "a"), user) << up;
  }
}

// The application's block as upserted before (port 1), and as an upsert of
// port 2222 leaves it.
#define BLOCK_HEAD_PORT_1 "Host a\n    HostName 127.0.0.1\n    Port 1\n"
#define BLOCK_HEAD_PORT_2222 "Host a\n    HostName 127.0.0.1\n    Port 2222\n"
#define BLOCK_REST "    User ubuntu\n    IdentityFile /k/id\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n"

// What the user writes in or after the application's block lies inside it
// for ssh, which applies it to that alias only. The block stays the
// application's: an upsert changes its values in place and leaves the user's
// lines where they are, a removal takes only its own lines and keeps the
// header for the user's directives, so they apply to no more hosts than
// before. Headers and values are read as ssh reads them, comments and
// quotes included.
TEST(SshConfigUpsert, TheUsersLinesInTheBlockKeepItTheApplicationsAndStayWhereTheyAre) {
  const struct {
    const char* what;
    const char* content;
    const char* upserted;  // with port 2222
    const char* removed;
  } cases[] = {
      {"a value appended after the block", "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "ServerAliveInterval 60\n",
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "ServerAliveInterval 60\n", "top\n\nHost a\nServerAliveInterval 60\n"},
      {"a value among the block's lines", "top\n\n" BLOCK_HEAD_PORT_1 "    ForwardAgent yes\n" BLOCK_REST,
       "top\n\n" BLOCK_HEAD_PORT_2222 "    ForwardAgent yes\n" BLOCK_REST, "top\n\nHost a\n    ForwardAgent yes\n"},
      {"a CR LF line appended, the file's last line", "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "  Compression yes\r\n",
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "  Compression yes\r\n", "top\n\nHost a\n  Compression yes\r\n"},
      {"a keyword of the block's own appended after it is the user's",
       "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "User root\nPort 2200\n",
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "User root\nPort 2200\n", "top\n\nHost a\nUser root\nPort 2200\n"},
      {"an Include appended, a section after it",
       "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "Include /etc/more\n\n# work\nHost b\n  User b\n",
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "Include /etc/more\n\n# work\nHost b\n  User b\n",
       "top\n\nHost a\nInclude /etc/more\n\n# work\nHost b\n  User b\n"},
      {"a lower-case include appended", "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "include more\n",
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "include more\n", "top\n\nHost a\ninclude more\n"},
      {"a comment on the header", "top\n\nHost a  # my sandbox\n    HostName 127.0.0.1\n    Port 1\n" BLOCK_REST,
       "top\n\nHost a  # my sandbox\n    HostName 127.0.0.1\n    Port 2222\n" BLOCK_REST, "top\n"},
      {"a comment after a tab on the header", "Host a\t#\n    HostName 127.0.0.1\n    Port 1\n" BLOCK_REST,
       "Host a\t#\n    HostName 127.0.0.1\n    Port 2222\n" BLOCK_REST, ""},
      {"a comment after a value", "top\n\nHost a\n    HostName 127.0.0.1 # loopback\n    Port 1 # fixed\n" BLOCK_REST,
       "top\n\nHost a\n    HostName 127.0.0.1 # loopback\n    Port 2222 # fixed\n" BLOCK_REST, "top\n"},
      {"values in quotes that already hold what is written",
       "Host \"a\"\n    HostName \"127.0.0.1\"\n    Port 1\n    User ubuntu\n    IdentityFile '/k/id'\n"
       "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n",
       "Host \"a\"\n    HostName \"127.0.0.1\"\n    Port 2222\n    User ubuntu\n    IdentityFile '/k/id'\n"
       "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n",
       ""},
      {"the user's comment in the block stays, its header goes",
       "top\n\nHost a\n    # reached by Kiro\n    HostName 127.0.0.1\n    Port 1\n" BLOCK_REST,
       "top\n\nHost a\n    # reached by Kiro\n    HostName 127.0.0.1\n    Port 2222\n" BLOCK_REST,
       "top\n    # reached by Kiro\n"},
      // An older version appended a second block when the user had added to
      // the first one; ssh took the first.
      {"a second block behind the one the user added to",
       "top\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST "ServerAliveInterval 60\n\n" BLOCK_HEAD_PORT_1 BLOCK_REST,
       "top\n\n" BLOCK_HEAD_PORT_2222 BLOCK_REST "ServerAliveInterval 60\n", "top\n\nHost a\nServerAliveInterval 60\n"},
  };
  for (const auto& c : cases) {
    const std::string up = ssh_config::upserted_text(c.content, "a", "127.0.0.1", 2222, "ubuntu", "/k/id");
    EXPECT_EQ(up, c.upserted) << c.what;
    EXPECT_EQ(ssh_config::upserted_text(up, "a", "127.0.0.1", 2222, "ubuntu", "/k/id"), up) << c.what;
    EXPECT_EQ(ssh_config::removed_text(c.content, "a"), c.removed) << c.what;
    EXPECT_EQ(ssh_config::removed_text(up, "a"), c.removed) << c.what;
    // What stays is the user's: nothing of the application's is left to remove.
    const std::string removed = c.removed;
    EXPECT_EQ(ssh_config::removed_text(removed, "a"), removed) << c.what;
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
      {"the application's block, a comment on its header", "Host dev # my sandbox\n" OWN, true, false},
      {"the application's block, the user's line after it", "Host dev\n" OWN "  ForwardAgent yes\n", true, false},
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

// A file without the alias's block keeps every byte: the block is appended
// after a blank line of its own, and only a last line without LF gets one
// (the header must start a line of its own; the line that sets the block
// apart is then one space). Its removal gives back the file as it was, the
// user's blank and white-space lines at its end and a missing final LF too.
TEST(SshConfigUpsert, AppendsTheBlockAndKeepsEveryByteBeforeIt) {
  const std::string block = kBlockA;  // its first line is the blank one
  const struct {
    const char* what;
    std::string content, want, after_removal;
  } cases[] = {
      {"empty file", "", block, ""},
      {"other lines", "# top\nHost b\n  Port 1\n", "# top\nHost b\n  Port 1\n" + block, "# top\nHost b\n  Port 1\n"},
      {"trailing blank lines and spaces", "Host b\n  Port 1  \n\n \t\n", "Host b\n  Port 1  \n\n \t\n" + block,
       "Host b\n  Port 1  \n\n \t\n"},
      {"a blank line at the end", "Host b\n  Port 1\n\n", "Host b\n  Port 1\n\n" + block, "Host b\n  Port 1\n\n"},
      {"a line of white space without LF", "Host b\n \t", "Host b\n \t\n " + block, "Host b\n \t"},
      {"CR LF file", "Host b\r\n  Port 1\r\n", "Host b\r\n  Port 1\r\n" + block, "Host b\r\n  Port 1\r\n"},
      {"CR CR LF file", "Host b\r\r\n  Port 1\r\r\n", "Host b\r\r\n  Port 1\r\r\n" + block, "Host b\r\r\n  Port 1\r\r\n"},
      {"no final line feed", "Host b\n  Port 1", "Host b\n  Port 1\n " + block, "Host b\n  Port 1"},
      {"no-break space at the end", "Host b\n  User me\xC2\xA0", "Host b\n  User me\xC2\xA0\n " + block,
       "Host b\n  User me\xC2\xA0"},
      {"the user's header of the alias without LF", " Host a", " Host a\n " + block, " Host a"},
      {"a line of one space without LF", "Host b\n ", "Host b\n \n " + block, "Host b\n "},
      {"a line of one space with LF", "Host b\n \n", "Host b\n \n" + block, "Host b\n \n"},
      {"the user's block of the alias", "Host a\n  User me\n", "Host a\n  User me\n" + block, "Host a\n  User me\n"},
  };
  for (const auto& c : cases) {
    std::string got = ssh_config::upserted_text(c.content, "a", "127.0.0.1", 2222, "ubuntu", "/k/id");
    EXPECT_EQ(got, c.want) << c.what;
    // What an upsert wrote, the next one recognises: the text stays as it is.
    EXPECT_EQ(ssh_config::upserted_text(got, "a", "127.0.0.1", 2222, "ubuntu", "/k/id"), got) << c.what;
    // A removal takes the block and the blank line before it.
    EXPECT_EQ(ssh_config::removed_text(got, "a"), c.after_removal) << c.what;
  }
}

// The alias's block that the application wrote is changed in place: only the
// values that differ, each where it stands, with the line's own indentation,
// trailing white space and line end; the user's comments and blank lines in
// it, and everything around it, stay.
TEST(SshConfigUpsert, ChangesTheValuesOfItsBlockInPlace) {
  const struct {
    const char* what;
    const char* content;
    std::optional<std::uint16_t> port;
    const char* want;
  } cases[] = {
      {"values change, the block stays where it is",
       "Host a\n    HostName h\n    Port 1\n    User u\n    IdentityFile /k\n    IdentitiesOnly yes\n"
       "    StrictHostKeyChecking accept-new\nHost b\n  Port 1\n",
       2222,
       "Host a\n    HostName 127.0.0.1\n    Port 2222\n    User ubuntu\n    IdentityFile /k/id\n    IdentitiesOnly yes\n"
       "    StrictHostKeyChecking accept-new\nHost b\n  Port 1\n"},
      {"the user's comments and blank lines inside stay",
       "Host a\n    # reached by Kiro\n    HostName 127.0.0.1\n\n    Port 1\n# mine\n    User ubuntu\n"
       "    IdentityFile /k/id\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n",
       21859,
       "Host a\n    # reached by Kiro\n    HostName 127.0.0.1\n\n    Port 21859\n# mine\n    User ubuntu\n"
       "    IdentityFile /k/id\n    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n"},
      {"CR LF, tabs, trailing spaces and no final LF stay",
       "Host a\r\n\tHostName h \r\n\tPort 1\t\r\n\tUser ubuntu\r\n\tIdentityFile /k/id\r\n\tIdentitiesOnly yes\r\n"
       "\tStrictHostKeyChecking accept-new",
       2222,
       "Host a\r\n\tHostName 127.0.0.1 \r\n\tPort 2222\t\r\n\tUser ubuntu\r\n\tIdentityFile /k/id\r\n"
       "\tIdentitiesOnly yes\r\n\tStrictHostKeyChecking accept-new"},
      {"a port line is added after HostName, as that line is written",
       "Host a\r\r\n  HostName 127.0.0.1\r\r\n  User ubuntu\r\r\n  IdentityFile /k/id\r\r\n  IdentitiesOnly yes\r\r\n"
       "  StrictHostKeyChecking accept-new\r\r\n",
       2222,
       "Host a\r\r\n  HostName 127.0.0.1\r\r\n  Port 2222\r\n  User ubuntu\r\r\n  IdentityFile /k/id\r\r\n"
       "  IdentitiesOnly yes\r\r\n  StrictHostKeyChecking accept-new\r\r\n"},
      {"without a port the port line goes",
       "Host a\n    HostName 127.0.0.1\n    Port 2222\n    User ubuntu\n    IdentityFile /k/id\n    IdentitiesOnly yes\n"
       "    StrictHostKeyChecking accept-new\n",
       std::nullopt,
       "Host a\n    HostName 127.0.0.1\n    User ubuntu\n    IdentityFile /k/id\n    IdentitiesOnly yes\n"
       "    StrictHostKeyChecking accept-new\n"},
      {"further blocks of the alias go, the first one is kept",
       "Host a\n" OWN "\nHost b\n x\n\nHost a\n" OWN "\n",
       2222,
       "Host a\n    HostName 127.0.0.1\n    Port 2222\n    User ubuntu\n    IdentityFile /k/id\n    IdentitiesOnly yes\n"
       "    StrictHostKeyChecking accept-new\n\nHost b\n x\n\n"},
      {"the user's block of the alias before it stays",
       "Host a\n  User me\n\nHost a\n" OWN,
       2222,
       "Host a\n  User me\n\nHost a\n    HostName 127.0.0.1\n    Port 2222\n    User ubuntu\n    IdentityFile /k/id\n"
       "    IdentitiesOnly yes\n    StrictHostKeyChecking accept-new\n"},
  };
  for (const auto& c : cases) {
    std::string got = ssh_config::upserted_text(c.content, "a", "127.0.0.1", c.port, "ubuntu", "/k/id");
    EXPECT_EQ(got, c.want) << c.what;
    EXPECT_EQ(ssh_config::upserted_text(got, "a", "127.0.0.1", c.port, "ubuntu", "/k/id"), got) << c.what;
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
      {"/Users/O'Brien/tarnow_belfry", "    IdentityFile \"/Users/O'Brien/tarnow_belfry\"\n"},
      {"/k/#1", "    IdentityFile \"/k/#1\"\n"},
  };
  for (const auto& [path, line] : identities) {
    std::string block = ssh_config::host_block("a", "h", 1, "u", path);
    EXPECT_NE(block.find(line), std::string::npos) << block;
  }
  EXPECT_NE(ssh_config::host_block("a", "h", 0, "u", "/k").find("    Port 0\n"), std::string::npos);
  EXPECT_NE(ssh_config::host_block("a", "h", 65535, "u", "/k").find("    Port 65535\n"), std::string::npos);
}

TEST(SshConfigRemove, RemovalKeepsEveryOtherByte) {
  EXPECT_EQ(ssh_config::removed_text(std::string(kBlockA) + "\n", "a"), "\n");
  EXPECT_EQ(ssh_config::removed_text("Host b\n x  \n\n\n", "a"), "Host b\n x  \n\n\n");
  EXPECT_EQ(ssh_config::removed_text("", "a"), "");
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
  EXPECT_EQ(read_file(config()), kBlockA);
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
  // The CR LF block of a is changed in place, b is appended after a blank line.
  const std::string a_crlf =
      "Host a\r\n    HostName 127.0.0.1\r\n    Port 2222\r\n    User ubuntu\r\n    IdentityFile /k/id\r\n"
      "    IdentitiesOnly yes\r\n    StrictHostKeyChecking accept-new\r\n";
  EXPECT_EQ(read_file(config()), "Host *\r\n  ServerAliveInterval 30\r\n" + a_crlf + b_block);
  EXPECT_EQ(mode_of(config()), 0644u) << "the user's own mode is kept";

  ASSERT_TRUE(ssh_config::remove_host_alias("a").ok());
  EXPECT_EQ(read_file(config()), "Host *\r\n  ServerAliveInterval 30\r\n" + b_block);
  ASSERT_TRUE(ssh_config::remove_host_alias("b").ok());
  EXPECT_EQ(read_file(config()), "Host *\r\n  ServerAliveInterval 30\r\n");
  // The user's own section is not the application's to remove.
  ASSERT_TRUE(ssh_config::remove_host_alias("*").ok());
  EXPECT_EQ(read_file(config()), "Host *\r\n  ServerAliveInterval 30\r\n");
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
      {"no-break space in the alias", "a\xC2\xA0", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"ideographic space in the host", "a", "127.0.0.1\xE3\x80\x80", "ubuntu", "/k/id", "HostName"},
      {"tab in the host", "a", "127.0.0.1\tx", "ubuntu", "/k/id", "HostName"},
      {"line feed in the user", "a", "127.0.0.1", "ubuntu\nUser root", "/k/id", "User"},
      {"delete character in the user", "a", "127.0.0.1", "ubu\x7fntu", "/k/id", "User"},
      // ssh would read a quote, an escape or a comment, and the block would
      // not read back as written.
      {"single quote in the alias", "a'b", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"comment sign in the alias", "#a", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"backslash in the host", "a", "127.0.0.\\1", "ubuntu", "/k/id", "HostName"},
      {"single quote in the user", "a", "127.0.0.1", "o'brien", "/k/id", "User"},
  };
  for (const auto& c : cases) {
    auto r = ssh_config::upsert_host(c.alias, c.host, 2222, c.user, c.identity);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), std::string("Không thể ghi cấu hình SSH: giá trị ") + c.field + " chứa ký tự không được phép.")
        << c.what;
    EXPECT_EQ(read_file(config()), before) << c.what;
  }
  // A blank value would write a line no later edit recognises, and so one
  // more block on every pass.
  const struct {
    std::string alias, host, user, identity;
    const char* field;
  } blank[] = {
      {"a", "127.0.0.1", "ubuntu", "", "IdentityFile"},
      {"a", "127.0.0.1", "ubuntu", " \t", "IdentityFile"},
      {"a", "127.0.0.1", "ubuntu", "\xC2\xA0", "IdentityFile"},
      {"", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"\xE2\x80\x83", "127.0.0.1", "ubuntu", "/k/id", "Host"},
      {"a", "", "ubuntu", "/k/id", "HostName"},
      {"a", " ", "ubuntu", "/k/id", "HostName"},
      {"a", "127.0.0.1", "", "/k/id", "User"},
  };
  for (const auto& c : blank) {
    auto r = ssh_config::upsert_host(c.alias, c.host, 2222, c.user, c.identity);
    ASSERT_FALSE(r.ok()) << c.field;
    EXPECT_EQ(r.error(), std::string("Không thể ghi cấu hình SSH: giá trị ") + c.field + " đang trống.");
    EXPECT_EQ(read_file(config()), before) << c.field;
  }
  // A space in the key path is quoted, as before; non-ASCII text is fine.
  ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/Users/Tên tôi/k").ok());
  EXPECT_NE(read_file(config()).find("IdentityFile \"/Users/Tên tôi/k\"\n"), std::string::npos);
  // So is any other white space, which a reading would trim off an unquoted
  // value, and a single quote, which ssh would read as one; the block stays
  // recognised and the next upsert changes nothing.
  for (const char* identity : {"/k/id\xC2\xA0", "\xE2\x80\x83/k/id", " /k/id", "/Users/O'Brien/k"}) {
    ASSERT_TRUE(ssh_config::upsert_host("q", "127.0.0.1", 2222, "ubuntu", identity).ok());
    const std::string once = read_file(config());
    EXPECT_NE(once.find("IdentityFile \"" + std::string(identity) + "\"\n"), std::string::npos) << once;
    ASSERT_TRUE(ssh_config::upsert_host("q", "127.0.0.1", 2222, "ubuntu", identity).ok());
    EXPECT_EQ(read_file(config()), once);
  }
}

TEST_F(SshConfigFile, RemoveOnAMissingFileCreatesNothing) {
  EXPECT_TRUE(ssh_config::remove_host_alias("a").ok());
  EXPECT_FALSE(fs::exists(home_ / ".ssh"));
}

// The file an upsert made goes with its block when nothing else was written
// into it; a file that was there before the upsert (even an empty one), or
// that holds anything else by now, stays, byte for byte outside the block.
TEST_F(SshConfigFile, TheFileAnUpsertMadeGoesWithItsBlockWhenItHoldsNothingElse) {
  struct Case {
    const char* what;
    std::optional<std::string> before;  // nothing: no file
    std::string added_after;            // written after the upsert, by someone else
    std::optional<std::string> after;   // nothing: no file
  } cases[] = {
      {"made by the upsert", std::nullopt, "", std::nullopt},
      {"made by the upsert, then written into", std::nullopt, "Host mine\n  User me\n", "Host mine\n  User me\n"},
      {"there before, empty", "", "", ""},
      {"there before, the user's", "Host *\n  ServerAliveInterval 30\n", "", "Host *\n  ServerAliveInterval 30\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(home_ / ".ssh");
    fs::create_directories(config().parent_path());
    if (c.before) write_file(config(), *c.before);
    bool made = true;
    ASSERT_TRUE(ssh_config::upsert_host("a", "127.0.0.1", 2222, "ubuntu", "/k/id", &made).ok());
    EXPECT_EQ(made, !c.before.has_value());
    if (!c.added_after.empty()) write_file(config(), read_file(config()) + c.added_after);
    ASSERT_TRUE(ssh_config::remove_host_alias("a", made).ok());
    EXPECT_EQ(fs::exists(config()), c.after.has_value());
    if (c.after) {
      EXPECT_EQ(read_file(config()), *c.after);
    }
  }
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
      {"the application's block with the user's line in it", own + "  ForwardAgent yes\n", {sandbox}, ""},
      {"the user's line a removal left under the header", "Host dev\n  ForwardAgent yes\n", {sandbox}, refused},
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
  EXPECT_EQ(read_file(root_ / "dotfiles" / "ssh_config"), std::string("Host b\n  Port 1\n") + kBlockA);
  EXPECT_EQ(mode_of(root_ / "dotfiles" / "ssh_config"), 0640u) << "the target keeps its mode";
  ASSERT_TRUE(ssh_config::remove_host_alias("a").ok());
  ASSERT_TRUE(fs::is_symlink(fs::symlink_status(config())));
  EXPECT_EQ(read_file(root_ / "dotfiles" / "ssh_config"), "Host b\n  Port 1\n");
  // No temporary file is left beside the link or the target.
  EXPECT_EQ(ssh_dir_names(), std::vector<std::string>{"config"});
  EXPECT_EQ(std::distance(fs::directory_iterator(root_ / "dotfiles"), fs::directory_iterator()), 1);
}

// What `ssh -G` makes of the configuration for `alias` (it needs no server).
std::string ssh_settings(const fs::path& config, const std::string& alias) {
  std::string cmd = "/usr/bin/ssh -G -F '" + config.string() + "' " + alias + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return "popen failed";
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  int status = ::pclose(p);
  return status == 0 ? out : "ssh -G failed: " + out;
}

// A comment the user adds inside the application's block leaves the block the
// application's: the next upsert changes its port in place instead of adding
// a second block of the alias behind it, which ssh would never read.
TEST_F(SshConfigFile, ACommentInsideTheBlockKeepsOneBlockThatSshTakes) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh client";
  fs::create_directories(config().parent_path());
  const std::string users = "Host *\n    ServerAliveInterval 30\n";
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 1, "ubuntu", "/k/id").ok());
  std::string text = read_file(config());
  text.insert(text.find("    Port 1\n"), "    # the sandbox for my shop\n");
  write_file(config(), users + text);
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 21859, "ubuntu", "/k/id").ok());
  const std::string after = read_file(config());
  std::string want = users + text;
  want.replace(want.find("    Port 1\n"), 11, "    Port 21859\n");
  EXPECT_EQ(after, want);
  EXPECT_NE(ssh_settings(config(), "box").find("\nport 21859\n"), std::string::npos) << ssh_settings(config(), "box");
}

// An edit changes the block it must change and nothing else: a CR CR LF line,
// trailing white space (a no-break space too), blank lines at the end and a
// missing final line feed all stay; an upsert of what the file holds already
// does not write it at all.
TEST_F(SshConfigFile, AnEditKeepsEveryByteOutsideItsBlockAndAnEditInLineWritesNothing) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh client";
  fs::create_directories(config().parent_path());
  const std::string users = "Host *\r\r\n  ServerAliveInterval 30  \n# note\xC2\xA0\n\n\nHost mine\n  User me\t";
  write_file(config(), users);
  struct stat before {};
  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 2222, "ubuntu", "/k/id").ok());
  const std::string block = ssh_config::host_block("box", "127.0.0.1", 2222, "ubuntu", "/k/id");
  EXPECT_EQ(read_file(config()), users + "\n " + block);
  ASSERT_EQ(::stat(config().c_str(), &before), 0);
  ::chmod(config().c_str(), 0640);  // the user's own mode is no reason to rewrite either

  for (int pass = 0; pass < 3; ++pass) ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 2222, "ubuntu", "/k/id").ok());
  struct stat after {};
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "rewritten";
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(mode_of(config()), 0640u);

  ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 2345, "ubuntu", "/k/id").ok());
  std::string moved = users + "\n " + block;
  moved.replace(moved.find("Port 2222"), 9, "Port 2345");
  EXPECT_EQ(read_file(config()), moved);
  EXPECT_NE(ssh_settings(config(), "box").find("\nport 2345\n"), std::string::npos);
  EXPECT_NE(ssh_settings(config(), "mine").find("\nuser me\n"), std::string::npos);

  ASSERT_TRUE(ssh_config::remove_host_alias("box").ok());
  EXPECT_EQ(read_file(config()), users);  // the line feed that ended the user's last line goes with the block
  ASSERT_EQ(::stat(config().c_str(), &before), 0);
  ASSERT_TRUE(ssh_config::remove_host_alias("box").ok());
  ASSERT_EQ(::stat(config().c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "a removal without a block rewrote the file";
}

// What the user wrote, as ssh reads it for the sandbox's alias and the
// user's other aliases, before an upsert, after it, after a second upsert
// with other values and after the removal. The user's lines in or after the sandbox's
// block keep applying to that alias only, the sandbox is reached with the
// values last written, a removal leaves every other alias as it was, and the
// file keeps the bytes the user wrote.
TEST_F(SshConfigFile, SshReadsTheUsersLinesInTheBlockAsTheyWereAtEveryEdit) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh client";
  fs::create_directories(config().parent_path());
  // An absolute path: ssh looks for a relative one under ~/.ssh.
  const fs::path forward = root_ / "forward.conf";
  write_file(forward, "ForwardAgent yes\n");
  const std::string users = "Host web\n  User w\n\nHost *.lan\n  Port 2022\n";
  const std::string block = ssh_config::host_block("box", "127.0.0.1", 21859, "ubuntu", "/k/old");
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    return text.replace(text.find(from), from.size(), to);
  };
  const struct {
    const char* what;
    std::string content;
    std::vector<std::string> box_keeps;  // the user's settings that ssh applies to box throughout
    std::string removed;
  } cases[] = {
      {"the appended value", users + block + "ServerAliveInterval 60\n", {"serveraliveinterval 60"},
       users + "\nHost box\nServerAliveInterval 60\n"},
      {"the header comment", users + replaced(block, "Host box\n", "Host box  # my sandbox\n"), {}, users},
      {"the value comment", users + replaced(block, "Port 21859\n", "Port 21859 # fixed\n"), {}, users},
      {"the appended Include", users + block + "Include " + forward.string() + "\n", {"forwardagent yes"},
       users + "\nHost box\nInclude " + forward.string() + "\n"},
      {"the missing final line feed", "Host web\n  User w", {}, "Host web\n  User w"},
      {"the user's header of the alias without a final line feed", " Host box", {}, " Host box"},
  };
  const char* const others[] = {"web", "nas.lan", "elsewhere"};
  auto has = [](const std::string& settings, const std::string& line) {
    return ("\n" + settings).find("\n" + line + "\n") != std::string::npos;
  };
  for (const auto& c : cases) {
    write_file(config(), c.content);
    std::vector<std::string> before;
    for (const char* other : others) before.push_back(ssh_settings(config(), other));
    auto check = [&](const char* step, const std::vector<std::string>& box_wants) {
      const std::string box = ssh_settings(config(), "box");
      for (const std::string& line : box_wants) EXPECT_TRUE(has(box, line)) << c.what << ", " << step << ": " << line;
      for (const std::string& line : c.box_keeps) EXPECT_TRUE(has(box, line)) << c.what << ", " << step << ": " << line;
      for (std::size_t i = 0; i < std::size(others); ++i)
        EXPECT_EQ(ssh_settings(config(), others[i]), before[i]) << c.what << ", " << step << ": " << others[i];
    };
    check("before", {});
    ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 30002, "ubuntu", "/k/new").ok());
    check("upsert", {"hostname 127.0.0.1", "port 30002", "user ubuntu", "identityfile /k/new"});
    ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.2", 30003, "ubuntu", "/k/other").ok());
    check("second upsert", {"hostname 127.0.0.2", "port 30003", "identityfile /k/other"});
    ASSERT_TRUE(ssh_config::remove_host_alias("box").ok());
    check("removal", {"hostname box", "port 22"});
    EXPECT_EQ(read_file(config()), c.removed) << c.what;
  }
}

// The real ssh client reads the file we write, the quoted identity whole.
TEST_F(SshConfigFile, SshReadsTheWrittenBlock) {
  if (::access("/usr/bin/ssh", X_OK) != 0) GTEST_SKIP() << "no ssh client";
  for (const fs::path& key : {home_ / "My Keys" / "id", home_ / "O'Brien" / "id"}) {
    ASSERT_TRUE(ssh_config::upsert_host("box", "127.0.0.1", 2345, "ubuntu", key.string()).ok());
    const std::string out = ssh_settings(config(), "box");
    EXPECT_NE(out.find("\nport 2345\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nhostname 127.0.0.1\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\nidentityfile " + key.string() + "\n"), std::string::npos) << out;
  }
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
