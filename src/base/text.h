// Text conventions shared by every module that reads child-process output or
// files: UTF-8 decoding with U+FFFD, Unicode white-space trimming, lines.
// Pure functions; any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace text {

// UTF-8 with every maximal invalid subsequence replaced by U+FFFD.
std::string decode_lossy(std::string_view bytes);
bool is_valid_utf8(std::string_view bytes);
// The offset of the first byte that starts no valid sequence, or npos.
std::size_t invalid_utf8_at(std::string_view bytes);
// One character per byte: byte b becomes U+0000 + b (Latin-1), as UTF-8.
std::string latin1_to_utf8(std::string_view bytes);

// Removes Unicode White_Space characters at both ends; a byte that is not part
// of a valid UTF-8 sequence is no white space, so any bytes may be given.
std::string_view trim(std::string_view s);
std::string trimmed(std::string_view s);
// Decoded with replacement, then trimmed: the usual reading of a child's output.
std::string decode_trimmed(std::string_view bytes);

// Lines split at LF, a CR just before the LF dropped; a final LF ends the last
// line without adding an empty one. "" has no lines.
std::vector<std::string_view> lines(std::string_view s);
// Up to the first LF, a CR just before it dropped.
std::string_view first_line(std::string_view s);

// trim, lines and first_line answer views into their argument. Given a
// temporary string (`lines(decode_lossy(out))`) the views would outlive it, as
// in a range-for, which keeps only its outermost temporary alive: these
// overloads refuse such a call at compile time. Name the string first.
template <class S>
concept TemporaryString = std::same_as<std::remove_const_t<S>, std::string>;
template <TemporaryString S>
std::string_view trim(S&& temporary) = delete;
template <TemporaryString S>
std::vector<std::string_view> lines(S&& temporary) = delete;
template <TemporaryString S>
std::string_view first_line(S&& temporary) = delete;

// ASCII A-Z lowered; every other byte unchanged.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);

// True when `s` holds a Unicode White_Space character (ASCII or not).
bool has_white_space(std::string_view s);

// True when `s` holds an ASCII control character (below 0x20, or DEL).
bool has_control_character(std::string_view s);

}  // namespace text
