/*
 * Tests the mcp module at two levels: the pure document functions (serialize, build_template,
 * build_status, parse_document, json_error, redact) on literal texts, and the sandbox operations
 * ensure_for_vm and set_enabled against a fake process runner. FakeSandboxFiles answers their exec
 * calls, so a test can preset a file's text, run an operation, then check the bytes written and
 * how many writes there were. McpTest installs a labelled inspect answer and the fake files before
 * each test. Tests that need a different inspect answer build their own FakeRunner and scope it
 * over the fixture's. McpCommandTest drives the same paths through the command table, which takes
 * the service key from the state file in a temporary home.
 */
#include "sync/mcp.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "docker/container.h"
#include "docker/inspect_fixture.h"
#include "platform/fake_runner.h"
#include "state/state.h"
#include "sync/sync_commands.h"
#include "sync/sync_test_env.h"

namespace {

using nlohmann::json;

// Members are built in declaration order, so `scope` binds an already constructed `fake` and is
// destroyed before it; `rt` fixes the engine kind the container queries use.
class McpTest : public ::testing::Test {
 protected:
  // The label answer must be in place before any operation runs, because both operations inspect
  // the container first and refuse to exec into one that is not a sandbox.
  void SetUp() override {
    docker::container::testing::labelled(fake);  // every container is a sandbox
    files.install(fake);
  }

  // The argument lists of the exec calls, without the engine program.
  std::vector<std::vector<std::string>> execs() const {
    // Only exec calls are kept, so a test counts reads and writes exactly; the container inspect
    // that precedes them is dropped.
    std::vector<std::vector<std::string>> out;
    for (auto& a : fake.arg_lists())
      if (!a.empty() && a[0] == "exec") out.push_back(a);
    return out;
  }
  // Parses the last text written for `name`; value() throws when nothing was ever written, which
  // fails the test instead of reading an empty file.
  json written(const std::string& name) { return json::parse(files.get(name).value()); }

  synctest::TempHome home;
  platform::FakeRunner fake;
  platform::ScopedRunner scope{fake};
  docker::container::ScopedQueryRuntime rt{docker::ContainerRuntime::Docker};
  synctest::FakeSandboxFiles files;
};

TEST(McpDocument, SerialisesWithSortedKeysAtEveryDepth) {
  json doc = json::parse(R"({"z": 1, "mcpServers": {"b": {"y": [], "x": {}}, "a": "é"}, "B": [1, {"k": 2, "c": 3}]})");
  EXPECT_EQ(mcp::serialize(doc),
            "{\n"
            "  \"B\": [\n"
            "    1,\n"
            "    {\n"
            "      \"c\": 3,\n"
            "      \"k\": 2\n"
            "    }\n"
            "  ],\n"
            "  \"mcpServers\": {\n"
            "    \"a\": \"é\",\n"
            "    \"b\": {\n"
            "      \"x\": {},\n"
            "      \"y\": []\n"
            "    }\n"
            "  },\n"
            "  \"z\": 1\n"
            "}");
}

// The template for the second managed row with disabled=true: url, a Bearer header built from the
// key, that row's autoApprove list and the switch. The size check rules out any fifth member.
TEST(McpDocument, TemplateHoldsUrlKeyToolsAndSwitch) {
  const auto& hosting = mcp::MANAGED_MCP_SERVERS.at(1);
  json entry = mcp::build_template(hosting, "sk-1", true);
  EXPECT_EQ(entry, json({{"url", hosting.url},
                         {"headers", {{"Authorization", "Bearer sk-1"}}},
                         {"autoApprove", {"host_html", "edit_html", "upload_image", "get_upload_url"}},
                         {"disabled", true}}));
  EXPECT_EQ(entry.size(), 4u);
}

TEST(McpDocument, FourManagedServersWithHttpsMcpUrls) {
  std::vector<std::string> ids;
  for (const auto& row : mcp::MANAGED_MCP_SERVERS) {
    ids.push_back(row.id);
    EXPECT_EQ(row.url.rfind("https://", 0), 0u) << row.url;
    EXPECT_EQ(row.url.substr(row.url.size() - 4), "/mcp") << row.url;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"halvorix-generate-image", "halvorix-website-hosting",
                                           "halvorix-generate-tts", "halvorix-userdb"}));
}

