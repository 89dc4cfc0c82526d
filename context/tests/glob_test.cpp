/*
 * Checks which patterns GlobPattern::compile accepts and which texts the compiled pattern matches,
 * for file paths, labels and folder names passed through glob_escape. The path cases sit in one
 * table, and each compiles its own pattern before matching. A compile result is dereferenced only
 * after ok() is asserted, while the last test expects compile itself to fail.
 */
#include <gtest/gtest.h>

#include "context/glob.hpp"

namespace orvia::context {
namespace {

struct GlobCase {
    const char* pattern;
    const char* text;
    bool matches;
    // When true, a wildcard no longer matches a component's leading dot. Cases that leave it out
    // expect "*" and "**" to reach hidden names.
    bool literal_dot = false;
};

TEST(Glob, PathPatterns) {
    const GlobCase cases[] = {
        {"/home/me/*", "/home/me/a.txt", true},
        {"/home/me/*", "/home/me/sub/a.txt", false},  // "*" stays in its component
        {"/home/me/**", "/home/me/sub/deep/a.txt", true},
        {"/home/me/**", "/home/me/a", true},
        {"/home/me/**", "/home/other/a", false},
        {"/home/me/*", "/home/me/.hidden", true},  // the leading dot need not be literal
        {"/home/me/**", "/home/me/.config/x", true},
        {"/home/me/*", "/home/me/.hidden", false, true},
        {"/home/me/**", "/home/me/.config/x", false, true},
        {"/home/me/**", "/home/me/config/x", true, true},
        {"/a/**/b", "/a/b", true},
        {"/a/**/b", "/a/x/y/b", true},
        {"/a/?.txt", "/a/1.txt", true},
        {"/a/?.txt", "/a/12.txt", false},
        {"/a/[a-c].txt", "/a/b.txt", true},
        {"/a/[!a-c].txt", "/a/b.txt", false},
        {"/a/[*]", "/a/*", true},  // brackets make a special character literal
        {"/a/[*]", "/a/x", false},
        {"$APP/*", "/home/me/a", false},  // an unknown variable stays a relative pattern
        {"$APP/*", "$APP/a", true},
    };
    for (const auto& c : cases) {
        const auto p = GlobPattern::compile(c.pattern, {.literal_separator = true, .require_literal_leading_dot = c.literal_dot});
        ASSERT_TRUE(p.ok()) << c.pattern;
        EXPECT_EQ(p->matches(c.text), c.matches) << c.pattern << " vs " << c.text;
    }
}

TEST(Glob, LabelStarMatchesEveryLabelIncludingTheEmptyOne) {
    // With the separator treated as an ordinary character, "*" also spans "a/b", which the path
    // options above would refuse.
    const auto star = GlobPattern::compile("*", {.literal_separator = false});
    ASSERT_TRUE(star.ok());
    for (const char* label : {"", "main", "indicator", "tessary-module-7", "a/b", "tessary-browser-content-1"})
        EXPECT_TRUE(star->matches(label)) << label;
}

TEST(Glob, EscapedFolderNamesMatchOnlyLiterally) {
    const std::string folder = "/tmp/we[i]rd*?dir";
    const auto p = GlobPattern::compile(glob_escape(folder) + "/*");
    ASSERT_TRUE(p.ok());
    EXPECT_TRUE(p->matches("/tmp/we[i]rd*?dir/file"));
    EXPECT_FALSE(p->matches("/tmp/weirdXYdir/file"));
    // Read as a class, "[i]" would match the plain "i" here, so a match would mean the brackets
    // were not escaped.
    EXPECT_FALSE(p->matches("/tmp/weird*?dir/file"));
}

TEST(Glob, RejectsPatternsThatDoNotCompile) {
    // In order: an unclosed class, "**" sharing its component with other text on either side, and
    // a range that runs backwards.
    for (const char* bad : {"/a/[abc", "/a/b**", "/a/**b", "/a/[z-a]"})
        EXPECT_FALSE(GlobPattern::compile(bad).ok()) << bad;
}

}  // namespace
}  // namespace orvia::context
