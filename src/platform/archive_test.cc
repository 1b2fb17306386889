// Unpacking update packages: the first component dropped, and every entry
// that would reach out of the folder refused.
#include "platform/archive.h"

#include <gtest/gtest.h>

#include "platform/update_test_support.h"

namespace {

using update_testing::TarEntry;
using update_testing::make_tar_gz;

// The two added links are accepted because each stays inside the folder: "Dockerfile" names a
// sibling in resources, and "../resources/Dockerfile" from bin climbs one level, from depth 1 to
// 0, before descending.
TEST(UnpackTarGz, DropsTheTopFolderAndClearsSetIdBits) {
  base::testing::TempHome t("tbtest-archive");
  const auto dest = t.root() / "dest";
  std::filesystem::create_directories(dest);
  auto entries = update_testing::app_folder_entries("tarnow-belfry-0.2.0-linux-x86_64", "0.2.0");
  entries.push_back({"tarnow-belfry-0.2.0-linux-x86_64/resources/link", TarEntry::Symlink, "Dockerfile"});
  entries.push_back({"tarnow-belfry-0.2.0-linux-x86_64/bin/up", TarEntry::Symlink, "../resources/Dockerfile"});
  ASSERT_TRUE(platform::archive::unpack_tar_gz(make_tar_gz(entries), dest).ok());
  EXPECT_EQ(base::testing::read_file(dest / "tarnow-belfry"), update_testing::program_of("0.2.0"));
  // Both modes come from masking the stored permission with 0777, so 04755 becomes 0755.
  EXPECT_EQ(base::testing::mode_of(dest / "tarnow-belfry"), 0755u);
  EXPECT_EQ(base::testing::mode_of(dest / "bin" / "open"), 0755u);  // was 04755
  EXPECT_EQ(std::filesystem::read_symlink(dest / "resources" / "link"), "Dockerfile");
  // Reading through bin/up reaches the file under resources, so the link was written with its
  // target unchanged and resolves inside dest.
  EXPECT_EQ(base::testing::read_file(dest / "bin" / "up"), "FROM ubuntu:24.04\n");
  // The first component of every entry is dropped, so the package's top folder name never appears
  // under dest.
  EXPECT_FALSE(std::filesystem::exists(dest / "tarnow-belfry-0.2.0-linux-x86_64"));
}

TEST(UnpackTarGz, RefusesEntriesThatReachOutside) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error_part;
  };
  // In "link back out through a link", "up" targets ".." and is accepted. "up/../.." has ".."
  // after a name, so it is refused even though its text climbs only one level. In "write through a
  // link", both entries pass the name checks; libarchive's symlink guard refuses the write, so the
  // error comes from the disk writer with the entry named.
  const Case cases[] = {
      {"dot-dot", {{"top/../../escaped", TarEntry::File, "x"}}, "climbs out"},
      {"dot-dot inside", {{"top/a/../../../escaped", TarEntry::File, "x"}}, "climbs out"},
      {"absolute", {{"/escaped", TarEntry::File, "x"}}, "absolute path"},
      {"absolute link target", {{"top/l", TarEntry::Symlink, "/etc"}}, "link points outside"},
      {"relative link out", {{"top/d/l", TarEntry::Symlink, "../../escaped"}}, "link points outside"},
      {"link back out through a link", {{"top/d/up", TarEntry::Symlink, ".."}, {"top/d/l", TarEntry::Symlink, "up/../.."}},
       "link points outside"},
      {"write through a link", {{"top/l", TarEntry::Symlink, "."}, {"top/l/f", TarEntry::File, "x"}},
       "cannot unpack top/l/f: "},
      {"hard link", {{"top/f", TarEntry::File, "x"}, {"top/h", TarEntry::Hardlink, "top/f"}}, "hard link"},
      {"fifo", {{"top/p", TarEntry::Fifo, ""}}, "not a file"},
  };
  for (const auto& c : cases) {
    base::testing::TempHome t("tbtest-archive");
    // dest sits three folders below the temp root, so an escape of one, two or three levels lands
    // on one of the paths checked below.
    const auto dest = t.root() / "a" / "b" / "dest";
    std::filesystem::create_directories(dest);
    auto r = platform::archive::unpack_tar_gz(make_tar_gz(c.entries), dest);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
    EXPECT_FALSE(std::filesystem::exists(t.root() / "escaped")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(t.root() / "a" / "escaped")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(t.root() / "a" / "b" / "escaped")) << c.name;
  }
  // The absolute case would have written here had the leading slash been kept.
  EXPECT_FALSE(std::filesystem::exists("/escaped"));
}