TEST(McpDocument, StatusReadsPresenceSwitchAndUrl) {
  const std::string image_url = mcp::MANAGED_MCP_SERVERS[0].url;
  struct Case {
    const char* doc;
    bool present, enabled;
    std::string url;
  } cases[] = {
      {R"([])", false, false, image_url},
      {R"({})", false, false, image_url},
      {R"({"mcpServers": null})", false, false, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": "x"}})", true, true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"disabled": true}}})", true, false, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"disabled": false}}})", true, true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"disabled": "yes"}}})", true, true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"url": 5}}})", true, true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"url": "https://mine/mcp"}}})", true, true, "https://mine/mcp"},
      {R"({"mcpServers": {"HALVORIX-GENERATE-IMAGE": {}}})", false, false, image_url},
      // Of several members of one key the last counts, as for any JSON reader.
      {R"({"mcpServers": {"halvorix-generate-image": {"disabled": true}, "halvorix-generate-image": {}}})", true,
       true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"disabled": false, "disabled": true}}})", true, false, image_url},
      {R"({"mcpServers": {}, "mcpServers": {"halvorix-generate-image": 1}})", true, true, image_url},
      {R"({"mcpServers": {"halvorix-generate-image": {"url": "https:\/\/m\u00e9\/mcp"}}})", true, true,
       "https://m\xC3\xA9/mcp"},
  };
  // Every document yields four rows in managed order, and the second row stays absent because no
  // case names it.
  for (const auto& c : cases) {
    auto doc = mcp::parse_document(c.doc);
    ASSERT_TRUE(doc) << doc.error();
    auto status = mcp::build_status(*doc);
    ASSERT_EQ(status.size(), 4u);
    EXPECT_EQ(status[0].id, "halvorix-generate-image");
    EXPECT_EQ(status[0].label, "Tạo ảnh AI");
    EXPECT_EQ(status[0].present, c.present) << c.doc;
    EXPECT_EQ(status[0].enabled, c.enabled) << c.doc;
    EXPECT_EQ(status[0].url, c.url) << c.doc;
    EXPECT_FALSE(status[1].present) << c.doc;
  }
}

TEST(McpDocument, ParseErrorsEndWithLineAndColumnAndQuoteNothing) {
  auto e = mcp::json_error("{\n  \"headers\": {\"Authorization\": \"Bearer sk-secret-value");
  ASSERT_TRUE(e);
  EXPECT_NE(e->find(" at line 2 column "), std::string::npos) << *e;
  EXPECT_EQ(e->find("sk-secret"), std::string::npos) << *e;
  EXPECT_FALSE(mcp::json_error(" {\"a\": 1} \n"));
  EXPECT_FALSE(mcp::json_error("\xEF\xBB\xBF{\"a\": 1}"));  // a byte order mark, as editors on Windows write
  const std::pair<const char*, const char*> invalid[] = {
      {"{} {}", "trailing characters at line 1 column 4"},
      {"{\"p\": \"/opt/caf\xE9/run\", \"k\": \"sk-secret\"}", "invalid UTF-8 at line 1 column 16"},
      {"{\n \"a\": \"\xC3\"}", "invalid UTF-8 at line 2 column 8"},
      {"{\"n\": 1e999}", "number out of range at line 1 column 11"},
      {"{\"a\": {\"b\": [{\"c\": -1e400}]}}", "number out of range at line 1 column 25"},
      {"{\"s\": \"\\udc00\"}", "lone leading surrogate in hex escape at line 1 column 13"},
      {"{\"a\": {\"b\": {\"c\": {\"\\ud800x\": 1}}}}", "unexpected end of hex escape at line 1 column 27"},
  };
  for (const auto& [text, want] : invalid) EXPECT_EQ(mcp::json_error(text).value_or("parsed"), want) << text;
}

// Each occurrence becomes "***"; a message without the secret comes back unchanged.
TEST(McpDocument, RedactMasksEveryOccurrence) {
  EXPECT_EQ(mcp::redact("a sk-1234 b sk-1234", "sk-1234"), "a *** b ***");
  EXPECT_EQ(mcp::redact("nothing here", "sk-1234"), "nothing here");
}

// With no file, one read and one write. Both run as user ubuntu on the id from the label look,
// never on the name. Only the write passes -i, so the new text can reach the script on standard
// input.
TEST_F(McpTest, EnsureWithoutFileWritesTheFourEntries) {
  auto status = mcp::ensure_for_vm("box", "sk-1");
  ASSERT_TRUE(status) << status.error();
  for (const auto& s : *status) {
    EXPECT_TRUE(s.present) << s.id;
    EXPECT_TRUE(s.enabled) << s.id;
  }
  ASSERT_EQ(execs().size(), 2u);
  const std::string id = docker::container::testing::id_for("box");  // the one the label look gave
  EXPECT_EQ(execs()[0], (std::vector<std::string>{"exec", "--user", "ubuntu", id, "bash", "-lc", mcp::READ_SCRIPT}));
  EXPECT_EQ(execs()[1],
            (std::vector<std::string>{"exec", "-i", "--user", "ubuntu", id, "bash", "-lc", mcp::WRITE_SCRIPT}));
  // A new file holds nothing but the server list of four enabled templates, and its text is
  // exactly serialize of itself, i.e. the form of a new file.
  json doc = written("box");
  ASSERT_EQ(doc.size(), 1u);
  ASSERT_EQ(doc["mcpServers"].size(), 4u);
  for (const auto& row : mcp::MANAGED_MCP_SERVERS)
    EXPECT_EQ(doc["mcpServers"][row.id], mcp::build_template(row, "sk-1", false));
  EXPECT_EQ(*files.get("box"), mcp::serialize(doc));
}

