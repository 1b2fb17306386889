// Semantic versions (major.minor.patch, then optional pre-release and build
// metadata) as the application's version and the release manifest write them,
// and their precedence order. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace semver {

struct Version {
  uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers
  std::vector<std::string> build;  // build-metadata identifiers
  std::string text() const;        // printed back: "0.2.0-rc.1+b5"
};

// The whole text must be one version: no leading "v", no white space, no
// leading zeros in numbers.
std::optional<Version> parse(std::string_view text);

// Major, minor, patch, then pre-release (a release ranks above its
// pre-releases); build metadata does not count, so versions that differ only
// in it compare equal. <0, 0 or >0.
int compare(const Version& a, const Version& b);

}  // namespace semver
