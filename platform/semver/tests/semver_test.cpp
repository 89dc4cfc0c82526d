/*
 * Exercises parsing, formatting and ordering of versions through tables of literal inputs.
 * Accepted texts are checked part by part and written back, and rejected ones are matched against
 * the complete error message, so a change of wording in the parser has to be repeated here. The
 * ordering tests compare parsed versions by their position in sorted chains, then contrast
 * precedence with equality.
 */
#include "platform/semver/semver.hpp"

#include <gtest/gtest.h>

namespace orvia::semver {
namespace {

// The less obvious rows mark the edges of the rules. "0A" and "01a" may start with zero because
// they are not purely digits, "001" because it is build metadata, and "--" is a valid identifier.
// In "1.2.3-rc-1+build-2" only the first hyphen separates. 18446744073709551615 is the largest
// number that fits in 64 bits.
TEST(SemverParse, AcceptsStrictVersionsAndKeepsEveryPart) {
    struct {
        const char* text;
        std::uint64_t major, minor, patch;
        std::vector<std::string> pre_release, build;
    } cases[] = {
        {"0.1.4", 0, 1, 4, {}, {}},
        {"0.0.0", 0, 0, 0, {}, {}},
        {"10.20.30", 10, 20, 30, {}, {}},
        {"1.0.0-alpha", 1, 0, 0, {"alpha"}, {}},
        {"1.0.0-alpha.1", 1, 0, 0, {"alpha", "1"}, {}},
        {"1.0.0-0.3.7", 1, 0, 0, {"0", "3", "7"}, {}},
        {"1.0.0-x.7.z.92", 1, 0, 0, {"x", "7", "z", "92"}, {}},
        {"1.0.0-x-y-z.--", 1, 0, 0, {"x-y-z", "--"}, {}},
        {"1.0.0-0A.01a", 1, 0, 0, {"0A", "01a"}, {}},
        {"1.0.0+20130313144700", 1, 0, 0, {}, {"20130313144700"}},
        {"1.0.0-beta+exp.sha.5114f85", 1, 0, 0, {"beta"}, {"exp", "sha", "5114f85"}},
        {"1.0.0+21AF26D3----117B344092BD", 1, 0, 0, {}, {"21AF26D3----117B344092BD"}},
        {"1.0.0+001", 1, 0, 0, {}, {"001"}},
        {"1.2.3-rc-1+build-2", 1, 2, 3, {"rc-1"}, {"build-2"}},
        {"18446744073709551615.0.0", UINT64_MAX, 0, 0, {}, {}},
    };
    for (const auto& c : cases) {
        auto version = parse(c.text);
        // Stops the test before the fields of a failed result are read, and prints the parser's
        // reason.
        ASSERT_TRUE(version.ok()) << c.text << ": " << version.error().message;
        EXPECT_EQ(version->major, c.major) << c.text;
        EXPECT_EQ(version->minor, c.minor) << c.text;
        EXPECT_EQ(version->patch, c.patch) << c.text;
        EXPECT_EQ(version->pre_release, c.pre_release) << c.text;
        EXPECT_EQ(version->build, c.build) << c.text;
        // The round trip shows that nothing is lost or normalized, leading zeros in build metadata
        // included.
        EXPECT_EQ(to_string(*version), c.text);
    }
}

// Some messages follow from the order of cutting. In "1.2.-3" the hyphen starts a pre-release,
// which leaves the core "1.2." with an empty patch. In "1.2.3+a+b" only the first "+" separates,
// so the second is an invalid character within "a+b". 18446744073709551616 is one past the 64-bit
// limit. Spaces are not trimmed, so they end up inside a quoted number.
TEST(SemverParse, RejectsLooseFormsWithAReason) {
    struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "invalid semantic version \"\": the text is empty"},
        {"1.2", "invalid semantic version \"1.2\": expected major.minor.patch, found 2 parts"},
        {"1", "invalid semantic version \"1\": expected major.minor.patch, found 1 part"},
        {"1.2.3.4", "invalid semantic version \"1.2.3.4\": expected major.minor.patch, found 4 parts"},
        {"v1.2.3", "invalid semantic version \"v1.2.3\": major version \"v1\" is not a number"},
        {" 1.2.3", "invalid semantic version \" 1.2.3\": major version \" 1\" is not a number"},
        {"1.2.3 ", "invalid semantic version \"1.2.3 \": patch version \"3 \" is not a number"},
        {"01.1.4", "invalid semantic version \"01.1.4\": major version \"01\" has a leading zero"},
        {"1.02.3", "invalid semantic version \"1.02.3\": minor version \"02\" has a leading zero"},
        {"1..3", "invalid semantic version \"1..3\": minor version is empty"},
        {"1.2.-3", "invalid semantic version \"1.2.-3\": patch version is empty"},
        {"18446744073709551616.0.0",
         "invalid semantic version \"18446744073709551616.0.0\": major version "
         "\"18446744073709551616\" is too large"},
        {"1.2.3-", "invalid semantic version \"1.2.3-\": empty pre-release identifier"},
        {"1.2.3-a..b", "invalid semantic version \"1.2.3-a..b\": empty pre-release identifier"},
        {"1.2.3-01", "invalid semantic version \"1.2.3-01\": numeric pre-release identifier \"01\" "
                     "has a leading zero"},
        {"1.2.3-a_b", "invalid semantic version \"1.2.3-a_b\": invalid character '_' in "
                      "pre-release identifier \"a_b\""},
        {"1.2.3+", "invalid semantic version \"1.2.3+\": empty build metadata identifier"},
        {"1.2.3+a+b", "invalid semantic version \"1.2.3+a+b\": invalid character '+' in build "
                      "metadata identifier \"a+b\""},
        {"1.2.3+a.", "invalid semantic version \"1.2.3+a.\": empty build metadata identifier"},
    };
    for (const auto& c : cases) {
        auto version = parse(c.text);
        // The error may be read only from a failed result, hence the assertion before it.
        ASSERT_FALSE(version.ok()) << c.text;
        EXPECT_EQ(version.error().message, c.message);
    }
}