// Entries that exist keep their content: userdb keeps its old key and its switch, and the string
// entry stays a string. Only the missing image entry is added, carrying the new key.
TEST_F(McpTest, EnsureKeepsUserEntriesAndNeverAltersExistingOnes) {
  files.set("box", R"({"theme": "dark", "mcpServers": {"mine": {"command": "x"},
      "halvorix-userdb": {"disabled": true, "headers": {"Authorization": "Bearer old"}},
      "halvorix-generate-tts": "odd"}})");
  auto status = mcp::ensure_for_vm("box", "new-key");
  ASSERT_TRUE(status) << status.error();
  json doc = written("box");
  EXPECT_EQ(doc["theme"], "dark");
  EXPECT_EQ(doc["mcpServers"]["mine"], json({{"command", "x"}}));
  EXPECT_EQ(doc["mcpServers"]["halvorix-userdb"]["headers"]["Authorization"], "Bearer old");
  EXPECT_EQ(doc["mcpServers"]["halvorix-generate-tts"], "odd");
  EXPECT_EQ(doc["mcpServers"]["halvorix-generate-image"]["headers"]["Authorization"], "Bearer new-key");
  EXPECT_FALSE((*status)[3].enabled);  // userdb stays off
  EXPECT_TRUE((*status)[2].enabled);   // a string entry reads as on

  // Everything present now: a second check reads and writes nothing.
  auto again = mcp::ensure_for_vm("box", "new-key");
  ASSERT_TRUE(again);
  EXPECT_EQ(files.writes("box"), 1);
}

// A server list that is null, an array or a string is swapped for an object holding the four
// entries. The prefix check shows that the bytes before it, including 1E2, are untouched.
TEST_F(McpTest, EnsureReplacesAServerListThatIsNoObject) {
  for (const char* servers : {"null", "[1]", "\"s\""}) {
    files.set("box", std::string(R"({"keep": 1E2, "mcpServers": )") + servers + "}");
    ASSERT_TRUE(mcp::ensure_for_vm("box", "k-1234")) << servers;
    json doc = written("box");
    EXPECT_EQ(doc["mcpServers"].size(), 4u) << servers;
    // Only that value is replaced; what stands around it stays as written.
    const std::string text = *files.get("box");
    EXPECT_EQ(text.rfind(R"({"keep": 1E2, "mcpServers": {)", 0), 0u) << text;
    EXPECT_EQ(text.back(), '}') << text;
  }
}

