/*
 * Handles UTF-8 byte strings by hand. sequence_length checks one sequence at an offset against the
 * well-formed byte ranges and, on failure, says how many bytes to skip; every scanner walks its
 * input through it. decode_lossy copies valid sequences and writes U+FFFD for each invalid
 * subpart, and invalid_utf8_at stops at the first one. trim and has_white_space decode each valid
 * sequence with code_point and test it against a fixed white-space list.
 */
#include "base/text.h"

namespace text {
namespace {

const char kReplacement[] = "\xEF\xBF\xBD";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is invalid; `bad`
// then receives how many bytes form the maximal invalid subpart (at least 1).
size_t sequence_length(std::string_view s, size_t i, size_t& bad) {
  auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return 1;
  size_t need;
  // Only the first continuation byte may narrow this range, which rules out overlong forms (E0,
  // F0), surrogates (ED) and code points above U+10FFFF (F4).
  unsigned char lo = 0x80, hi = 0xBF;
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    // C0, C1, F5 to FF and stray continuation bytes start no sequence.
    bad = 1;
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    // The input ends mid-sequence, so the k bytes read so far form the invalid subpart: a trailing
    // "\xE2\x82" gives bad = 2.
    if (i + k >= s.size()) {
      bad = k;
      return 0;
    }
    auto c = static_cast<unsigned char>(s[i + k]);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (c < l || c > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// The code point of the valid UTF-8 sequence of `n` bytes at s[i].
char32_t code_point(std::string_view s, size_t i, size_t n) {
  auto b = static_cast<unsigned char>(s[i]);
  if (n == 1) return b;
  // The lead byte keeps its low 7-n bits (for n = 3, 0xFF >> 4 = 0x0F), and each continuation byte
  // adds 6 more.
  char32_t cp = b & (0xFF >> (n + 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  return cp;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

}  // namespace

std::string decode_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = sequence_length(bytes, i, bad);
    if (n) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out.append(kReplacement);
      // One U+FFFD per maximal subpart: "\xE2\x82A" becomes a single replacement followed by A.
      i += bad;
    }
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) { return invalid_utf8_at(bytes) == std::string_view::npos; }

size_t invalid_utf8_at(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = sequence_length(bytes, i, bad);
    if (!n) return i;
    i += n;
  }
  return std::string_view::npos;
}

std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto b = static_cast<unsigned char>(ch);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      // Bytes 0x80 to 0xFF become two bytes; for example, 0xE9 gives 0xC3 0xA9.
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

std::string_view trim(std::string_view s) {
  // Only a whole valid sequence can be white space: a stray byte (a Latin-1
  // letter, a cut sequence) is text, and trimming stops at it.
  size_t start = 0;
  while (start < s.size()) {
    size_t bad = 0;
    size_t n = sequence_length(s, start, bad);
    if (!n || !is_white_space(code_point(s, start, n))) break;
    start += n;
  }
  size_t end = s.size();
  while (end > start) {
    size_t back = end - 1;
    while (back > start && end - back < 4 && (static_cast<unsigned char>(s[back]) & 0xC0) == 0x80) --back;
    size_t bad = 0;
    size_t n = sequence_length(s, back, bad);
    if (n != end - back || !is_white_space(code_point(s, back, n))) break;
    end = back;
  }
  return s.substr(start, end - start);
}

std::string trimmed(std::string_view s) { return std::string(trim(s)); }

std::string decode_trimmed(std::string_view bytes) { return trimmed(decode_lossy(bytes)); }

std::vector<std::string_view> lines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t nl = s.find('\n', pos);
    std::string_view line = s.substr(pos, nl == std::string_view::npos ? s.size() - pos : nl - pos);
    // The CR is dropped only before an LF, so a lone CR at the very end is kept.
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    // After a final LF, pos equals s.size(), so the loop ends without adding an empty line.
    pos = nl + 1;
  }
  return out;
}

std::string_view first_line(std::string_view s) {
  size_t nl = s.find('\n');
  if (nl == std::string_view::npos) return s;
  std::string_view line = s.substr(0, nl);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool has_white_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t bad = 0;
    size_t n = sequence_length(s, i, bad);
    if (n && is_white_space(code_point(s, i, n))) return true;
    // Invalid bytes are skipped by their subpart length and never count as white space.
    i += n ? n : bad;
  }
  return false;
}

bool has_control_character(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

}  // namespace text