// The chains cover the cases where plain text order would go wrong: "beta.2" before "beta.11", and
// 2 before 10 before a 20-digit number that does not fit in 64 bits. They also place numbers
// before letters, a shorter list before its extension, and a pre-release before its release.
TEST(SemverPrecedence, FollowsTheSemverOrdering) {
    // The chain from the SemVer 2.0.0 text, and a release chain; each is strictly ordered.
    const std::vector<std::vector<const char*>> chains = {
        {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2",
         "1.0.0-beta.11", "1.0.0-rc.1", "1.0.0"},
        {"1.0.0", "2.0.0", "2.1.0", "2.1.1", "10.0.0"},
        {"1.0.0-2", "1.0.0-10", "1.0.0-99999999999999999999", "1.0.0-a", "1.0.0-a.0"},
        {"0.9.9", "1.0.0-0", "1.0.0"},
    };
    for (const auto& chain : chains) {
        for (std::size_t i = 0; i < chain.size(); ++i) {
            // Pairs are taken in both directions and with themselves, so a chain of five gives 25
            // comparisons, and an ordering that is not symmetric would show up.
            for (std::size_t j = 0; j < chain.size(); ++j) {
                auto a = parse(chain[i]), b = parse(chain[j]);
                ASSERT_TRUE(a.ok() && b.ok());
                auto order = compare_precedence(*a, *b);
                // The positions give the expected result: 0 against 2 is less, and an element
                // against itself is equal.
                auto expected = i <=> j;
                EXPECT_TRUE(order == expected) << chain[i] << " against " << chain[j];
            }
        }
    }
}

// Two versions can be equivalent in precedence and still be unequal, so a result of 0 from
// compare_precedence must not be read as the same version.
TEST(SemverPrecedence, BuildMetadataIsIgnoredButKeptInEquality) {
    // Dereferenced without a check because these literals are valid versions.
    auto a = *parse("1.0.0-rc.1+build.1");
    auto b = *parse("1.0.0-rc.1+build.2");
    auto plain = *parse("1.0.0-rc.1");
    EXPECT_TRUE(compare_precedence(a, b) == 0);
    // Having no build metadata at all ranks the same as having some.
    EXPECT_TRUE(compare_precedence(a, plain) == 0);
    EXPECT_FALSE(a == b);
    // Equality compares content, so two separate parses of the same text are equal.
    EXPECT_TRUE(a == *parse("1.0.0-rc.1+build.1"));
}

}  // namespace
}  // namespace orvia::semver