// The user's text stays byte for byte: the missing entries are put in after
// the last member of the server list (or of the root, or into an empty list),
// in the document's own layout, and nothing else changes. A reader that
// rebuilt the document would write 12345678901234567890123 as
// 1.2345678901234568e+22 and 1E2 as 100.0, and would drop duplicate keys.
TEST_F(McpTest, EnsurePutsInTheMissingEntriesAndKeepsEveryOtherByte) {
  // In each case `after` is a unique anchor whose end is where the entries go in. An empty `added`
  // means all four are expected. In "no server list" the anchor is the last root member, so a
  // whole server list goes in after 1E2.
  const struct {
    const char* what;
    std::string content;
    std::string after;  // the text after which the entries go in
    std::vector<std::string> added;
  } cases[] = {
      {"pretty, with numbers and duplicates of the user's",
       "{\n  \"theme\": \"dark\",\n  \"big\": 12345678901234567890123,\n  \"e\": 1E2,\n  \"mcpServers\": {\n"
       "    \"mine\": {\"command\": \"x\", \"command\": \"y\", \"n\": -0.0e-0},\n"
       "    \"halvorix-generate-image\": \"kept\"\n  },\n  \"theme\": \"light\"\n}\n",
       "\"kept\"",
       {"halvorix-website-hosting", "halvorix-generate-tts", "halvorix-userdb"}},
      {"one line", R"({"mcpServers":{"mine":{"n":1.0e+22}},"x":[1E2]})", R"({"n":1.0e+22})",
       {"halvorix-generate-image", "halvorix-website-hosting", "halvorix-generate-tts", "halvorix-userdb"}},
      {"CR LF and tabs", "{\r\n\t\"mcpServers\": {\r\n\t\t\"mine\": 12345678901234567890123\r\n\t}\r\n}\r\n",
       "12345678901234567890123",
       {"halvorix-generate-image", "halvorix-website-hosting", "halvorix-generate-tts", "halvorix-userdb"}},
      {"no server list", "{\n  \"theme\": \"dark\", \"n\": 1E2\n}", "1E2", {}},
      {"an empty server list", "{\"n\": 1E2,\n \"mcpServers\": {}}", "\"mcpServers\": {",
       {"halvorix-generate-image", "halvorix-website-hosting", "halvorix-generate-tts", "halvorix-userdb"}},
  };
  // The checks on prefix, suffix and growth together show that the only change is one insertion at
  // `at`. In "one line", `at` is the end of {"n":1.0e+22}, so the entries go in before that list's
  // closing brace and `,"x":[1E2]}` stays as it was.
  for (const auto& c : cases) {
    files.set("box", c.content);
    auto status = mcp::ensure_for_vm("box", "k-1234");
    ASSERT_TRUE(status) << c.what << ": " << status.error();
    const std::string text = *files.get("box");
    const std::size_t at = c.content.find(c.after) + c.after.size();
    EXPECT_EQ(text.substr(0, at), c.content.substr(0, at)) << c.what;
    ASSERT_GT(text.size(), c.content.size()) << c.what;
    // The suffix has content.size() - at bytes, so it is everything the user wrote after the
    // insertion point.
    EXPECT_EQ(text.substr(text.size() - (c.content.size() - at)), c.content.substr(at)) << c.what << "\n" << text;
    // What went in is the managed entries, in the file's line ends.
    json doc = json::parse(text);
    for (const auto& row : mcp::MANAGED_MCP_SERVERS) {
      // Only newly added entries are compared with the template; one the user wrote, such as
      // "kept", stays as written.
      const bool added = c.added.empty() || std::find(c.added.begin(), c.added.end(), row.id) != c.added.end();
      if (added) {
        EXPECT_EQ(doc["mcpServers"][row.id], mcp::build_template(row, "k-1234", false)) << c.what;
      }
    }
    for (const auto& s : *status) EXPECT_TRUE(s.present) << c.what << " " << s.id;
    // For a CR LF file every line feed must follow a carriage return, so the inserted lines use
    // the file's line ends too. The search restarts at i + 1 so no pair is counted twice.
    if (c.content.find("\r\n") != std::string::npos) {
      std::size_t lf = std::count(text.begin(), text.end(), '\n'), crlf = 0;
      for (std::size_t i = text.find("\r\n"); i != std::string::npos; i = text.find("\r\n", i + 1)) ++crlf;
      EXPECT_EQ(lf, crlf) << text;
    }
    // All there now: nothing more is written.
    const int writes = files.writes("box");
    ASSERT_TRUE(mcp::ensure_for_vm("box", "k-1234"));
    EXPECT_EQ(files.writes("box"), writes) << c.what;
  }
}

// Only tts (managed index 2) is missing, and it goes in after the last member ("null"), not at its
// managed position. Its key takes the list members' 8-space indent, and nested levels go 4 spaces
// deeper, at 12 and 16, as in the file. Inside the entry keys are byte-sorted as serialize writes
// them.
TEST_F(McpTest, EnsureFollowsTheIndentationOfTheServerList) {
  const std::string before =
      "{\n    \"mcpServers\": {\n        \"halvorix-generate-image\": {},\n        \"halvorix-website-hosting\": 1,\n"
      "        \"halvorix-userdb\": null\n    },\n    \"n\": 1E2\n}";
  files.set("box", before);
  ASSERT_TRUE(mcp::ensure_for_vm("box", "k-1234"));
  const std::string entry =
      ",\n        \"halvorix-generate-tts\": {\n            \"autoApprove\": [\n                \"synthesize_speech\"\n"
      "            ],\n            \"disabled\": false,\n            \"headers\": {\n"
      "                \"Authorization\": \"Bearer k-1234\"\n            },\n            \"url\": \"" +
      mcp::MANAGED_MCP_SERVERS[2].url + "\"\n        }";
  std::string want = before;
  want.insert(want.find("null") + 4, entry);
  EXPECT_EQ(*files.get("box"), want);
}

