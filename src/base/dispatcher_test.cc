/*
 * Tests the argument readers' messages and the dispatcher's routing: exact name matching, inline
 * answers before returning, tasks that run side by side, argument failures that skip the work, and
 * exceptions turned into error answers. Each call goes through Call, whose responder stores the
 * answer under a mutex and wakes wait, so inline and task commands are checked the same way.
 */
#include "base/dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using nlohmann::json;

// Runs a call and waits for its answer (task commands answer on another thread).
struct Call {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Answer> answer;
  bool handled = false;

  // handled is set only after command_dispatcher returns; answer may already be filled during that
  // call by an inline command, or later by a task thread.
  Call(const base::CommandTable& table, const std::string& name, json args) {
    handled = base::command_dispatcher(table, base::headless_app_handle(), name, std::move(args),
                                      [this](const base::Answer& a) {
                                        std::lock_guard<std::mutex> lock(mu);
                                        answer.emplace(a);
                                        cv.notify_all();
                                      });
  }
  const base::Answer& wait() {
    std::unique_lock<std::mutex> lock(mu);
    // The ten-second bound keeps a lost answer from hanging the test; a timeout shows up as the
    // failed expectation that follows.
    cv.wait_for(lock, std::chrono::seconds(10), [this] { return answer.has_value(); });
    EXPECT_TRUE(answer.has_value());
    return *answer;
  }
};

TEST(ArgsReaders, KindsAndTheirRejections) {
  base::Args args("add_shared_folder",
                 json{{"name", "box"}, {"num", 3}, {"nul", nullptr}, {"flag", true}, {"str", "yes"}});
  EXPECT_EQ(*args.required_text("name"), "box");
  EXPECT_EQ(args.required_text("num").error(),
            "invalid args `num` for command `add_shared_folder`: invalid type: integer `3`, expected a string");
  EXPECT_EQ(args.required_text("missing").error(),
            "invalid args `missing` for command `add_shared_folder`: command add_shared_folder missing required key "
            "missing");
  // For a required string, null is a present value of the wrong type, whereas optional_text reads
  // it as not given.
  EXPECT_FALSE(args.required_text("nul").ok());
  EXPECT_FALSE(args.optional_text("missing")->has_value());
  EXPECT_FALSE(args.optional_text("nul")->has_value());
  EXPECT_EQ(**args.optional_text("name"), "box");
  EXPECT_FALSE(args.optional_text("flag").ok());
  EXPECT_TRUE(*args.boolean("flag"));
  EXPECT_EQ(args.boolean("str").error(),
            "invalid args `str` for command `add_shared_folder`: invalid type: string \"yes\", expected a boolean");
  EXPECT_FALSE(args.boolean("nul").ok());
  // record rejects null but accepts an integer, since it checks presence only.
  EXPECT_FALSE(args.record("nul").ok());
  EXPECT_TRUE(args.record("num").ok());
  // An argument object that is not an object has no keys at all.
  base::Args not_object("x", json::array({1}));
  EXPECT_FALSE(not_object.required_text("name").ok());
  EXPECT_FALSE(not_object.optional_text("name")->has_value());
}

// One inline command, as the application's own app_version.
base::CommandTable version_table() {
  base::CommandTable table;
  table.add("app_version", base::Runs::Inline,
            [](const base::AppHandle&, const base::Args&) -> base::Answer { return nlohmann::ordered_json("1.2.3"); });
  return table;
}

TEST(CommandDispatcher, NamesMatchExactly) {
  auto table = version_table();
  // A different case, a trailing space, a suffix and the empty name each miss, and an unknown name
  // never calls the responder.
  for (const char* name : {"App_version", "app_version ", "app_versionx", "", "APP_VERSION"}) {
    Call c(table, name, json::object());
    EXPECT_FALSE(c.handled) << name;
    EXPECT_FALSE(c.answer.has_value()) << name;
  }
  EXPECT_EQ(base::command_not_found_message("nope"), "command nope not found");
}

