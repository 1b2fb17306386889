/*
 * Tests the strict reader through state::parse and the string writer through append_json_string.
 * The reader tests cover exact messages and positions for malformed text and wrong shapes, unknown
 * members checked like known ones, escape decoding, optional defaults, a record written as an
 * array, and deep nesting skipped without recursion. The writer tests check that written strings
 * read back unchanged.
 */
#include "state/state_json.h"

#include <gtest/gtest.h>

#include "state/state.h"

namespace {

// One malformed input and the whole message parse must return for it.
struct ReadCase {
  const char* text;
  const char* message;
};

// Each message is the wording and position users already know from this file's
// reader: line 1-based, column counting the bytes read on that line.
TEST(StateReader, ReportsEveryProblemWithLineAndColumn) {
  // Columns count bytes, so in `{"vms" []}` the column is 8, on the bracket where the colon
  // belongs. In an unknown member a raw control byte is reported before it is consumed; in a known
  // one, after.
  const ReadCase cases[] = {
      {"",
       "EOF while parsing a value at line 1 column 0"},
      {"   \n",
       "EOF while parsing a value at line 2 column 0"},
      {"x",
       "expected value at line 1 column 1"},
      {"\"x\"",
       "invalid type: string \"x\", expected struct AppState at line 1 column 3"},
      {"7",
       "invalid type: integer `7`, expected struct AppState at line 1 column 1"},
      {"null",
       "invalid type: null, expected struct AppState at line 1 column 4"},
      {"true",
       "invalid type: boolean `true`, expected struct AppState at line 1 column 4"},
      {"{\"vms\":null}",
       "invalid type: null, expected a sequence at line 1 column 11"},
      {"{}",
       "missing field `vms` at line 1 column 2"},
      {"{\"service_api_key\":null}",
       "missing field `vms` at line 1 column 24"},
      {"{\"vms\": [], \"runtime_check_skipped\":1}",
       "invalid type: integer `1`, expected a boolean at line 1 column 37"},
      {"{\"vms\":[],\"runtime_check_skipped\":null}",
       "invalid type: null, expected a boolean at line 1 column 38"},
      {"{\"vms\":[],\"runtime_check_skipped\":\"yes\"}",
       "invalid type: string \"yes\", expected a boolean at line 1 column 39"},
      {"{\"runtime_check_skipped\":true,\"runtime_check_skipped\" :true,\"vms\":[]}",
       "duplicate field `runtime_check_skipped` at line 1 column 54"},
      {"{\"vms\":[]} x",
       "trailing characters at line 1 column 12"},
      {"{\"vms\":[]}{}",
       "trailing characters at line 1 column 11"},
      {"{1:2}",
       "key must be a string at line 1 column 2"},
      {"{\"vms\":[],\n\"a\":\"b\nc\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 6"},
      {"{\"vms\":[],\"a\":\"b\x01\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 16"},
      {"{\"vms\":[\"x\"]}",
       "invalid type: string \"x\", expected struct VmEntry at line 1 column 11"},
      {"{\"vms\":[{\"vm_name\":\"a\",\"host_alias\":\"b\"}]}",
       "missing field `key_path` at line 1 column 40"},
      {"{\"vms\":[{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"b\",\"mounts\":null}]}",
       "invalid type: null, expected a sequence at line 1 column 68"},
      {"{\"vms\":[{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"b\",\"mounts\":[{\"host_path\":\"x\"}]}]}",
       "missing field `vm_path` at line 1 column 82"},
      {"{\"vms\":[{\"vm_name\":\"a\",\"vm_name\":\"b\"}]}",
       "duplicate field `vm_name` at line 1 column 32"},
      {"{\"vms\":[{\"vm_name\":5}]}",
       "invalid type: integer `5`, expected a string at line 1 column 20"},
      {"{\"vms\":[],\"service_api_key\":-12}",
       "invalid type: integer `-12`, expected a string at line 1 column 31"},
      {"{\"vms\":[],\"service_api_key\":2.50}",
       "invalid type: floating point `2.5`, expected a string at line 1 column 32"},
      {"{\"vms\":[],\"service_api_key\":{}}",
       "invalid type: map, expected a string at line 1 column 28"},
      {"{\"vms\":[],\"service_api_key\":[1]}",
       "invalid type: sequence, expected a string at line 1 column 28"},
      {"{\"vms\":{}}",
       "invalid type: map, expected a sequence at line 1 column 7"},
      {"{\"vms\":[],\"a\":\"\\q\"}",
       "invalid escape at line 1 column 17"},
      {"{\"vms\":[],\"service_api_key\":\"\\ud800\"}",
       "unexpected end of hex escape at line 1 column 36"},
      {"{\"vms\":[],\"service_api_key\":\"\\udc00\"}",
       "lone leading surrogate in hex escape at line 1 column 35"},
      {"{\"vms\":[],\"service_api_key\":\"\\ud800\\u0041\"}",
       "lone leading surrogate in hex escape at line 1 column 41"},
      {"{\"vms\":[],\"a\":\"\\u12g4\"}",
       "invalid escape at line 1 column 20"},
      {"{\"vms\" []}",
       "expected `:` at line 1 column 8"},
      {"{\"vms\":[],}",
       "trailing comma at line 1 column 11"},
      {"{\"vms\":[1 2]}",
       "invalid type: integer `1`, expected struct VmEntry at line 1 column 9"},
      {"{\"vms\":[],\"a\":[1,]}",
       "expected value at line 1 column 18"},
      {"{\"vms\":[],\"a\":{\"b\":1,}}",
       "key must be a string at line 1 column 22"},
      {"{\"vms\":[],\"a\":01}",
       "invalid number at line 1 column 16"},
      {"{\"vms\":[],\"a\":1.}",
       "invalid number at line 1 column 17"},
      {"{\"vms\":[],\"a\":nul}",
       "expected ident at line 1 column 18"},
      {"{\"vms\":[],\"a\":tru",
       "EOF while parsing a value at line 1 column 17"},
      {"{\"vms\":[",
       "EOF while parsing a list at line 1 column 8"},
      {"{\"vms\":[],\"a\":\"abc",
       "EOF while parsing a string at line 1 column 18"},
      {"[]",
       "invalid length 0, expected struct AppState with 3 elements at line 1 column 2"},
      {"[[],null,false,1]",
       "trailing characters at line 1 column 16"},
      {"{\"vms\":[[\"a\",\"b\"]]}",
       "invalid length 2, expected struct VmEntry with 5 elements at line 1 column 17"},
      // A raw line feed inside a string that is read (not skipped) is counted
      // after it, so the column is 0 of the next line.
      {"{\"vms\":[],\"service_api_key\":\"b\nc\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
  };
  // Each case must fail, and its message is compared whole, wording and position together.
  for (const ReadCase& c : cases) {
    auto r = state::parse(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

// A member the reader does not know is checked as one it knows: a number no
// double holds and a lone surrogate are refused wherever they stand, with the
// same message at the same place.
TEST(StateReader, ChecksUnknownMembersAsItChecksKnownOnes) {
  // The values are two numbers too large for a double, one that is also too large, a lone low
  // surrogate, a high surrogate with no pair, one paired with a non-surrogate, and one followed by
  // a plain character.
  const char* const values[] = {"1e999", "-1e999", "2e308", "\"\\udc00\"", "\"\\ud800\"", "\"\\ud800\\u0041\"",
                                "\"a\\ud800x\""};
  for (const char* v : values) {
    // Both keys are 15 bytes long, so the positions agree.
    auto known = state::parse(std::string("{\"vms\":[],\"service_api_key\":") + v + "}");
    auto unknown = state::parse(std::string("{\"vms\":[],\"x_unknown_key_x\":") + v + "}");
    ASSERT_FALSE(known.ok()) << v;
    ASSERT_FALSE(unknown.ok()) << v;
    // The same text from both parses shows that the position agrees as well.
    EXPECT_EQ(unknown.error(), known.error()) << v;
  }
  // These are bad values nested in unknown containers and in an unknown member of a VM entry. The
  // exponent in the last case exceeds 32 bits, so the reader decides it by its digits alone.
  const std::pair<const char*, const char*> deep[] = {
      {"{\"vms\":[],\"x\":{\"deep\":[1, 1e400]}}", "number out of range at line 1 column 31"},
      {"{\"vms\":[],\"x\":[{\"\\udfff\": 1}]}", "lone leading surrogate in hex escape at line 1 column 23"},
      {"{\"vms\":[{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"h\",\"extra\":-2e308}]}",
       "number out of range at line 1 column 69"},
      {"{\"vms\":[],\"x\":1e99999999999}", "number out of range at line 1 column 27"},
  };
  for (const auto& [text, want] : deep) {
    auto r = state::parse(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), want) << text;
  }
  // What a double holds, however it is written, is fine where unknown too.
  for (const char* v : {"1e-999", "0e99999999999", "-0.0", "1.7976931348623157e308", "\"\\ud83d\\ude00\""})
    EXPECT_TRUE(state::parse(std::string("{\"vms\":[],\"x\":") + v + "}").ok()) << v;
}

TEST(StateReader, DecodesEscapesAndIgnoresUnknownMembers) {
  auto r = state::parse(
      " {\"x\": {\"deep\": [1, -2.5e3, true, null, \"\\u0001\", {}]},\n"
      "  \"v\\u006ds\": [{\"vm_name\": \"a\\\"b\", \"key_path\": \"C:\\\\k\", \"host_alias\": \"\\ud83d\\ude00\","
      " \"extra\": [], \"mounts\": [{\"vm_path\": \"\\/v\", \"host_path\": \"\\b\\f\\n\\r\\t\"}]}],"
      "  \"service_api_key\": null, \"runtime_check_skipped\": true}\n\t ");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->vms.size(), 1u);
  const state::VmEntry& e = r->vms[0];
  EXPECT_EQ(e.vm_name, "a\"b");
  EXPECT_EQ(e.key_path, "C:\\k");
  EXPECT_EQ(e.host_alias, "\xF0\x9F\x98\x80");
  EXPECT_FALSE(e.last_ip.has_value());
  ASSERT_EQ(e.mounts.size(), 1u);
  EXPECT_EQ(e.mounts[0].host_path, "\b\f\n\r\t");
  EXPECT_EQ(e.mounts[0].vm_path, "/v");
  EXPECT_FALSE(r->service_api_key.has_value());
  EXPECT_TRUE(r->runtime_check_skipped);
}

TEST(StateReader, OptionalMembersTakeTheirDefaults) {
  // A null last_ip counts as absent. Missing mounts, service_api_key and runtime_check_skipped
  // become empty, absent and false.
  auto r = state::parse("{\"vms\":[{\"vm_name\":\"a\",\"key_path\":\"k\",\"host_alias\":\"h\",\"last_ip\":null}]}");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->vms[0].last_ip.has_value());
  EXPECT_TRUE(r->vms[0].mounts.empty());
  EXPECT_FALSE(r->service_api_key.has_value());
  EXPECT_FALSE(r->runtime_check_skipped);
}

TEST(StateReader, AcceptsARecordWrittenAsAnArrayOfItsMembers) {
  // The array holds vms, service_api_key and runtime_check_skipped in order, each VmEntry holds
  // its five members in order, and each SharedFolder its two.
  auto r = state::parse("[[[\"n\",\"k\",\"h\",\"1.2.3.4\",[[\"/h\",\"/v\"]]]],\"key\",true]");
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_EQ(r->vms.size(), 1u);
  EXPECT_EQ(r->vms[0].last_ip, std::optional<std::string>("1.2.3.4"));
  EXPECT_EQ(r->vms[0].mounts, (std::vector<state::SharedFolder>{{"/h", "/v"}}));
  EXPECT_EQ(r->service_api_key, std::optional<std::string>("key"));
  EXPECT_TRUE(r->runtime_check_skipped);
}

TEST(StateReader, SkipsDeeplyNestedUnknownValuesWithoutRecursion) {
  // Nests 200000 brackets under an unknown key, a depth at which a recursive skip could exhaust
  // the stack.
  std::string deep(200000, '[');
  deep += std::string(200000, ']');
  auto r = state::parse("{\"vms\":[],\"junk\":" + deep + "}");
  EXPECT_TRUE(r.ok()) << r.error();
}

TEST(StateWriter, EscapesQuotesBackslashesAndControlsOnly) {
  // DEL, the slash and UTF-8 sequences of two and three bytes must be copied unchanged.
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\""},
      {std::string("\x00\x01\x1f", 3), "\"\\u0000\\u0001\\u001f\""},
      {"\x7f/\xC3\xA9\xE2\x80\x8B", "\"\x7f/\xC3\xA9\xE2\x80\x8B\""},
  };
  // Each input is written, compared with the expected text, then read back as service_api_key and
  // compared with the original bytes.
  for (const auto& [in, want] : cases) {
    std::string out;
    state::append_json_string(out, in);
    EXPECT_EQ(out, want);
    // What the writer produces, the reader gives back unchanged.
    auto r = state::parse("{\"vms\":[],\"service_api_key\":" + out + "}");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->service_api_key, std::optional<std::string>(in));
  }
}

}  // namespace