// Switching a server changes its "disabled" value where it stands, or adds
// that member to the entry; nothing else of the file changes.
TEST_F(McpTest, SetEnabledChangesOnlyTheSwitch) {
  // The existing "disabled" value is rewritten in place, keeping the space before its colon, and
  // the status takes the file's own url. In the tts entry, which has no switch, `,"disabled":
  // true` goes in right after the last member's value.
  const std::string before =
      "{\"mcpServers\": {\n  \"halvorix-userdb\": {\"url\": \"https://mine/mcp\", \"disabled\" :false, "
      "\"big\": 12345678901234567890123},\n  \"halvorix-generate-tts\": {\"url\": \"u\"}\n}, \"e\": 1E2}";
  files.set("box", before);
  auto off = mcp::set_enabled("box", "halvorix-userdb", false, "k-1234");
  ASSERT_TRUE(off) << off.error();
  std::string want = before;
  want.replace(want.find(":false"), 6, ":true");
  EXPECT_EQ(*files.get("box"), want);
  EXPECT_FALSE((*off)[3].enabled);
  EXPECT_EQ((*off)[3].url, "https://mine/mcp");

  auto tts = mcp::set_enabled("box", "halvorix-generate-tts", false, "k-1234");
  ASSERT_TRUE(tts) << tts.error();
  want.insert(want.find("\"u\"") + 3, ",\"disabled\": true");
  EXPECT_EQ(*files.get("box"), want);
  EXPECT_FALSE((*tts)[2].enabled);

  ASSERT_TRUE(mcp::set_enabled("box", "halvorix-userdb", true, "k-1234"));
  want.replace(want.find(":true"), 5, ":false");
  EXPECT_EQ(*files.get("box"), want);
}

// Where an edit would have to pick one of several members of the same key,
// the file is left as it is and the answer says why.
TEST_F(McpTest, AKeyTheEditWouldHaveToChooseBetweenLeavesTheFileAlone) {
  // A refusal comes only when the edit itself would have to choose. If the later "mcpServers"
  // already holds all four ids, ensure has nothing to change and succeeds without writing.
  // Duplicate userdb entries do not bother ensure, which only adds missing ids. set_enabled names
  // whichever key it would have to pick one of: the list, the entry or "disabled".
  const std::string all_four = R"("halvorix-generate-image": 1, "halvorix-website-hosting": 1, "halvorix-generate-tts": 1, "halvorix-userdb": 1)";
  const struct {
    std::string content;
    bool ensure;  // else set_enabled of halvorix-userdb
    const char* key;  // the key the answer names; null: no refusal
  } cases[] = {
      {R"({"mcpServers": {}, "mcpServers": {"mine": 1}})", true, "mcpServers"},
      {R"({"mcpServers": {}, "mcpServers": {)" + all_four + "}}", true, nullptr},  // nothing to change
      {R"({"mcpServers": {"halvorix-userdb": {}, "halvorix-userdb": {}}})", true, nullptr},
      {R"({"mcpServers": {}, "mcpServers": {)" + all_four + "}}", false, "mcpServers"},
      {R"({"mcpServers": {"halvorix-userdb": {}, "halvorix-userdb": {}}})", false, "halvorix-userdb"},
      {R"({"mcpServers": {"halvorix-userdb": {"disabled": true, "disabled": false}}})", false, "disabled"},
  };
  for (const auto& c : cases) {
    files.set("box", c.content);
    const int writes = files.writes("box");
    auto r = c.ensure ? mcp::ensure_for_vm("box", "k-1234") : mcp::set_enabled("box", "halvorix-userdb", true, "k-1234");
    // The write count is compared only when the file already names every id; in the
    // duplicate-userdb case ensure adds the other three and writes.
    if (!c.key) {
      EXPECT_TRUE(r) << c.content << ": " << r.error();
      if (c.content.find("halvorix-generate-image") != std::string::npos) {
        EXPECT_EQ(files.writes("box"), writes);
      }
      continue;
    }
    // A refusal leaves the text and the write count exactly as they were.
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error(), "mcp.json hiện có trong sandbox có khóa \"" + std::string(c.key) +
                             "\" lặp lại nên không thể sửa mà vẫn giữ nguyên nội dung của bạn. Để tránh ghi đè, "
                             "sandbox này sẽ không được đồng bộ tự động.");
    EXPECT_EQ(*files.get("box"), c.content);
    EXPECT_EQ(files.writes("box"), writes);
  }
}