TEST(CommandDispatcher, InlineCommandsAnswerBeforeReturning) {
  auto table = version_table();
  // A null argument object still works, because this command reads no keys.
  for (json args : {json::object(), json{{"x", 1}}, json(nullptr)}) {
    Call c(table, "app_version", args);
    ASSERT_TRUE(c.handled);
    ASSERT_TRUE(c.answer.has_value());  // no waiting: answered inline
    EXPECT_EQ(c.answer->value(), json("1.2.3"));
  }
}

TEST(CommandDispatcher, TasksRunAtOnceAndNeverWaitForEachOther) {
  // Two slow tasks of the same command: both start before either ends.
  base::CommandTable table;
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  table.add("slow", base::Runs::Task, [&](const base::AppHandle&, const base::Args&) -> base::Answer {
    // peak is raised to the largest running count seen: a failed compare-exchange reloads seen,
    // and the loop ends once peak is at least now.
    int now = ++running;
    int seen = peak.load();
    while (seen < now && !peak.compare_exchange_weak(seen, now)) {
    }
    // Waits for the other one rather than for a set time: on a busy machine
    // or in a sanitized build the second may take a while to start. Tasks run
    // one after the other would still fail, after the bound.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (peak < 2 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    --running;
    return nlohmann::ordered_json(true);
  });
  Call a(table, "slow", json::object());
  Call b(table, "slow", json::object());
  EXPECT_TRUE(a.handled);
  EXPECT_TRUE(b.handled);
  EXPECT_TRUE(a.wait().ok());
  EXPECT_TRUE(b.wait().ok());
  // A peak of 2 shows that both bodies were inside the work at the same time.
  EXPECT_EQ(peak.load(), 2);
}

TEST(CommandDispatcher, TaskArgumentFailureSkipsTheWork) {
  base::CommandTable table;
  std::atomic<bool> worked{false};
  table.add("vm_action", base::Runs::Task, [&](const base::AppHandle&, const base::Args& args) -> base::Answer {
    auto name = args.required_text("name");
    if (!name) return name.take_error();
    auto action = args.required_text("action");
    if (!action) return action.take_error();
    worked = true;
    return nlohmann::ordered_json(nullptr);
  });
  // The first failing key decides the message.
  Call c(table, "vm_action", json{{"name", 5}, {"action", 7}});
  const auto& a = c.wait();
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.error(), "invalid args `name` for command `vm_action`: invalid type: integer `5`, expected a string");
  // worked stays false: the command returned at its first failed read, before its work.
  EXPECT_FALSE(worked.load());
}

TEST(CommandDispatcher, ACommandThatThrowsAnswersItsErrorText) {
  base::CommandTable table;
  table.add("throws_logic", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    nlohmann::json j = 5;
    return nlohmann::ordered_json(j.at("missing"));  // a type error of the JSON library
  });
  // An inline command that throws shows that the catch also guards the caller's thread.
  table.add("throws_text", base::Runs::Inline, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    throw std::runtime_error("boom");
  });
  table.add("throws_other", base::Runs::Task, [](const base::AppHandle&, const base::Args&) -> base::Answer {
    // A thrown int reaches run_work's catch-all, so the message has no detail after "failed".
    throw 42;
  });
  struct Case {
    const char* name;
    const char* error_start;
  } cases[] = {
      {"throws_logic", "command throws_logic failed: [json.exception.type_error.304]"},
      {"throws_text", "command throws_text failed: boom"},
      {"throws_other", "command throws_other failed"},
  };
  for (const auto& tc : cases) {
    Call c(table, tc.name, json::object());
    ASSERT_TRUE(c.handled) << tc.name;
    const auto& a = c.wait();
    ASSERT_FALSE(a.ok()) << tc.name;
    // rfind from position 0 returns 0 exactly when the error begins with error_start, so only the
    // start of the library's text is compared.
    EXPECT_EQ(a.error().rfind(tc.error_start, 0), 0u) << a.error();
  }
}

}  // namespace
