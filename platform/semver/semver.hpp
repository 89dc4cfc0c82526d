#pragma once
// Semantic versions (SemVer 2.0.0), strict: "major.minor.patch", an optional pre-release part
// after "-" and optional build metadata after "+". No "v" prefix, no missing parts, no leading
// zeros in numeric identifiers.
//
//   auto v = orvia::semver::parse("1.0.0-rc.1+build.5");
//   orvia::semver::compare_precedence(*v, *orvia::semver::parse("1.0.0")) < 0;   // true

#include "platform/base/result.hpp"

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvia::semver {

struct Version {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
    std::uint64_t patch = 0;
    std::vector<std::string> pre_release;  // identifiers, as written
    std::vector<std::string> build;        // identifiers, as written

    // Equal when written the same, build metadata included; for ordering see compare_precedence.
    bool operator==(const Version&) const = default;
};

[[nodiscard]] Result<Version> parse(std::string_view text);

std::string to_string(const Version& version);

// Precedence as SemVer defines it: build metadata is ignored, so "1.0.0+a" and "1.0.0+b" are
// equivalent; a pre-release comes before its release.
std::weak_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace orvia::semver