// Each bad file fails both operations with the same message, and the key never appears in it. The
// too-large case is a few bytes over MAX_MCP_BYTES, which the read can detect because the read
// script takes one byte more than the limit. 100000 open brackets give an end-of-file error at
// their last column.
TEST_F(McpTest, ReadFailuresAreReportedAndNothingIsWritten) {
  struct Case {
    std::string content;
    std::string message_start;
  } cases[] = {
      {"{\"mcpServers\": {\"a\": \"Bearer sk-very-secret", "mcp.json hiện có trong sandbox không phải JSON hợp lệ ("},
      // Not syntax errors, yet a sandbox must not be able to end the application with them.
      {"{\"n\": 1e999, \"k\": \"sk-very-secret\"}", "mcp.json hiện có trong sandbox không phải JSON hợp lệ (number out of range at line 1 column "},
      {std::string(100000, '['), "mcp.json hiện có trong sandbox không phải JSON hợp lệ (EOF while parsing a list at line 1 column 100000)"},
      // Bytes that are no UTF-8 (a Latin-1 path) would come back as U+FFFD.
      {"{\"mcpServers\": {\"mine\": {\"command\": \"/opt/caf\xE9/run\", \"k\": \"sk-very-secret\"}}}",
       "mcp.json hiện có trong sandbox không phải JSON hợp lệ (invalid UTF-8 at line 1 column 46)"},
      {"{\"a\": \"" + std::string(mcp::MAX_MCP_BYTES, 'x') + "\"}", mcp::TOO_LARGE_MESSAGE},
      {"[1, 2]", "mcp.json root is not an object"},
      {"\"text\"", "mcp.json root is not an object"},
  };
  for (const auto& c : cases) {
    files.set("box", c.content);
    auto r = mcp::ensure_for_vm("box", "sk-very-secret");
    ASSERT_FALSE(r) << c.content;
    EXPECT_EQ(r.error().rfind(c.message_start, 0), 0u) << r.error();
    EXPECT_EQ(r.error().find("sk-very"), std::string::npos) << r.error();
    auto switched = mcp::set_enabled("box", "halvorix-userdb", false, "sk-very-secret");
    ASSERT_FALSE(switched) << c.content;
    EXPECT_EQ(switched.error(), r.error());
    EXPECT_EQ(*files.get("box"), c.content);  // never overwritten
  }
  EXPECT_EQ(files.writes("box"), 0);
  // "{" shows the position placed inside the invalid-JSON message, followed by ")" and the rest of
  // that message.
  files.set("box", "{");
  auto bad = mcp::ensure_for_vm("box", "k");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find(" at line 1 column 1). Để tránh ghi đè, sandbox này sẽ không được đồng bộ tự động."),
            std::string::npos)
      << bad.error();
}

// White space alone is read as no file, so a full four-entry file replaces it.
TEST_F(McpTest, WhitespaceOnlyFileCountsAsNoFile) {
  files.set("box", " \n\t\n");
  ASSERT_TRUE(mcp::ensure_for_vm("box", "k-1234"));
  EXPECT_EQ(written("box")["mcpServers"].size(), 4u);
}

// Three failure layers. A read exec that exits nonzero becomes "docker exec failed: " with the
// stderr and without its final line feed. A failed write gets the write prefix. When exec cannot
// even start, the runner's error comes back unchanged.
TEST_F(McpTest, EngineFailuresCarryTheirOwnText) {
  files.fail_reads("gone", "Error response from daemon: No such container: gone\n");
  auto r = mcp::ensure_for_vm("gone", "k-1234");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "docker exec failed: Error response from daemon: No such container: gone");

  files.fail_writes("mkdir: cannot create directory: Permission denied\n");
  auto w = mcp::ensure_for_vm("box", "k-1234");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "Không thể ghi mcp.json: mkdir: cannot create directory: Permission denied");

  // `broken` labels containers but has no fake files, so the label look succeeds and the first
  // exec fails to start.
  platform::FakeRunner broken;
  docker::container::testing::labelled(broken);
  broken.fail_start({"exec"}, "No such file or directory");
  platform::ScopedRunner inner(broken);
  auto s = mcp::ensure_for_vm("box", "k-1234");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "No such file or directory");
}

// With the label absent both operations refuse after the inspect: no exec runs, so no key reaches
// the container and no file exists for "db".
TEST_F(McpTest, AContainerWithoutTheLabelNeverReceivesTheKey) {
  platform::FakeRunner foreign;
  foreign.on({"container", "inspect"}, platform::FakeRunner::ok(docker::container::testing::inspect_json(
                                           docker::container::testing::ContainerJson("db").labelled(false))));
  files.install(foreign);
  platform::ScopedRunner inner(foreign);
  auto ensured = mcp::ensure_for_vm("db", "sk-secret-1");
  ASSERT_FALSE(ensured);
  EXPECT_EQ(ensured.error(), "Container \"db\" không phải sandbox của ứng dụng này nên không được thay đổi.");
  EXPECT_FALSE(mcp::set_enabled("db", "halvorix-userdb", true, "sk-secret-1"));
  for (const auto& c : foreign.calls()) EXPECT_NE(c.args.at(0), "exec");
  EXPECT_FALSE(files.get("db").has_value());
}

