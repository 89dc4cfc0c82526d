/*
 * Checks glob_match against a table of patterns, then Scope, which admits a text only if an allow
 * pattern matches and no deny pattern does.
 */
#include "platform/shell/plugins/support/scope.hpp"

#include <gtest/gtest.h>

namespace orvia::shell::stock {
namespace {

TEST(Scope, GlobPatterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool matches;
    };
    // A pattern must cover the whole text: "*.json" fails on "store.json.bak" because of the rest
    // after ".json". A star may also stand for nothing, as "a*" on "a" shows.
    const Case cases[] = {
        {"https://**", "https://a.test/x?y#z", true}, {"https://**", "http://a.test/", false},
        {"mailto:*", "mailto:a@b.test", true},        {"mailto:*", "mailto", false},
        {"**", "", true},                             {"**", "/any/path", true},
        {"a*b*c", "aXbYc", true},                     {"a*b*c", "aXbY", false},
        {"a*", "a", true},                            {"", "", true},
        {"", "x", false},                             {"*.json", "store.json.bak", false},
    };
    for (const Case& c : cases) EXPECT_EQ(glob_match(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
}

TEST(Scope, DenyWinsOverAllow) {
    Scope scope{{"https://*"}, {"https://blocked.test/*"}};
    EXPECT_TRUE(scope.admits("https://ok.test/"));
    EXPECT_FALSE(scope.admits("https://blocked.test/x"));
    EXPECT_FALSE(scope.admits("file:///etc/passwd"));
    // A scope without patterns admits nothing.
    EXPECT_FALSE(Scope{}.admits("https://ok.test/"));
}

}  // namespace
}  // namespace orvia::shell::stock
