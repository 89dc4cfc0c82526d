/*
 * Checks the lazy forwarders against zlib and against a library name that is not installed. The
 * macros define both C functions in this binary, so a plain call goes through a forwarder. Each
 * accessor holds one static LazyLibrary, so its state carries over between tests: the first test
 * must run before any other uses zlib, because it asserts that nothing is mapped yet.
 */
#include "platform/base/lazy_library.hpp"
#include "platform/base/tests/mapped_library.hpp"

#include <gtest/gtest.h>

#include <string>

extern "C" const char* zlibVersion();
extern "C" int orvia_missing_function(int value);

namespace {

orvia::LazyLibrary& zlib() {
    static orvia::LazyLibrary library("libz.so.1");
    return library;
}

orvia::LazyLibrary& missing() {
    static orvia::LazyLibrary library("liborvia-not-installed.so.7");
    return library;
}

}  // namespace

// Defined in the test's own binary as callers define theirs.
ORVIA_LAZY_FUNCTION(zlib(), const char*, zlibVersion, (), (), nullptr)
ORVIA_LAZY_FUNCTION(missing(), int, orvia_missing_function, (int value), (value), -1)

TEST(LazyLibrary, OpensTheLibraryAtTheFirstCallAndForwardsToIt) {
    ASSERT_FALSE(orvia::testing::library_mapped("libz.so.1")) << "nothing else in this test program loads zlib";
    EXPECT_FALSE(zlib().loaded());
    const char* version = zlibVersion();
    ASSERT_NE(version, nullptr);
    EXPECT_EQ(std::string(version).substr(0, 2), "1.");
    EXPECT_TRUE(zlib().loaded());
    EXPECT_TRUE(orvia::testing::library_mapped("libz.so.1"));
}

TEST(LazyLibrary, AMissingLibraryGivesTheFailureValueAndIsSaidOnce) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(orvia_missing_function(3), -1);
    // The forwarder keeps its null pointer in a static, so this call returns -1 without a new
    // lookup.
    EXPECT_EQ(orvia_missing_function(4), -1);
    EXPECT_EQ(missing().symbol("anything"), nullptr);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(missing().loaded());
    const std::string line = "orvia: liborvia-not-installed.so.7 could not be loaded";
    const auto first = said.find(line);
    ASSERT_NE(first, std::string::npos) << said;
    // Searching from one past the first match shows that no second copy of the line was written.
    EXPECT_EQ(said.find(line, first + 1), std::string::npos) << said;
}

TEST(LazyLibrary, AFunctionTheLibraryLacksIsNull) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(zlib().symbol("orvia_no_such_function"), nullptr);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("has no function orvia_no_such_function"), std::string::npos);
    EXPECT_NE(zlib().symbol("zlibVersion"), nullptr);
}