// The file receives the service API key: it is read and written only in the
// container whose labels were looked at, by the id that look gave, never by
// the name, which another container may take meanwhile; a look that shows no
// sandbox of this user's runs nothing inside any container.
TEST_F(McpTest, EveryExecRunsOnTheIdWhoseLabelsWereChecked) {
  namespace t = docker::container::testing;
  // The owner label is compared with the effective user id; `theirs` is one above it so it always
  // differs. The two ids are distinct 64-character strings.
  const std::string me = std::to_string(::geteuid());
  const std::string theirs = std::to_string(::geteuid() + 1);
  const std::string checked = std::string(56, 'a') + "0000beef", checked_old = std::string(56, 'b') + "0000beef";
  const std::string gone = "docker exec failed: no such container: box";
  struct Case {
    const char* what;
    platform::Output look;
    std::optional<std::string> error;  // nothing: both calls succeed, every exec on `id`
    std::string id = {};
  } cases[] = {
      {"this user's", platform::FakeRunner::ok(t::inspect_json(t::ContainerJson("box").id(checked).owner(me))),
       std::nullopt, checked},
      {"made before the owner label",
       platform::FakeRunner::ok(t::inspect_json(t::ContainerJson("box").id(checked_old))), std::nullopt, checked_old},
      {"another user's", platform::FakeRunner::ok(t::inspect_json(t::ContainerJson("box").id(checked).owner(theirs))),
       "Sandbox \"box\" thuộc về một người dùng khác trên máy này nên không được thay đổi."},
      // The engine took the name for the start of another container's id.
      {"another container's answer", platform::FakeRunner::ok(t::inspect_json(t::ContainerJson("boxer").id(checked))),
       gone},
      {"no such container", platform::FakeRunner::exit_with(1, "[]", "Error: No such container: box\n"), gone},
      {"no id", platform::FakeRunner::ok(t::inspect_json(t::ContainerJson("box").id(""))),
       "docker inspect box failed: the engine's answer names no container"},
      {"no description", platform::FakeRunner::ok("garbage"),
       "docker container inspect box failed: the engine's answer is not a container description"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    platform::FakeRunner one;
    one.on({"container", "inspect", "box"}, c.look);
    files.install(one);
    platform::ScopedRunner inner(one);
    auto ensured = mcp::ensure_for_vm("box", "sk-secret-1");
    auto switched = mcp::set_enabled("box", "halvorix-userdb", false, "sk-secret-1");
    std::vector<std::string> targets;
    for (const auto& a : one.arg_lists())
      if (a.at(0) == "exec") targets.push_back(a.at(a.at(1) == "-i" ? 4 : 3));
    if (c.error) {
      ASSERT_FALSE(ensured);
      EXPECT_EQ(ensured.error(), *c.error);
      ASSERT_FALSE(switched);
      EXPECT_EQ(switched.error(), *c.error);
      EXPECT_TRUE(targets.empty());
    } else {
      ASSERT_TRUE(ensured) << ensured.error();
      ASSERT_TRUE(switched) << switched.error();
      // Four execs: a read and a write for ensure, which creates the file, then a read and a write
      // for set_enabled, which always writes.
      EXPECT_EQ(targets, std::vector<std::string>(4, c.id));  // read and write, twice
    }
  }
}

// With no file, set_enabled writes just that server's entry, switched off. Later calls change only
// "disabled", so the first key stays in the header. A repeat with the same value still writes,
// which makes three writes. A string entry is replaced by a full template with the current key.
TEST_F(McpTest, SetEnabledSwitchesOneServer) {
  // No file: only that server's entry, switched off.
  auto off = mcp::set_enabled("box", "halvorix-generate-tts", false, "k-1");
  ASSERT_TRUE(off) << off.error();
  json doc = written("box");
  ASSERT_EQ(doc["mcpServers"].size(), 1u);
  EXPECT_EQ(doc["mcpServers"]["halvorix-generate-tts"], mcp::build_template(mcp::MANAGED_MCP_SERVERS[2], "k-1", true));
  EXPECT_TRUE((*off)[2].present);
  EXPECT_FALSE((*off)[2].enabled);
  EXPECT_FALSE((*off)[0].present);

  // An object entry keeps its other members and its old key.
  auto on = mcp::set_enabled("box", "halvorix-generate-tts", true, "k-2");
  ASSERT_TRUE(on);
  doc = written("box");
  EXPECT_EQ(doc["mcpServers"]["halvorix-generate-tts"]["disabled"], false);
  EXPECT_EQ(doc["mcpServers"]["halvorix-generate-tts"]["headers"]["Authorization"], "Bearer k-1");
  EXPECT_TRUE((*on)[2].enabled);

  // Unchanged value: written all the same.
  ASSERT_TRUE(mcp::set_enabled("box", "halvorix-generate-tts", true, "k-2"));
  EXPECT_EQ(files.writes("box"), 3);

  // A string entry is replaced by a full one with the current key.
  files.set("box", R"({"mcpServers": {"halvorix-userdb": "x"}})");
  ASSERT_TRUE(mcp::set_enabled("box", "halvorix-userdb", true, "k-3"));
  EXPECT_EQ(written("box")["mcpServers"]["halvorix-userdb"], mcp::build_template(mcp::MANAGED_MCP_SERVERS[3], "k-3", false));
}

// Ids must match exactly, case and trailing space included, and an unknown one is refused before
// any runner call, even the label look.
TEST_F(McpTest, SetEnabledRefusesAnUnknownIdBeforeAnyCommand) {
  for (const char* id : {"HALVORIX-USERDB", "halvorix-userdb ", "mine"}) {
    auto r = mcp::set_enabled("box", id, true, "k");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), std::string("Unknown MCP server: ") + id);
  }
  EXPECT_TRUE(fake.calls().empty());
}

