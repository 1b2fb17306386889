// The strict JSON reader and writer under the state file: a byte cursor that
// reports every problem in the established wording ("expected `:` at line 1
// column 9"), and the string escaping of the writer. Used by state.cc and by
// the MCP configuration's editor, which needs each value's byte span; a
// reader is one parse on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace state {

// A reading problem whose message already ends with its line and column.
struct JsonError {
  std::string message;
};
// A problem of the record's shape (wrong type, missing or duplicate field);
// the enclosing value gives it its position once it is finished with.
struct JsonShapeError {
  std::string message;
};

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // The next byte (or -1 at the end) after skipping JSON white space.
  int parse_whitespace();
  int peek() const { return index_ < text_.size() ? static_cast<unsigned char>(text_[index_]) : -1; }
  // The offset of the next byte to read.
  std::size_t offset() const { return index_; }
  void eat_char() { ++index_; }

  // Problems positioned after the last byte read, or at the byte looked at.
  [[noreturn]] void fail(std::string_view what) const;
  [[noreturn]] void fail_at_peek(std::string_view what) const;
  // `what` followed by " at line L column C" for the last byte read, or for
  // the byte at `index`, counted as one more byte of its line.
  std::string positioned(std::string_view what) const;
  std::string positioned_at(std::size_t index, std::string_view what) const;

  // After the opening quote: the decoded text up to and including the closing quote.
  std::string parse_str();
  // A string, after the opening quote (escapes checked, content dropped).
  void ignore_str();
  // Any one JSON value, checked and dropped.
  void ignore_value();
  // The rest of an identifier, after its first letter ("ull" of null).
  void parse_ident(std::string_view rest);

  // Consumes the value that starts at the next byte and describes it for an
  // "invalid type" message: `string "x"`, "integer `1`", "null", "boolean `true`".
  // Arrays and objects ("sequence", "map") are not consumed.
  std::string describe_unexpected();

  // Separators of objects and arrays; `first` is cleared after the first member.
  bool has_next_key(bool& first);
  bool has_next_element(bool& first);
  void parse_object_colon();
  void end_map();
  void end_seq();
  // Nothing but white space may follow the value.
  void end();

 private:
  std::string at(std::size_t index) const;
  void ignore_integer();
  void ignore_decimal();
  void ignore_exponent();
  unsigned decode_hex_escape();
  // After "\\u": the code point, a surrogate pair joined; a lone surrogate fails.
  std::uint32_t decode_unicode_escape();
  // Fails when the number that ends here, begun at `begin`, is out of range.
  void check_range(std::size_t begin);
  std::string describe_number(bool positive);

  std::string_view text_;
  std::size_t index_ = 0;
};

// `s` as a JSON string with its quotes: `"`, `\` and control characters
// escaped (\n, \t, \r, \b, \f or \u00xx), everything else as it is.
void append_json_string(std::string& out, std::string_view s);

}  // namespace state
