#include "docker/names.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/test_home.h"
#include "base/text.h"
#include "docker/install.h"
#include "docker/shared_folders.h"
#include "platform/fake_runner.h"
#include "state/ssh_config.h"

namespace docker::container {
namespace {

namespace fs = std::filesystem;

struct NameCase {
  std::string name;
  bool valid = false;
};

// The one table of sandbox names, beside this file; the page's rule is
// tested on the same file (tests/window/test_name_rule.py).
std::vector<NameCase> name_table() {
  const fs::path file = fs::path(__FILE__).parent_path() / "sandbox_names.json";
  std::ifstream in(file);
  std::vector<NameCase> out;
  if (!in) {
    ADD_FAILURE() << "cannot read " << file;
    return out;
  }
  const nlohmann::json table = nlohmann::json::parse(in, nullptr, false);
  if (!table.is_array()) {
    ADD_FAILURE() << file << " is not a JSON array";
    return out;
  }
  for (const auto& c : table) out.push_back({c.at("name").get<std::string>(), c.at("valid").get<bool>()});
  return out;
}

TEST(SandboxNameRule, FollowsTheSharedTable) {
  const auto cases = name_table();
  size_t valid = 0;
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_sandbox_name(c.name), c.valid) << "[" << c.name << "]";
    valid += c.valid;
  }
  EXPECT_GT(valid, 0u);
  EXPECT_LT(valid, cases.size());
}

// A name the rule refuses gets the command's own message before anything
// runs: no engine check, no image, no file of the user's.
TEST(SandboxNameRule, InstallRefusesEveryInvalidNameAndKeyNameBeforeAnyEngineCall) {
  base::testing::TempHome env;
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  for (const auto& c : name_table()) {
    if (c.valid) continue;
    auto named = install(env.app(), InstallOpts{c.name, "tarnow_belfry"});
    ASSERT_FALSE(named.ok()) << "[" << c.name << "]";
    EXPECT_EQ(named.error(), INVALID_NAME_MESSAGE) << "[" << c.name << "]";
    // The key name becomes a file in the home folder and a path in the Host block.
    auto keyed = install(env.app(), InstallOpts{"box", c.name});
    ASSERT_FALSE(keyed.ok()) << "[" << c.name << "]";
    EXPECT_EQ(keyed.error(), INVALID_KEY_NAME_MESSAGE) << "[" << c.name << "]";
  }
  EXPECT_TRUE(fake.calls().empty()) << fake.calls().front().args.front();
  EXPECT_FALSE(fs::exists(ssh_config::ssh_config_path()));
  EXPECT_FALSE(fs::exists(env.home() / "tarnow_belfry"));
}

TEST(SandboxNameRule, RenameRefusesEveryInvalidNameBeforeAnyEngineCall) {
  base::testing::TempHome env;
  platform::FakeRunner fake;
  platform::ScopedRunner scope(fake);
  for (const auto& c : name_table()) {
    // Rename trims the new name first: the table's names with white space
    // around them are other names there.
    if (c.valid || c.name != text::trimmed(c.name)) continue;
    auto r = rename_vm(env.app(), "box", c.name);
    ASSERT_FALSE(r.ok()) << "[" << c.name << "]";
    EXPECT_EQ(r.error(), c.name.empty() ? EMPTY_NAME_MESSAGE : BAD_NAME_MESSAGE) << "[" << c.name << "]";
  }
  EXPECT_TRUE(fake.calls().empty()) << fake.calls().front().args.front();
}

TEST(HealSnapshotTag, CleansTheNameIntoAnImageTag) {
  struct Case {
    std::string name, expected;
  } cases[] = {
      {"sandbox-1", "sandbox-1-77"},
      {"M\xC3\xA1y 1", "M-y-1-77"},  // one "-" per character, not per byte
      {".x", "x-77"},
      {"---", "snap-77"},
      {"", "snap-77"},
      {"_x", "_x-77"},
      {"-.a.b", "a.b-77"},
      {"\xF0\x9F\x98\x80z", "z-77"},  // a four-byte character becomes one leading "-"
      {std::string(120, 'a'), std::string(96, 'a') + "-77"},
  };
  for (const auto& c : cases) EXPECT_EQ(heal_snapshot_tag(c.name, 77), c.expected) << c.name;
  EXPECT_EQ(snapshot_ref("box", 5), "tarnow-belfry-heal:box-5");
}

TEST(EpochSeconds, ClockBeforeTheEpochGivesZero) {
  using namespace std::chrono;
  EXPECT_EQ(epoch_seconds(system_clock::time_point(seconds(-5))), 0u);
  EXPECT_EQ(epoch_seconds(system_clock::time_point(milliseconds(1700000000999))), 1700000000u);
}

