/*
 * Checks that trim_unicode takes one-byte and multi-byte white space off both ends, while inner
 * spaces and invalid bytes stay and all-space text becomes empty.
 */
#include "platform/text/unicode_space.hpp"

#include <gtest/gtest.h>

using namespace orvia::text;

TEST(UnicodeSpace, TrimTakesUnicodeWhiteSpaceOffBothEndsOnly) {
    EXPECT_EQ(trim_unicode("  app_open \t\n"), "app_open");
    EXPECT_EQ(trim_unicode("\xE3\x80\x80name\xC2\xA0"), "name");  // U+3000, U+00A0
    EXPECT_EQ(trim_unicode("a b"), "a b");
    EXPECT_EQ(trim_unicode(" \u2028 "), "");
    EXPECT_EQ(trim_unicode("\xFF x"), "\xFF x");  // invalid bytes are not white space
}