// The commands: state file first, then the key, then the server id, then the sandbox.
class McpCommandTest : public McpTest {
 protected:
  // Each call builds a fresh command table, expects the command to run as a task and runs its work
  // with the event log's handle.
  base::Answer call(const std::string& name, json args) {
    base::CommandTable table;
    tarnow::sync::add_sync_commands(table);
    const base::CommandSpec* spec = table.find(name);
    EXPECT_NE(spec, nullptr);
    EXPECT_EQ(spec->runs, base::Runs::Task);
    return spec->work(events.handle(), base::Args(name, std::move(args)));
  }
  synctest::EventLog events;
};

// The checks come in order. A damaged state file gives a parse error with its position. A key that
// is missing, empty or null gives MISSING_KEY_MESSAGE. With a key, an unknown server id is
// refused, still before any runner call. Only then does ensure write, using the stored key, and
// the answer is the status list in the to_json form.
TEST_F(McpCommandTest, ChecksRunInOrder) {
  const json set_args = {{"name", "box"}, {"serverId", "nope"}, {"enabled", true}};
  const json ensure_args = {{"name", "box"}};

  synctest::write_file(home.state_file(), "{\"vms\": [");  // damaged
  auto parse = call("set_vm_mcp_enabled", set_args);
  ASSERT_FALSE(parse);
  EXPECT_NE(parse.error().find("line 1 column"), std::string::npos) << parse.error();
  EXPECT_FALSE(call("ensure_vm_mcp", ensure_args));

  for (const char* stored : {R"({"vms": []})", R"({"vms": [], "service_api_key": ""})",
                             R"({"vms": [], "service_api_key": null})"}) {
    synctest::write_file(home.state_file(), stored);
    auto no_key = call("set_vm_mcp_enabled", set_args);
    ASSERT_FALSE(no_key);
    EXPECT_EQ(no_key.error(), mcp::MISSING_KEY_MESSAGE) << stored;
    auto ensure_no_key = call("ensure_vm_mcp", ensure_args);
    ASSERT_FALSE(ensure_no_key);
    EXPECT_EQ(ensure_no_key.error(), mcp::MISSING_KEY_MESSAGE);
  }
  EXPECT_TRUE(fake.calls().empty());

  synctest::write_file(home.state_file(), R"({"vms": [], "service_api_key": "sk-cmd"})");
  auto unknown = call("set_vm_mcp_enabled", set_args);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error(), "Unknown MCP server: nope");
  EXPECT_TRUE(fake.calls().empty());

  auto ensured = call("ensure_vm_mcp", ensure_args);
  ASSERT_TRUE(ensured) << ensured.error();
  ASSERT_TRUE(ensured->is_array());
  EXPECT_EQ(ensured->size(), 4u);
  EXPECT_EQ((*ensured)[0], nlohmann::ordered_json({{"id", "halvorix-generate-image"},
                                 {"label", "Tạo ảnh AI"},
                                 {"url", mcp::MANAGED_MCP_SERVERS[0].url},
                                 {"present", true},
                                 {"enabled", true}}));
  EXPECT_EQ(written("box")["mcpServers"]["halvorix-userdb"]["headers"]["Authorization"], "Bearer sk-cmd");

  auto switched = call("set_vm_mcp_enabled", {{"name", "box"}, {"serverId", "halvorix-userdb"}, {"enabled", false}});
  ASSERT_TRUE(switched) << switched.error();
  EXPECT_EQ((*switched)[3]["enabled"], false);
}

}  // namespace