TEST(VolumesFromInspect, ARenamedContainerKeepsItsVolumes) {
  auto renamed = nlohmann::json::parse(R"({"Mounts": [
      {"Type": "volume", "Name": "tarnow-belfry-home-old", "Destination": "/home/ubuntu"},
      {"Type": "volume", "Name": "tarnow-belfry-sshkeys-old", "Destination": "/etc/ssh/host_keys"},
      {"Type": "bind", "Source": "/src/proj", "Destination": "/home/ubuntu/proj"}]})");
  EXPECT_EQ(volumes_from_inspect(renamed, "new"), (SandboxVolumes{"tarnow-belfry-home-old", "tarnow-belfry-sshkeys-old"}));
  // A bind mount at the home mount point, or no mounts, falls back to the name.
  auto bind_home = nlohmann::json::parse(
      R"({"Mounts": [{"Type": "bind", "Name": "", "Source": "/h", "Destination": "/home/ubuntu"}]})");
  EXPECT_EQ(volumes_from_inspect(bind_home, "n"), default_volumes("n"));
  EXPECT_EQ(volumes_from_inspect(nlohmann::json::object(), "n"),
            (SandboxVolumes{"tarnow-belfry-home-n", "tarnow-belfry-sshkeys-n"}));
}

// Exactly what backup_name writes is a backup name, nothing else: a sandbox
// name, "-preheal-", and the seconds as the rebuild writes them.
TEST(BackupName, MatchesOnlyTheFormARebuildMakes) {
  const std::pair<std::string, std::optional<BackupName>> cases[] = {
      {"box-preheal-1700000000", BackupName{"box", 1700000000}},
      {"a-preheal-b-preheal-12", BackupName{"a-preheal-b", 12}},
      {"x-preheal-0", BackupName{"x", 0}},
      {"x-preheal-18446744073709551615", BackupName{"x", 18446744073709551615ull}},
      {"x-preheal-18446744073709551616", std::nullopt},  // beyond 64 bits
      {"x-preheal-01", std::nullopt},                    // to_string writes no leading zero
      {"x-preheal-+1", std::nullopt},
      {"x-preheal- 1", std::nullopt},
      {"box-preheal-", std::nullopt},
      {"box-preheal-12x", std::nullopt},
      {"-preheal-12", std::nullopt},                     // no sandbox name in front
      {"my box-preheal-12", std::nullopt},               // nor one that breaks the name rule
      {std::string(64, 'a') + "-preheal-1", std::nullopt},
      {"box-PREHEAL-1", std::nullopt},
      {"box", std::nullopt},
  };
  for (const auto& [name, parsed] : cases) {
    EXPECT_EQ(parse_backup_name(name), parsed) << name;
    EXPECT_EQ(is_backup_name(name), parsed.has_value()) << name;
  }
  EXPECT_EQ(backup_name("box", 1700000000), "box-preheal-1700000000");
  EXPECT_EQ(parse_backup_name(backup_name(std::string(63, 'z'), 18446744073709551615ull)),
            (BackupName{std::string(63, 'z'), 18446744073709551615ull}));
  EXPECT_EQ(backup_owner("box-preheal-9"), "box");
}

TEST(BackupName, InstallAndRenameRefuseItWithAMessageNamingIt) {
  EXPECT_TRUE(check_not_backup_name("box").ok());
  EXPECT_TRUE(check_not_backup_name("box-preheal").ok());
  auto refused = check_not_backup_name("x-preheal-1");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(),
            "Tên \"x-preheal-1\" có dạng tên bản sao lưu tạm mà ứng dụng dùng khi dựng lại sandbox "
            "(<tên>-preheal-<số>). Vui lòng chọn tên khác.");
}

TEST(SameImageRef, AcceptsPodmansLocalPrefixOnly) {
  EXPECT_TRUE(same_image_ref("tarnow-belfry-heal:box-1", "tarnow-belfry-heal:box-1"));
  EXPECT_TRUE(same_image_ref("localhost/tarnow-belfry-heal:box-1", "tarnow-belfry-heal:box-1"));
  EXPECT_FALSE(same_image_ref("tarnow-belfry-heal:box-10", "tarnow-belfry-heal:box-1"));
  EXPECT_FALSE(same_image_ref("docker.io/tarnow-belfry-heal:box-1", "tarnow-belfry-heal:box-1"));
  EXPECT_FALSE(same_image_ref("", "tarnow-belfry-heal:box-1"));
}

}  // namespace
}  // namespace docker::container
