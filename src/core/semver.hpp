// Semantic versions (SemVer 2.0.0): parsing with a readable account of what is wrong, and
// ordering by precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace quillomar::semver {

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre;    // pre-release identifiers joined by ".", empty when none
    std::string build;  // build metadata joined by ".", empty when none

    // "1.2.3-rc.1+exp.5"
    std::string to_string() const;
    // Field by field, build metadata included; use `compare` for precedence.
    bool operator==(const Version&) const = default;
};

// The whole text must be one version: no "v" prefix, no surrounding spaces, no leading zeros in
// numeric parts.
Result<Version> parse(std::string_view text);

// Precedence: numeric parts, then a pre-release ranks below the release, identifiers compared
// one by one (numeric below alphanumeric). Build metadata is ignored.
std::strong_ordering compare(const Version& a, const Version& b);

}  // namespace quillomar::semver
