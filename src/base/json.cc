#include "base/json.h"

#include <exception>
#include <optional>

namespace base {
namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 0;
};

std::string at(const std::string& detail, const Position& p) {
  return detail + " at line " + std::to_string(p.line) + " column " + std::to_string(p.column);
}

// The line and column of the byte at `offset` (1-based line, the column
// counting the bytes of that line up to and including it, as the reader does).
Position position_of(std::string_view text, std::size_t offset) {
  Position p;
  std::size_t end = offset < text.size() ? offset : text.size();
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++p.line;
      p.column = 0;
    } else {
      ++p.column;
    }
  }
  if (offset > end) p.column += offset - end;
  return p;
}

// Where the nesting first goes deeper than `max_depth`, if it does. Brackets
// inside strings do not count; the text need not be valid JSON.
std::optional<Position> too_deep(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return position_of(text, i + 1);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

// "[json.exception.parse_error.101] parse error at line 1, column 5: <detail>"
// becomes "<detail> at line 1 column 5", without the token the reader quotes
// ("; last read: '<token>'"). The token is cut out by its exact text, which
// the reader hands over, never by searching for the quotes around it: the
// token is the document's own text and may hold anything, those quotes too.
std::string describe_parse_error(const std::string& what, const std::string& last_token) {
  std::string line = "?", column = "?", detail = what;
  static const std::string kAt = "parse error at line ";
  if (auto pos = what.find(kAt); pos != std::string::npos) {
    auto comma = what.find(", column ", pos);
    auto colon = what.find(": ", pos);
    if (comma != std::string::npos && colon != std::string::npos && comma < colon) {
      line = what.substr(pos + kAt.size(), comma - pos - kAt.size());
      column = what.substr(comma + 9, colon - comma - 9);
      detail = what.substr(colon + 2);
    }
  }
  const std::string quoted = "; last read: '" + last_token + "'";
  if (auto pos = detail.find(quoted); pos != std::string::npos) {
    detail.erase(pos, quoted.size());
  } else if (auto cut = detail.find("; last read: "); cut != std::string::npos) {
    detail.resize(cut);  // a form this reader does not know: the rest may be the document's
  }
  return detail + " at line " + line + " column " + column;
}

// The library's text without its "[json.exception.kind.N] " prefix and
// without the quoted token ("number overflow parsing '1e999'").
std::string bare_message(const std::string& what) {
  std::string s = what;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find("] ");
    if (close != std::string::npos) s = s.substr(close + 2);
  }
  if (auto quote = s.find(" '"); quote != std::string::npos) s = s.substr(0, quote);
  if (s.size() > 8 && s.compare(s.size() - 8, 8, " parsing") == 0) s.resize(s.size() - 8);
  return s;
}

// The library's own document builder, which remembers where a failure that is
// not a syntax error (a number out of range) happened.
class Builder : public nlohmann::detail::json_sax_dom_parser<nlohmann::json> {
 public:
  explicit Builder(nlohmann::json& root) : json_sax_dom_parser(root, /*allow_exceptions=*/false) {}
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& last_token, const Exception& ex) {
    failed_at = position;
    failure = ex.what();
    token = last_token;
    syntax = std::is_same_v<Exception, nlohmann::json::parse_error>;
    return json_sax_dom_parser::parse_error(position, last_token, ex);
  }
  std::optional<std::size_t> failed_at;
  std::string failure;
  std::string token;
  bool syntax = false;
};

}  // namespace

Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth) {
  if (auto deep = too_deep(text, max_depth))
    return err(at("nesting deeper than " + std::to_string(max_depth) + " levels", *deep));
  try {
    nlohmann::json doc;
    Builder builder(doc);
    bool ok = nlohmann::json::sax_parse(text, &builder, nlohmann::json::input_format_t::json, /*strict=*/true);
    if (ok && !builder.failed_at) return doc;
    if (!builder.failed_at) return err(at("invalid JSON", position_of(text, text.size())));
    if (builder.syntax) return err(describe_parse_error(builder.failure, builder.token));
    return err(at(bare_message(builder.failure), position_of(text, *builder.failed_at)));
  } catch (const std::exception& e) {
    // Nothing the reader may throw (out of memory included) leaves here.
    return err(std::string("JSON reader failed: ") + bare_message(e.what()));
  } catch (...) {
    return err("JSON reader failed");
  }
}

nlohmann::json parse_json_or_discarded(std::string_view text) {
  auto r = parse_json(text);
  if (!r.ok()) return nlohmann::json(nlohmann::json::value_t::discarded);
  return std::move(*r);
}

}  // namespace base
