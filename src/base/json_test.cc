/*
 * Checks that parse_json turns every bad text into an error with a line and column and never
 * throws, that its nesting limit counts only brackets outside strings, that a message never
 * repeats document text, and that a document at the full allowed depth can be copied and dumped.
 */
#include "base/json.h"

#include <gtest/gtest.h>

namespace {

// For '{' each level is {"k": (5 bytes) and the default inner value is 1, so nested(2, '{', '}')
// is {"k":{"k":1}}; for '[' the default inner is empty.
std::string nested(size_t depth, char open, char close, const std::string& inner = "") {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open == '{' ? "{\"k\":" : std::string(1, open);
  s += inner.empty() ? (open == '{' ? "1" : "") : inner;
  s += std::string(depth, close);
  return s;
}

// Number overflow is placed at the number's last byte: in {"n": 1e999} that is column 11.
TEST(ParseJson, HostileTextIsAnErrorWithItsPlaceNeverAThrow) {
  struct Case {
    std::string text;
    std::string error;  // empty: parses
  } cases[] = {
      {R"({"a": [1, {"b": "x"}]})", ""},
      {"{\"n\": 1e999}", "number overflow at line 1 column 11"},
      {"[1,\n -1e999]", "number overflow at line 2 column 7"},
      {std::string(100000, '['), "nesting deeper than 128 levels at line 1 column 129"},
      {nested(128, '[', ']'), ""},
      {nested(129, '{', '}'), "nesting deeper than 128 levels at line 1 column 641"},
      // Brackets inside strings, escaped quotes included, are text.
      {"[\"" + std::string(500, '[') + "\\\"{{{\"]", ""},
      {"", "syntax error while parsing value - unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
      {"{} {}", "syntax error while parsing value - unexpected '{'; expected end of input at line 1 column 4"},
      {"{\"k\": sk-secret}", "syntax error while parsing value - invalid literal at line 1 column 7"},
  };
  // Only the first 40 characters go into a failure message, as one text is 100000 bytes long.
  for (const auto& tc : cases) {
    auto r = base::parse_json(tc.text);
    if (tc.error.empty()) {
      EXPECT_TRUE(r.ok()) << tc.text.substr(0, 40) << ": " << (r.ok() ? "" : r.error());
    } else {
      ASSERT_FALSE(r.ok()) << tc.text.substr(0, 40);
      EXPECT_EQ(r.error(), tc.error) << tc.text.substr(0, 40);
    }
  }
}

// The reader quotes the token it stopped at; that token is the document's
// own text, so no part of it may reach the message, whatever it holds (the
// very words around the quote among them).
TEST(ParseJson, TheMessageNeverQuotesTheDocument) {
  // Each document holds the words the reader's message wraps around the token ("'; expected", ";
  // last read: '"), so cutting by searching for them would keep part of the document.
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"{\"k\": \"'; expected sk-secret\x01\"}",
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001 at line 1 column 29"},
      {"{\"k\": \"sk-secret'; expected x'\x02\"}",
       "syntax error while parsing value - invalid string: control character U+0002 (STX) must be escaped to "
       "\\u0002 at line 1 column 31"},
      {"{\"k\": \"; last read: 'sk-secret\x03",
       "syntax error while parsing value - invalid string: control character U+0003 (ETX) must be escaped to "
       "\\u0003 at line 1 column 31"},
      {"[\"sk-secret\\x'; expected \"]",
       "syntax error while parsing value - invalid string: forbidden character after backslash at line 1 column 13"},
      {"{\"sk-secret'; expected x\": tru}",
       "syntax error while parsing value - invalid literal at line 1 column 31"},
  };
  for (const auto& c : cases) {
    auto r = base::parse_json(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    // Whatever the exact message, the secret text must not appear in it.
    EXPECT_EQ(r.error().find("sk-secret"), std::string::npos) << r.error();
  }
}

TEST(ParseJson, ADeepButAllowedDocumentCanBeWalkedAndWritten) {
  auto r = base::parse_json(nested(base::MAX_JSON_DEPTH, '[', ']', "\"x\""));
  ASSERT_TRUE(r.ok()) << r.error();
  nlohmann::json copy = *r;  // the recursive copy and dump stay within the stack
  // 128 '[' plus "x" in quotes (3 bytes) plus 128 ']' is 259 bytes.
  EXPECT_EQ(copy.dump().size(), 2 * base::MAX_JSON_DEPTH + 3);
  // With a limit of 9, ten levels are refused.
  EXPECT_FALSE(base::parse_json(nested(10, '[', ']'), 9).ok());
}

}  // namespace
