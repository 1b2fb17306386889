#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

namespace {

TEST(TextDecodeLossy, ReplacesEachMaximalInvalidSubpart) {
  struct Case { std::string in, out; } cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // A truncated three-byte sequence is one replacement, not two.
      {"\xE2\x82" "x", "\xEF\xBF\xBD" "x"},
      // Surrogates encoded in UTF-8 are invalid byte by byte after the lead.
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"end\xF0\x9F", "end\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::decode_lossy(c.in), c.out) << c.in;
    EXPECT_EQ(text::is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(TextTrim, RemovesUnicodeWhiteSpaceOnly) {
  EXPECT_EQ(text::trim(" \t/usr/bin/docker \r\n"), "/usr/bin/docker");
  EXPECT_EQ(text::trim("\xC2\xA0x\xE3\x80\x80"), "x");  // NBSP, ideographic space
  EXPECT_EQ(text::trim("\xE2\x80\x8Bx"), "\xE2\x80\x8Bx");  // zero-width space is not white space
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::trim(""), "");
}

// Any bytes may be trimmed: a byte outside a valid sequence is text, never
// white space, and never makes trim read or cut past the ends.
TEST(TextTrim, TakesAnyBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\xA9", "\xA9"},                          // a lone continuation byte (Latin-1 "©")
      {" \xA9\t", "\xA9"},
      {"\x85", "\x85"},                          // U+0085 is white space only as C2 85
      {"\xC2\x85x\xC2\x85", "x"},
      {"\xC2", "\xC2"},                          // a cut two-byte sequence
      {"\xE2\x80", "\xE2\x80"},                  // a cut em space
      {"x\xE2\x80\x83", "x"},                    // the whole em space
      {"\x83\x83\x83\x83 ", "\x83\x83\x83\x83"},  // continuation bytes only
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
      {" /opt/caf\xE9 ", "/opt/caf\xE9"},
      {"\xED\xA0\x80", "\xED\xA0\x80"},            // an encoded surrogate is no character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(text::trim(in), want) << in;
  EXPECT_EQ(text::invalid_utf8_at("caf\xC3\xA9 caf\xE9"), 9u);
  EXPECT_EQ(text::invalid_utf8_at("\xC3\xA9"), std::string_view::npos);
  EXPECT_EQ(text::invalid_utf8_at("ok\xE2\x82"), 2u);
}

TEST(TextLines, SplitsAtLineFeedAndDropsCarriageReturn) {
  using V = std::vector<std::string_view>;
  EXPECT_EQ(text::lines("a\r\nb\n"), (V{"a", "b"}));
  EXPECT_EQ(text::lines("a\n\nb"), (V{"a", "", "b"}));
  EXPECT_EQ(text::lines(""), V{});
  EXPECT_EQ(text::lines("\n"), V{""});
  EXPECT_EQ(text::first_line("x\r\ny"), "x");
  EXPECT_EQ(text::first_line("only"), "only");
}

// The views answered by trim, lines and first_line point into the argument:
// a named string, a view or a literal may be given, a temporary string may
// not (its views would dangle once it ends, as in a range-for over them).
template <class S>
concept Trimmable = requires(S&& s) { text::trim(std::forward<S>(s)); };
template <class S>
concept Splittable = requires(S&& s) { text::lines(std::forward<S>(s)); };
template <class S>
concept FirstLineable = requires(S&& s) { text::first_line(std::forward<S>(s)); };

static_assert(Trimmable<std::string&> && Trimmable<const std::string&> && Trimmable<std::string_view> &&
              Trimmable<const char (&)[3]>);
static_assert(Splittable<std::string&> && Splittable<const std::string&> && Splittable<std::string_view> &&
              Splittable<const char (&)[3]>);
static_assert(FirstLineable<std::string&> && FirstLineable<const std::string&> &&
              FirstLineable<std::string_view> && FirstLineable<const char (&)[3]>);
static_assert(!Trimmable<std::string> && !Trimmable<const std::string>);
static_assert(!Splittable<std::string> && !Splittable<const std::string>);
static_assert(!FirstLineable<std::string> && !FirstLineable<const std::string>);

TEST(TextLatin1, OneCharacterPerByte) {
  EXPECT_EQ(text::latin1_to_utf8("/o\xC3\xA9"), "/o\xC3\x83\xC2\xA9");
  EXPECT_EQ(text::ascii_lower("PoDMan\xC3\x89"), "podman\xC3\x89");
}

}  // namespace