// The top folder becomes the application folder: anything beside it would be
// merged into it, or dropped.
TEST(UnpackTarGz, RefusesAnythingBesideTheOneTopFolder) {
  struct Case {
    const char* name;
    std::vector<TarEntry> entries;
    const char* error;
  };
  // The expected text ends with the offending entry's name exactly as stored, trailing slash
  // included, as in "B/".
  const Case cases[] = {
      {"two top folders", {{"A/", TarEntry::Dir, ""}, {"A/f", TarEntry::File, "a"}, {"B/", TarEntry::Dir, ""},
                           {"B/g", TarEntry::File, "b"}},
       "a second top folder beside A: B/"},
      {"second top folder without its own entry", {{"A/f", TarEntry::File, "a"}, {"B/g", TarEntry::File, "b"}},
       "a second top folder beside A: B/g"},
      {"a file beside the top folder",
       {{"A/", TarEntry::Dir, ""}, {"A/f", TarEntry::File, "a"}, {"README", TarEntry::File, "r"}},
       "a second top folder beside A: README"},
      {"a file as the top entry", {{"A", TarEntry::File, "a"}}, "the package's top entry is not a folder: A"},
      {"a link as the top entry", {{"A", TarEntry::Symlink, "."}}, "the package's top entry is not a folder: A"},
  };
  for (const auto& c : cases) {
    base::testing::TempHome t("tbtest-archive");
    const auto dest = t.root() / "dest";
    std::filesystem::create_directories(dest);
    auto r = platform::archive::unpack_tar_gz(make_tar_gz(c.entries), dest);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), std::string("the update package was refused: ") + c.error) << c.name;
    // Had B's contents been merged, B/g would lie at dest/g once the first component was dropped.
    EXPECT_FALSE(std::filesystem::exists(dest / "g")) << c.name << ": the second folder was merged";
  }
  // "./" before the names is the same top folder.
  base::testing::TempHome t("tbtest-archive");
  const auto dest = t.root() / "dest";
  std::filesystem::create_directories(dest);
  // "." components are skipped when names are split, so "./A/" and "A/f" both have A as their
  // first component and count as the one top folder.
  auto r = platform::archive::unpack_tar_gz(
      make_tar_gz({{"./A/", TarEntry::Dir, ""}, {"A/f", TarEntry::File, "a"}, {"./A/g", TarEntry::File, "b"}}), dest);
  ASSERT_TRUE(r.ok()) << r.error();
  // Concatenating both reads shows that each file landed directly in dest, whichever spelling its
  // entry used.
  EXPECT_EQ(base::testing::read_file(dest / "f") + base::testing::read_file(dest / "g"), "ab");
}

TEST(UnpackTarGz, RefusesWhatIsNotAPackageOrTooBig) {
  base::testing::TempHome t("tbtest-archive");
  const auto dest = t.root() / "dest";
  std::filesystem::create_directories(dest);
  // A plain string fails when the reader is opened, before any header is read or anything is
  // written.
  EXPECT_NE(platform::archive::unpack_tar_gz("not an archive at all", dest).error().find("not a gzip-compressed tar"),
            std::string::npos);
  platform::archive::UnpackLimits small;
  small.max_bytes = 10;
  // The single 11-byte file pushes the running total to 11, over the limit of 10, so it is refused
  // at its header before any data is written.
  auto r = platform::archive::unpack_tar_gz(make_tar_gz({{"top/f", TarEntry::File, std::string(11, 'x')}}), dest, small);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().find("more than 10 bytes"), std::string::npos) << r.error();
}

}  // namespace
