// Reading JSON that comes from outside the application (a file inside a
// sandbox, the engine's output, a downloaded manifest): never throws, whatever
// the text, and bounds the nesting, so that a hostile document can neither end
// the process nor overflow the stack of a later walk over it. Stateless.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace base {

// Deeper than any document the application reads (a few levels), far below
// what the recursive walks of the JSON library can take.
inline constexpr std::size_t MAX_JSON_DEPTH = 128;

// The one JSON value of `text`, or the reader's description of why it is not
// one, ending with " at line L column C". The description never quotes the
// text it stopped at, which may hold a secret (an API key).
Result<nlohmann::json> parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The same for readers to which any failure means "no usable answer" (the
// engine's `inspect` output): the value, or a discarded one.
nlohmann::json parse_json_or_discarded(std::string_view text);

}  // namespace base
