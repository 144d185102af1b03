// Semantic versions: parsing and ordering.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace korvel::semver {

struct Version {
  uint64_t major = 0;
  uint64_t minor = 0;
  uint64_t patch = 0;
  std::vector<std::string> prerelease;  // dot-separated identifiers after "-"
  std::string build;                    // after "+"; never compared
};

// Accepts an optional "v", one to three dot-separated numbers (missing ones are
// 0; leading zeros allowed), an optional "-" pre-release and "+" build part of
// dot-separated [0-9A-Za-z-] identifiers. A numeric pre-release identifier with
// a leading zero is rejected.
Result<Version> Parse(std::string_view text);

// -1, 0 or 1. Build metadata is ignored; a release ranks above its pre-releases.
int Compare(const Version& a, const Version& b);

}  // namespace korvel::semver
