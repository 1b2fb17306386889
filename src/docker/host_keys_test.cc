/*
 * Tests first_file_of_tar on streams that the system tar program writes in ustar and pax form, and
 * on cut, oversized, link-only, empty and non-tar input, expecting the key file's exact bytes or
 * nothing.
 */
#include "docker/host_keys.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/test_home.h"
#include "platform/process.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;

// A tar stream as the tar program writes it, of `entry` in `dir`.
std::string tar_of(const fs::path& dir, const std::string& entry, const std::string& format) {
  platform::Command c;
  c.program = "tar";
  // "-cf -" sends the archive to standard output, returned as out; a failed run gives an empty
  // string, which the ASSERT_FALSE checks below catch.
  c.args = {"-C", dir.string(), "--format=" + format, "-cf", "-", entry};
  auto r = platform::make_posix_runner()->run(c);
  return r.ok() && r->success() ? r->out : std::string();
}

TEST(FirstFileOfTar, GivesTheOneFileOfTheStreamOrNothing) {
  base::testing::TempDir dir;
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOt6GMiUCibdsdlkHvnWgqumPIjrbO5MP+4JUzxtvEy+ \n";
  base::testing::write_file(dir / "ssh_host_ed25519_key.pub", key);
  // tar stores this as a link entry, so that stream holds no regular file.
  fs::create_symlink("/etc/passwd", dir / "link.pub");
  const std::string ustar = tar_of(dir.path(), "ssh_host_ed25519_key.pub", "ustar");
  const std::string pax = tar_of(dir.path(), "ssh_host_ed25519_key.pub", "pax");
  const std::string link = tar_of(dir.path(), "link.pub", "ustar");
  ASSERT_FALSE(ustar.empty());
  ASSERT_FALSE(pax.empty());
  ASSERT_FALSE(link.empty());
  // 512 is one header block, so the "cut short inside the file" case keeps the header but only ten
  // bytes of content.
  struct Case {
    const char* what;
    std::string stream;
    size_t max;
    std::optional<std::string> file;
  } cases[] = {
      {"a ustar stream", ustar, 4096, key},
      {"a pax stream, an extended header first", pax, 4096, key},
      {"cut short inside the file", ustar.substr(0, 512 + 10), 4096, std::nullopt},
      {"cut short inside the header", ustar.substr(0, 100), 4096, std::nullopt},
      {"larger than the bound", ustar, 10, std::nullopt},
      {"a link, not a file", link, 4096, std::nullopt},
      {"nothing", "", 4096, std::nullopt},
      {"not tar", std::string(2048, 'x'), 4096, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_file_of_tar(c.stream, c.max), c.file) << c.what;
}

}  // namespace
}  // namespace docker::container
