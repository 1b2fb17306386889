/*
 * Tests the application's commands by building the whole table and calling each through the
 * dispatcher with a headless app handle. Call records whether the dispatcher knew the name and
 * keeps the answer its responder received. The set_runtime_skip cases run under a temporary home
 * and check the state file on disk: absent after bad arguments, fully written for true, untouched
 * when it cannot be parsed.
 */
#include "app/commands.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "base/test_home.h"

namespace {

using nlohmann::json;

// One call through the whole table; the application's own commands are inline,
// so the answer is there when the dispatcher returns.
struct Call {
  std::optional<base::Answer> answer;
  bool handled = false;

  Call(const base::CommandTable& table, const std::string& name, json args) {
    handled = base::command_dispatcher(table, base::headless_app_handle(), name, std::move(args),
                                      [this](const base::Answer& a) { answer.emplace(a); });
  }
};

TEST(AppCommands, VersionIsTheProjectVersion) {
  auto table = app::build_command_table();
  Call c(table, "app_version", json::object());
  ASSERT_TRUE(c.handled);
  ASSERT_TRUE(c.answer.has_value());
  EXPECT_EQ(c.answer->value(), json(TARNOW_VERSION));
}

class SetRuntimeSkip : public ::testing::Test {
 protected:
  std::filesystem::path state_file() const { return env_.state_file(); }
  base::testing::TempHome env_{"tbtest-dispatch"};
};

TEST_F(SetRuntimeSkip, IllTypedArgumentWritesNothing) {
  auto table = app::build_command_table();
  // Covers a missing key, a string, a number and null. Each must be handled yet answered with an
  // error naming both the argument and the command, and no state file may appear.
  for (json args : {json::object(), json{{"skipped", "true"}}, json{{"skipped", 1}}, json{{"skipped", nullptr}}}) {
    Call c(table, "set_runtime_skip", args);
    ASSERT_TRUE(c.handled);
    ASSERT_TRUE(c.answer.has_value());
    ASSERT_FALSE(c.answer->ok());
    EXPECT_NE(c.answer->error().find("`skipped`"), std::string::npos) << c.answer->error();
    EXPECT_NE(c.answer->error().find("`set_runtime_skip`"), std::string::npos) << c.answer->error();
    EXPECT_FALSE(std::filesystem::exists(state_file()));
  }
}

TEST_F(SetRuntimeSkip, TrueWritesTheStateFile) {
  auto table = app::build_command_table();
  Call c(table, "set_runtime_skip", json{{"skipped", true}});
  ASSERT_TRUE(c.answer.has_value());
  ASSERT_TRUE(c.answer->ok()) << c.answer->error();
  EXPECT_EQ(c.answer->value(), json(nullptr));
  // Exact bytes are expected: the other fields keep their empty defaults, and the file is indented
  // by two spaces.
  EXPECT_EQ(base::testing::read_file(state_file()), "{\n  \"vms\": [],\n  \"service_api_key\": null,\n  \"runtime_check_skipped\": true\n}");
}

TEST_F(SetRuntimeSkip, DamagedFileIsReportedAndKept) {
  base::testing::write_file(state_file(), "{\"vms\": [");
  auto table = app::build_command_table();
  Call c(table, "set_runtime_skip", json{{"skipped", true}});
  ASSERT_TRUE(c.answer.has_value());
  ASSERT_FALSE(c.answer->ok());
  // A truncated file fails with a parse location and is not overwritten.
  EXPECT_NE(c.answer->error().find("line 1 column"), std::string::npos) << c.answer->error();
  EXPECT_EQ(base::testing::read_file(state_file()), "{\"vms\": [");
}

}  // namespace
