/*
 * Tests the known-hosts code in three layers: key parsing and host naming, the pure line editor,
 * and forget_host_keys on a real file under a temporary home. The editor runs over a table of
 * files built line by line, each line marked with whether it should go. Hashed host fields come
 * from running the system ssh-keygen -H, so the HMAC match is checked against what OpenSSH itself
 * writes.
 */
#include "state/known_hosts.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/process.h"

namespace known_hosts {
namespace {

namespace fs = std::filesystem;

// Two host keys of one sandbox, and a key of another server.
const std::string kEd25519 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOt6GMiUCibdsdlkHvnWgqumPIjrbO5MP+4JUzxtvEy+";
const std::string kEcdsa =
    "ecdsa-sha2-nistp256 AAAAE2VjZHNhLXNoYTItbmlzdHAyNTYAAAAIbmlzdHAyNTYAAABBBKieGzzlGxDC7E+QQRkf69AjVJkyxupM9zGjAkxeBt4oj"
    "BkArUGF/K5x83K5KgEWxyH2ExxNWQOyNvFBZHAx69I=";
const std::string kOther = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOgbh8Qu1y1Os0H6+l9r7zkXCY8nCpHeLmgzYT1yjLsd";
// The sandbox's name for port 2222, in the bracketed form that host_name gives for any port but
// 22.
const std::string kHost = "[127.0.0.1]:2222";

// Two public-key lines, one with a trailing blank and one with a comment, parse into the two keys
// every removal test uses.
std::vector<HostKey> sandbox_keys() { return parse_public_keys(kEd25519 + " \n" + kEcdsa + " root@box\n"); }

// The host field as OpenSSH hashes it: `ssh-keygen -H` on a file of one line.
std::string hashed(const std::string& name, const std::string& key) {
  // ssh-keygen -H rewrites the one-line file in place with its host field hashed, and that field
  // is returned. On failure the returned text is not a hashed field, which the assert in the
  // removal test catches.
  base::testing::TempDir dir;
  const fs::path file = dir / "known_hosts";
  base::testing::write_file(file, name + " " + key + "\n");
  platform::Command c;
  c.program = "ssh-keygen";
  c.args = {"-H", "-f", file.string()};
  auto r = platform::make_posix_runner()->run(c);
  if (!r.ok() || !r->success()) return "ssh-keygen -H failed";
  std::string line = base::testing::read_file(file);
  return line.substr(0, line.find(' '));
}

TEST(KnownHostsPublicKeys, ReadsTypeAndBlobOfEachKeyLine) {
  EXPECT_EQ(sandbox_keys().size(), 2u);
  EXPECT_EQ(sandbox_keys()[0].type, "ssh-ed25519");
  EXPECT_EQ(sandbox_keys()[1].blob, kEcdsa.substr(kEcdsa.find(' ') + 1));
  // Neither a blob that is not base64, nor a comment, nor a lone word is a key.
  EXPECT_TRUE(parse_public_keys("ssh-ed25519 not*base64\n# ssh-ed25519 AAAA\nssh-ed25519\n\n").empty());
  // The same key ending once in CR LF and once in LF parses as one key.
  EXPECT_EQ(parse_public_keys(kEd25519 + "\r\n" + kEd25519 + "\n").size(), 1u);
}

TEST(KnownHostsName, IsBracketedWithThePortUnlessItIs22) {
  EXPECT_EQ(host_name("127.0.0.1", 2222), kHost);
  EXPECT_EQ(host_name("127.0.0.1", 22), "127.0.0.1");
}

// Each case is a file given line by line (each with its own line end), and
// which lines go: every other byte stays.
TEST(KnownHostsRemove, TakesOutOnlyTheSandboxsOwnKeysForItsAddress) {
  // The same key hashed for another port checks that a hash of a different name never matches.
  const std::string hashed_ours = hashed(kHost, kEd25519);
  const std::string hashed_other_port = hashed("[127.0.0.1]:2223", kEd25519);
  ASSERT_EQ(hashed_ours.rfind("|1|", 0), 0u) << hashed_ours;
  struct Line {
    std::string text;
    bool goes;
  };
  struct Case {
    const char* what;
    std::vector<Line> lines;
    size_t left = 0;  // lines said to be left though they hold a key of the sandbox for its name
  };
  const std::vector<Case> cases = {
      {"plain, both key types", {{kHost + " " + kEd25519 + "\n", true}, {kHost + " " + kEcdsa + "\n", true}}},
      {"hashed as ssh writes it", {{hashed_ours + " " + kEd25519 + "\n", true}}},
      {"the same key for another port, plain and hashed",
       {{"[127.0.0.1]:2223 " + kEd25519 + "\n", false}, {hashed_other_port + " " + kEd25519 + "\n", false}}},
      {"another server's key for the address (not this sandbox's)", {{kHost + " " + kOther + "\n", false}}},
      {"another host", {{"github.com " + kOther + "\n", false}, {"127.0.0.1 " + kEd25519 + "\n", false}}},
      {"markers", {{"@cert-authority " + kHost + " " + kEd25519 + "\n", false},
                   {"@revoked " + kHost + " " + kEd25519 + "\n", false}}},
      {"comments and blank lines",
       {{"# " + kHost + " " + kEd25519 + "\n", false}, {"\n", false}, {"   \t\n", false}, {kHost + " " + kEd25519 + "\n", true}}},
      {"malformed lines",
       {{kHost + "\n", false},
        {kHost + " ssh-ed25519\n", false},
        {"|1|not base64|x= " + kEd25519 + "\n", false},
        {"|1|" + kEd25519 + "\n", false},
        {"\x01\xff\xfe garbage\n", false}}},
      {"CR LF line ends", {{"github.com " + kOther + "\r\n", false}, {kHost + " " + kEd25519 + "\r\n", true},
                           {"# end\r\n", false}}},
      {"no final line end, the last line ours", {{"github.com " + kOther + "\n", false}, {kHost + " " + kEd25519, true}}},
      {"no final line end, the last line another's", {{kHost + " " + kEd25519 + "\n", true}, {"github.com " + kOther, false}}},
      {"blanks around the fields and a comment", {{"  " + kHost + "\t" + kEd25519 + "  my note\n", true}}},
      {"a line naming other hosts too", {{kHost + ",box.example " + kEd25519 + "\n", false}}, 1},
      {"a line naming the host twice", {{kHost + "," + kHost + " " + kEd25519 + "\n", true}}},
      {"a negated or wildcard pattern", {{"!" + kHost + " " + kEd25519 + "\n", false},
                                         {"[127.0.0.1]:* " + kEd25519 + "\n", false}}},
  };
  // For each case, the input joins every line, the wanted text joins the lines that stay, and the
  // removed count is the number of lines marked to go.
  for (const auto& c : cases) {
    std::string in, want;
    int gone = 0;
    for (const auto& l : c.lines) {
      in += l.text;
      if (l.goes) ++gone;
      else want += l.text;
    }
    // Every case removes for the single name kHost with both sandbox keys.
    const Removal r = remove_host_keys(in, {kHost}, sandbox_keys());
    EXPECT_EQ(r.text, want) << c.what;
    EXPECT_EQ(r.removed, gone) << c.what;
    EXPECT_EQ(r.left.size(), c.left) << c.what;
  }
  // Without keys nothing is the sandbox's.
  EXPECT_EQ(remove_host_keys(kHost + " " + kEd25519 + "\n", {kHost}, {}).removed, 0);
}

mode_t mode_of(const fs::path& p) {
  struct stat st;
  // Gives the permission bits, or 0 when stat fails.
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(KnownHostsForget, ReplacesTheFileWholeKeepingItsModeOrLeavesItAsItIs) {
  base::testing::TempHome home("tbtest-known-hosts");
  const fs::path file = home.home() / ".ssh" / "known_hosts";
  fs::create_directories(file.parent_path());
  const std::string mine = kHost + " " + kEd25519 + "\n";
  const std::string theirs = "github.com " + kOther + "\r\n# kept\n[127.0.0.1]:2223 " + kEd25519;

  // No file: none is made.
  auto none = forget_host_keys({kHost}, sandbox_keys());
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_FALSE(fs::exists(file));

  base::testing::write_file(file, theirs + "\n" + mine);
  ::chmod(file.c_str(), 0644);
  // The file holds their lines, an LF, then our line. Only our line and its LF go, and the test
  // expects the 0644 mode to stay.
  auto r = forget_host_keys({kHost}, sandbox_keys());
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->removed, 1);
  EXPECT_EQ(base::testing::read_file(file), theirs + "\n");
  EXPECT_EQ(mode_of(file), 0644u);

  // Nothing of the sandbox's: the file is not written at all.
  struct stat before, after;
  // Equal inode numbers show the file was not replaced when nothing matched; a replacement would
  // bring a new file.
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ASSERT_TRUE(forget_host_keys({kHost}, sandbox_keys()).ok());
  ASSERT_EQ(::stat(file.c_str(), &after), 0);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // A link is followed: the file it names changes, the link stays.
  const fs::path real = home.home() / "dotfiles-known_hosts";
  // The real file starts with our line and ends with theirs without a final LF, so after the
  // removal it equals theirs exactly.
  base::testing::write_file(real, mine + theirs);
  fs::remove(file);
  fs::create_symlink(real, file);
  ASSERT_TRUE(forget_host_keys({kHost}, sandbox_keys()).ok());
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(base::testing::read_file(real), theirs);

  // What cannot be read or parsed safely, or was made read-only, stays as it is.
  struct Refused {
    const char* what;
    std::string content;
    mode_t mode;
  } refused[] = {
      {"a NUL byte", mine + std::string("\0", 1) + theirs, 0600},
      {"read-only", mine + theirs, 0400},
  };
  // Each refused file is written fresh with its content and mode. The error must name the path,
  // and the content must stay byte for byte. The 0400 case has no write bit, which made_read_only
  // treats as read-only even for root. The mode is set back to 0600 after each case.
  for (const auto& c : refused) {
    fs::remove(file);
    base::testing::write_file(file, c.content);
    ::chmod(file.c_str(), c.mode);
    auto refusal = forget_host_keys({kHost}, sandbox_keys());
    EXPECT_FALSE(refusal.ok()) << c.what;
    if (!refusal.ok()) {
      EXPECT_NE(refusal.error().find(file.string()), std::string::npos) << refusal.error();
    }
    EXPECT_EQ(base::testing::read_file(file), c.content) << c.what;
    ::chmod(file.c_str(), 0600);
  }
  fs::remove(file);
  // A directory at the path is no regular file, so reading it fails and the call returns an error.
  fs::create_directory(file);
  EXPECT_FALSE(forget_host_keys({kHost}, sandbox_keys()).ok()) << "a folder is no file";
}

}  // namespace
}  // namespace known_hosts
