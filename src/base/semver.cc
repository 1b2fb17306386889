/*
 * Parses semantic-version text into a Version, prints it back, and orders two versions by
 * precedence. parse takes build metadata from after the first '+', then pre-release from after the
 * first '-' in what remains, and splits the rest at dots into three numbers. Identifiers are split
 * at dots and checked with is_identifier. compare checks major, minor and patch, then whether
 * either side lacks a pre-release, then compares the pre-release lists with compare_identifiers;
 * it never reads build. text() joins the lists back with dots, so parsing and then printing gives
 * back the input.
 */
#include "base/semver.h"

#include <utility>

namespace semver {
namespace {

bool is_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool is_identifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
  return true;
}

std::optional<uint64_t> number(std::string_view s) {
  // Rejects leading zeros such as "01" and anything longer than 19 digits; 19 nines is below 2^64,
  // so the loop below cannot overflow.
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0') || s.size() > 19) return std::nullopt;
  uint64_t n = 0;
  for (char c : s) n = n * 10 + static_cast<uint64_t>(c - '0');
  return n;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  for (;;) {
    size_t j = s.find(sep, i);
    // When no separator remains, npos takes the rest; empty pieces are kept, so "0..1" gives an
    // empty middle part that number() refuses, and "" gives one empty part.
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) return out;
    i = j + 1;
  }
}

int compare_identifiers(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool an = is_digits(a[i]), bn = is_digits(b[i]);
    int c;
    if (an && bn) {
      // With no leading zeros allowed, the shorter digit string is the smaller number, so "2" <
      // "11" without converting; equal lengths compare as text, which matches numeric order.
      c = a[i].size() != b[i].size() ? (a[i].size() < b[i].size() ? -1 : 1) : a[i].compare(b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      c = a[i].compare(b[i]);
    }
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // All shared identifiers are equal, so the longer list ranks higher (alpha < alpha.1); two empty
  // lists compare equal.
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

std::string joined(const std::vector<std::string>& parts, char sep) {
  std::string s;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) s += sep;
    s += parts[i];
  }
  return s;
}

}  // namespace

std::string Version::text() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre.empty()) s += "-" + joined(pre, '.');
  if (!build.empty()) s += "+" + joined(build, '.');
  return s;
}

std::optional<Version> parse(std::string_view text) {
  Version v;
  std::string_view core = text;
  std::string_view pre, build;
  bool has_pre = false, has_build = false;
  // '+' is split off first, so a hyphen inside build metadata, as in 1.0.0+a-b, stays in build
  // instead of starting a pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    has_build = true;
  }
  // Only the first '-' counts, so in 1.0.0-x-y the pre-release is the single identifier "x-y",
  // which is_identifier accepts.
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    has_pre = true;
  }
  const auto nums = split(core, '.');
  if (nums.size() != 3) return std::nullopt;
  auto ma = number(nums[0]), mi = number(nums[1]), pa = number(nums[2]);
  if (!ma || !mi || !pa) return std::nullopt;
  v.major = *ma;
  v.minor = *mi;
  v.patch = *pa;
  // has_pre, not pre.empty(): for "1.2.3-", split of the empty view yields one empty identifier,
  // and is_identifier rejects it.
  if (has_pre) {
    v.pre = split(pre, '.');
    // Numeric pre-release identifiers may not have leading zeros ("1.2.3-01" fails), because
    // compare_identifiers orders them by length; build identifiers have no such rule.
    for (const auto& id : v.pre)
      if (!is_identifier(id) || (is_digits(id) && id.size() > 1 && id[0] == '0')) return std::nullopt;
  }
  if (has_build) {
    v.build = split(build, '.');
    for (const auto& id : v.build)
      if (!is_identifier(id)) return std::nullopt;
  }
  return v;
}

int compare(const Version& a, const Version& b) {
  for (auto [x, y] : {std::pair{a.major, b.major}, std::pair{a.minor, b.minor}, std::pair{a.patch, b.patch}})
    if (x != y) return x < y ? -1 : 1;
  // When exactly one side has no pre-release, that side is the release and ranks higher:
  // 1.0.0-rc.1 < 1.0.0.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? 1 : -1;
  // Build metadata has no say in precedence: 0.1.38+1 is 0.1.38 built again,
  // not a newer version.
  return compare_identifiers(a.pre, b.pre);
}

}  // namespace semver
