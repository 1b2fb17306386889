/*
 * Implements the JsonReader cursor over one string_view, where index_ only moves forward. Every
 * failure throws JsonError, and its text ends in a line and column that at() computes from a byte
 * offset. Known members are read by callers through parse_str, describe_unexpected and the
 * separator checks. ignore_value walks unknown members with the same string, escape and number
 * rules, so a bad value fails the same way wherever it stands. The file also holds the debug
 * renderings used in "invalid type" messages and the escaping used by the writer.
 */
#include "state/state_json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace state {

namespace {

// The tests compare every message in full, wording and position, so a change to any of these texts
// has to be made in the tests too.
constexpr std::string_view kEofValue = "EOF while parsing a value";
constexpr std::string_view kEofString = "EOF while parsing a string";
constexpr std::string_view kEofList = "EOF while parsing a list";
constexpr std::string_view kEofObject = "EOF while parsing an object";
constexpr std::string_view kExpectedColon = "expected `:`";
constexpr std::string_view kListCommaOrEnd = "expected `,` or `]`";
constexpr std::string_view kObjectCommaOrEnd = "expected `,` or `}`";
constexpr std::string_view kExpectedIdent = "expected ident";
constexpr std::string_view kExpectedValue = "expected value";
constexpr std::string_view kInvalidEscape = "invalid escape";
constexpr std::string_view kInvalidNumber = "invalid number";
constexpr std::string_view kOutOfRange = "number out of range";
constexpr std::string_view kControlChar = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr std::string_view kKeyMustBeString = "key must be a string";
constexpr std::string_view kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr std::string_view kTrailingComma = "trailing comma";
constexpr std::string_view kTrailingCharacters = "trailing characters";
constexpr std::string_view kEndOfHexEscape = "unexpected end of hex escape";

// These bytes end a plain run inside a string: controls below 0x20, the quote and the backslash.
// Every byte from 0x20 up passes through unchanged, including UTF-8 sequences.
bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Returns the value of one hex digit in either case, or -1, which decode_hex_escape turns into
// kInvalidEscape.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Encodes a code point as one to four UTF-8 bytes. Its values come from decode_unicode_escape,
// which never yields a lone surrogate and at most 0x10FFFF. Example: 0x1F600 becomes F0 9F 98 80.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Code points that a debug rendering shows as \u{..}: controls and the
// invisible format characters a reader could not see in a message.
bool shown_as_escape(std::uint32_t cp) {
  if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
  if (cp == 0xAD || cp == 0x61C || cp == 0x180E || cp == 0xFEFF) return true;
  if (cp >= 0x200B && cp <= 0x200F) return true;
  if (cp >= 0x2028 && cp <= 0x202E) return true;
  if (cp >= 0x2060 && cp <= 0x206F) return true;
  if (cp >= 0xFFF9 && cp <= 0xFFFB) return true;
  return false;
}

// The quoted debug form of a decoded string, as in `string "a\"b"`.
std::string debug_quoted(std::string_view s) {
  // Steps through the bytes by the length their lead byte announces, cut short at the end of the
  // text. It rebuilds the code point only to choose how to render it; a printable character is
  // copied as its original bytes.
  std::string out = "\"";
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    if (i + len > s.size()) len = s.size() - i;
    std::uint32_t cp = c;
    if (len == 2) cp = ((c & 0x1F) << 6) | (s[i + 1] & 0x3F);
    if (len == 3) cp = ((c & 0x0F) << 12) | ((s[i + 1] & 0x3F) << 6) | (s[i + 2] & 0x3F);
    if (len == 4) cp = ((c & 0x07) << 18) | ((s[i + 1] & 0x3F) << 12) | ((s[i + 2] & 0x3F) << 6) | (s[i + 3] & 0x3F);
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case 0: out += "\\0"; break;
      default:
        if (shown_as_escape(cp)) {
          char buf[16];
          auto r = std::to_chars(buf, buf + sizeof buf, cp, 16);
          out += "\\u{";
          out.append(buf, r.ptr);
          out += "}";
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += "\"";
  return out;
}

// A finite double the way a debug rendering prints it: the shortest digits
// that read back the same, written out in full without an exponent.
std::string float_text(double v) {
  // to_chars in scientific form without a precision gives the shortest digits that read back the
  // same, for example 2.5e+00 for 2.5. The mantissa digits, without the point, are then laid out
  // positionally using the exponent.
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  std::size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits += c;
  int exponent = std::atoi(std::string(sci.substr(e + 1)).c_str());
  // digits d1 d2 d3 ... mean d1.d2d3 x 10^exponent
  int point = exponent + 1;
  // Example: 0.025 is 2.5e-02, giving digits 25 and point -1, so one zero follows "0." and the
  // result is 0.025.
  if (point <= 0) {
    out += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
  } else if (static_cast<std::size_t>(point) >= digits.size()) {
    out += digits + std::string(static_cast<std::size_t>(point) - digits.size(), '0');
  } else {
    // Example: 2.5 is 2.5e+00, giving digits 25 and point 1, so the result is 2.5.
    out += digits.substr(0, static_cast<std::size_t>(point)) + "." + digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

}  // namespace

// Skips only space, line feed, tab and carriage return. Returns the byte then under the cursor
// without consuming it, or -1 at the end.
int JsonReader::parse_whitespace() {
  while (index_ < text_.size()) {
    char c = text_[index_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') break;
    ++index_;
  }
  return peek();
}

std::string JsonReader::at(std::size_t index) const {
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < index && i < text_.size(); ++i) {
    if (text_[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Counts only the bytes already consumed, so the column lands on the last byte read.
std::string JsonReader::positioned(std::string_view what) const { return std::string(what) + at(index_); }

// Counts the byte at `index` as read, so the column lands on that byte.
std::string JsonReader::positioned_at(std::size_t index, std::string_view what) const {
  return std::string(what) + at(index + 1);
}

void JsonReader::fail(std::string_view what) const { throw JsonError{positioned(what)}; }

void JsonReader::fail_at_peek(std::string_view what) const {
  std::size_t i = index_ + 1 < text_.size() ? index_ + 1 : text_.size();
  throw JsonError{std::string(what) + at(i)};
}

// Each byte is consumed before the comparison, so a wrong letter is reported at its own column.
// With `nul}`, the brace is reported at the column where the last l belonged.
void JsonReader::parse_ident(std::string_view rest) {
  for (char expected : rest) {
    if (index_ >= text_.size()) fail(kEofValue);
    char got = text_[index_++];
    if (got != expected) fail(kExpectedIdent);
  }
}

unsigned JsonReader::decode_hex_escape() {
  if (index_ + 4 > text_.size()) {
    index_ = text_.size();
    fail(kEofString);
  }
  unsigned n = 0;
  for (int k = 0; k < 4; ++k) {
    int v = hex_value(static_cast<unsigned char>(text_[index_]));
    ++index_;
    if (v < 0) fail(kInvalidEscape);
    n = (n << 4) + static_cast<unsigned>(v);
  }
  return n;
}

std::uint32_t JsonReader::decode_unicode_escape() {
  unsigned n = decode_hex_escape();
  if (n >= 0xDC00 && n <= 0xDFFF) fail(kLoneSurrogate);
  std::uint32_t cp = n;
  if (n >= 0xD800 && n <= 0xDBFF) {
    // A high surrogate must be followed at once by an escaped low one.
    for (char want : {'\\', 'u'}) {
      if (index_ >= text_.size()) fail(kEofString);
      bool matches = text_[index_] == want;
      ++index_;
      if (!matches) fail(kEndOfHexEscape);
    }
    unsigned n2 = decode_hex_escape();
    if (n2 < 0xDC00 || n2 > 0xDFFF) fail(kLoneSurrogate);
    cp = (((n - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000;
  }
  return cp;
}

// Appends each unescaped run as one slice starting at `start`, with the decoded escapes in
// between. Everything not escaped, including UTF-8, keeps its raw bytes.
std::string JsonReader::parse_str() {
  std::string out;
  std::size_t start = index_;
  for (;;) {
    while (index_ < text_.size() && !needs_escape(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == text_.size()) fail(kEofString);
    char c = text_[index_];
    if (c == '"') {
      out.append(text_.substr(start, index_ - start));
      ++index_;
      return out;
    }
    // Unlike in ignore_str, the control byte is consumed before the failure, so a raw line feed in
    // a read string is reported at column 0 of the next line.
    if (c != '\\') {
      ++index_;
      fail(kControlChar);
    }
    // Flushes the pending run before the backslash. `start` is reset after the escape, so the next
    // run begins past it.
    out.append(text_.substr(start, index_ - start));
    ++index_;
    if (index_ >= text_.size()) fail(kEofString);
    char e = text_[index_++];
    switch (e) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u':
        append_utf8(out, decode_unicode_escape());
        break;
      default:
        fail(kInvalidEscape);
    }
    start = index_;
  }
}

void JsonReader::ignore_str() {
  for (;;) {
    while (index_ < text_.size() && !needs_escape(static_cast<unsigned char>(text_[index_]))) ++index_;
    if (index_ == text_.size()) fail(kEofString);
    char c = text_[index_];
    if (c == '"') {
      ++index_;
      return;
    }
    // A raw control character is reported before it is consumed here.
    if (c != '\\') fail(kControlChar);
    ++index_;
    if (index_ >= text_.size()) fail(kEofString);
    char e = text_[index_++];
    switch (e) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        break;
      case 'u':
        decode_unicode_escape();  // a skipped text is no less a text than one read
        break;
      default:
        fail(kInvalidEscape);
    }
  }
}

// Skips one unsigned JSON number: a leading 0 may not be followed by more digits, then an optional
// fraction and exponent come. A byte that cannot start a number is consumed (unless at EOF) before
// kInvalidNumber, so the column names it. `01` fails at the 1.
void JsonReader::ignore_integer() {
  int c = peek();
  if (c == '0') {
    ++index_;
    if (is_digit(peek())) fail_at_peek(kInvalidNumber);
  } else if (c >= '1' && c <= '9') {
    ++index_;
    while (is_digit(peek())) ++index_;
  } else {
    if (c >= 0) ++index_;
    fail(kInvalidNumber);
  }
  c = peek();
  if (c == '.') ignore_decimal();
  else if (c == 'e' || c == 'E') ignore_exponent();
}

// Entered on the '.', which it consumes; at least one digit must follow, so `1.}` fails on the
// brace.
void JsonReader::ignore_decimal() {
  ++index_;
  bool digit = false;
  while (is_digit(peek())) {
    ++index_;
    digit = true;
  }
  if (!digit) fail_at_peek(kInvalidNumber);
  int c = peek();
  if (c == 'e' || c == 'E') ignore_exponent();
}

// Entered on the e or E. An optional sign comes next, then at least one digit; the first digit is
// consumed before it is checked.
void JsonReader::ignore_exponent() {
  ++index_;
  if (peek() == '+' || peek() == '-') ++index_;
  int c = peek();
  if (c >= 0) ++index_;
  if (!is_digit(c)) fail(kInvalidNumber);
  while (is_digit(peek())) ++index_;
}

// Each turn reads one scalar, or opens a container by pushing its bracket onto `frames`. The stack
// takes the place of recursion, so only memory limits the depth; the tests nest 200000 levels. A
// scalar read with no open container completes the value.
void JsonReader::ignore_value() {
  // Iterative, so that deeply nested unknown values cannot exhaust the stack.
  std::vector<char> frames;
  for (;;) {
    int c = parse_whitespace();
    bool opened = false;
    switch (c) {
      case -1: fail_at_peek(kEofValue);
      case 'n': eat_char(); parse_ident("ull"); break;
      case 't': eat_char(); parse_ident("rue"); break;
      case 'f': eat_char(); parse_ident("alse"); break;
      case '-': {
        std::size_t begin = index_;
        eat_char();
        ignore_integer();
        check_range(begin);
        break;
      }
      case '"': eat_char(); ignore_str(); break;
      case '[': case '{':
        eat_char();
        frames.push_back(static_cast<char>(c));
        opened = true;
        break;
      default:
        if (is_digit(c)) {
          std::size_t begin = index_;
          ignore_integer();
          check_range(begin);
          break;
        }
        fail_at_peek(kExpectedValue);
    }
    if (frames.empty()) return;
    // Close every container that ends here; stop at the next member.
    bool accept_comma = !opened;
    for (;;) {
      char frame = frames.back();
      int p = parse_whitespace();
      if (p == ',' && accept_comma) {
        eat_char();
        break;
      }
      if ((p == ']' && frame == '[') || (p == '}' && frame == '{')) {
        eat_char();
        frames.pop_back();
        if (frames.empty()) return;
        accept_comma = true;
        continue;
      }
      if (p == -1) fail_at_peek(frame == '[' ? kEofList : kEofObject);
      if (accept_comma) fail_at_peek(frame == '[' ? kListCommaOrEnd : kObjectCommaOrEnd);
      break;
    }
    // Inside an object, each member, the first included, needs a key string and a colon before the
    // next turn reads its value. That is why `{"b":1,}` fails with kKeyMustBeString.
    if (frames.back() == '{') {
      int p = parse_whitespace();
      if (p == -1) fail_at_peek(kEofObject);
      if (p != '"') fail_at_peek(kKeyMustBeString);
      eat_char();
      ignore_str();
      p = parse_whitespace();
      if (p == -1) fail_at_peek(kEofObject);
      if (p != ':') fail_at_peek(kExpectedColon);
      eat_char();
    }
  }
}

// For an exponent beyond 32 bits, the digits alone decide and strtod is not used: a nonzero
// significand with a positive exponent is out of range, otherwise the value is zero. Otherwise
// strtod decides: `1e999` is infinite and fails, while `1e-999` underflows and passes.
void JsonReader::check_range(std::size_t begin) {
  // The number is well formed: only a value no double can hold is refused,
  // as for the members that are read.
  std::string_view number = text_.substr(begin, index_ - begin);
  std::size_t e = number.find_first_of("eE");
  if (e != std::string_view::npos) {
    std::string_view significand = number.substr(0, e), exponent = number.substr(e + 1);
    const bool negative_exp = exponent.starts_with('-');
    if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) exponent.remove_prefix(1);
    const bool zero = significand.find_first_of("123456789") == std::string_view::npos;
    // Leading zeros are dropped, so `1e0000000005` counts as a one-digit exponent. A ten-digit
    // exponent is compared as text, which orders digit strings of equal length as numbers.
    exponent.remove_prefix(std::min(exponent.find_first_not_of('0'), exponent.size()));
    // An exponent beyond 32 bits is out of range at once, or zero.
    if (exponent.size() > 10 || (exponent.size() == 10 && exponent > "2147483647")) {
      if (!zero && !negative_exp) fail(kOutOfRange);
      return;
    }
  }
  // The text includes the '-' when ignore_value started on it. The failure is placed after the
  // number's last byte.
  if (std::isinf(std::strtod(std::string(number).c_str(), nullptr))) fail(kOutOfRange);
}

// Called after the sign, if any, has been consumed; `positive` is false after '-'. It scans like
// ignore_integer, ignore_decimal and ignore_exponent, except that EOF right after a '.' is
// reported as kEofValue.
std::string JsonReader::describe_number(bool positive) {
  std::size_t begin = index_;
  if (index_ >= text_.size()) fail(kEofValue);
  char first = text_[index_++];
  if (first == '0') {
    if (is_digit(peek())) fail_at_peek(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    while (is_digit(peek())) ++index_;
  } else {
    fail(kInvalidNumber);
  }
  std::size_t int_end = index_;
  bool is_float = false;
  if (peek() == '.') {
    is_float = true;
    ++index_;
    bool digit = false;
    while (is_digit(peek())) {
      ++index_;
      digit = true;
    }
    if (!digit) {
      if (peek() < 0) fail_at_peek(kEofValue);
      fail_at_peek(kInvalidNumber);
    }
  }
  if (peek() == 'e' || peek() == 'E') {
    std::string_view significand = text_.substr(begin, index_ - begin);
    is_float = true;
    ++index_;
    if (peek() == '+' || peek() == '-') ++index_;
    // This looks at the byte before the first exponent digit, which is '-' only for a negative
    // exponent.
    bool negative_exp = text_[index_ - 1] == '-';
    if (index_ >= text_.size()) fail(kEofValue);
    char d = text_[index_++];
    if (!is_digit(d)) fail(kInvalidNumber);
    long long exp = d - '0';
    bool zero = significand.find_first_of("123456789") == std::string_view::npos;
    while (is_digit(peek())) {
      exp = exp * 10 + (text_[index_] - '0');
      ++index_;
      // An exponent beyond 32 bits is out of range at once, or zero.
      if (exp > 0x7FFFFFFF) {
        // Examples: `0e99999999999` and `1e-99999999999` are described as floating point `0`,
        // while `1e99999999999` fails here.
        if (!zero && !negative_exp) fail(kOutOfRange);
        while (is_digit(peek())) ++index_;
        return std::string("floating point `") + (positive ? "0" : "-0") + "`";
      }
    }
  }
  // Example: `-12` gives digits 12, positive false and magnitude 12, so the result is integer
  // `-12`.
  std::string digits(text_.substr(begin, index_ - begin));
  if (!is_float) {
    std::uint64_t mag = 0;
    // Only the integer part is parsed. A magnitude that does not fit in 64 bits falls through to
    // the floating point form.
    auto r = std::from_chars(digits.data(), digits.data() + (int_end - begin), mag);
    bool fits = r.ec == std::errc();
    if (fits && positive) return "integer `" + std::to_string(mag) + "`";
    // A negative integer is shown as such down to -2^63. -0 and larger magnitudes fall through, so
    // `-0` prints as floating point `-0`.
    if (fits && mag != 0 && mag <= (std::uint64_t{1} << 63)) return "integer `-" + std::to_string(mag) + "`";
  }
  // Example: `2.50` gives 2.5 and floating point `2.5`. `2e308` is infinite and fails with
  // kOutOfRange at the end of the number.
  double v = std::strtod(digits.c_str(), nullptr);
  if (std::isinf(v)) fail(kOutOfRange);
  if (!positive) v = -v;
  return "floating point `" + float_text(v) + "`";
}

// Scalars are consumed so that the caller's position falls after them, for example column 4 for
// `null`. For `[` and `{` the cursor stays on the bracket. Strings are decoded and shown in debug
// form, so escapes in the file appear decoded.
std::string JsonReader::describe_unexpected() {
  int c = peek();
  switch (c) {
    case 'n': eat_char(); parse_ident("ull"); return "null";
    case 't': eat_char(); parse_ident("rue"); return "boolean `true`";
    case 'f': eat_char(); parse_ident("alse"); return "boolean `false`";
    case '-': eat_char(); return describe_number(false);
    case '"': eat_char(); return "string " + debug_quoted(parse_str());
    case '[': return "sequence";
    case '{': return "map";
    default:
      if (is_digit(c)) return describe_number(true);
      fail_at_peek(kExpectedValue);
  }
}

// Before each member, a '}' ends the object without being consumed and returns false. The first
// member needs no comma; each later one needs exactly one. On true, the cursor rests on the key's
// opening quote. A comma followed by '}' is kTrailingComma.
bool JsonReader::has_next_key(bool& first) {
  int c = parse_whitespace();
  if (c == '}') return false;
  if (c == -1) fail_at_peek(kEofObject);
  if (c == ',' && !first) {
    eat_char();
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    fail_at_peek(kObjectCommaOrEnd);
  }
  if (c == '"') return true;
  if (c == '}') fail_at_peek(kTrailingComma);
  if (c == -1) fail_at_peek(kEofValue);
  fail_at_peek(kKeyMustBeString);
}

// Works like has_next_key for arrays. On true, the cursor rests on the element's first byte, which
// the element's reader checks.
bool JsonReader::has_next_element(bool& first) {
  int c = parse_whitespace();
  if (c == ']') return false;
  if (c == -1) fail_at_peek(kEofList);
  if (c == ',' && !first) {
    eat_char();
    c = parse_whitespace();
  } else if (first) {
    first = false;
  } else {
    fail_at_peek(kListCommaOrEnd);
  }
  if (c == ']') fail_at_peek(kTrailingComma);
  if (c == -1) fail_at_peek(kEofValue);
  return true;
}

void JsonReader::parse_object_colon() {
  int c = parse_whitespace();
  if (c == ':') {
    eat_char();
    return;
  }
  if (c == -1) fail_at_peek(kEofObject);
  fail_at_peek(kExpectedColon);
}

// Expects the closing brace where no further member may follow. A comma there is kTrailingComma,
// and anything else is kTrailingCharacters.
void JsonReader::end_map() {
  int c = parse_whitespace();
  if (c == '}') {
    eat_char();
    return;
  }
  if (c == ',') fail_at_peek(kTrailingComma);
  if (c == -1) fail_at_peek(kEofObject);
  fail_at_peek(kTrailingCharacters);
}

// Expects the closing bracket after the last expected element. A comma followed by ']' is a
// trailing comma, and a comma followed by another element is trailing characters:
// `[[],null,false,1]` fails at the 1.
void JsonReader::end_seq() {
  int c = parse_whitespace();
  if (c == ']') {
    eat_char();
    return;
  }
  if (c == ',') {
    eat_char();
    if (parse_whitespace() == ']') fail_at_peek(kTrailingComma);
    fail_at_peek(kTrailingCharacters);
  }
  if (c == -1) fail_at_peek(kEofList);
  fail_at_peek(kTrailingCharacters);
}

void JsonReader::end() {
  if (parse_whitespace() != -1) fail_at_peek(kTrailingCharacters);
}

void append_json_string(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

}  // namespace state
