/*
 * Checks Result and ORVIA_TRY through three small digit parsers, and that fatal writes its message
 * and ends the process. The helpers build on parse_digit, so an error it returns travels through
 * their early returns unchanged.
 */
#include "platform/base/fatal.hpp"
#include "platform/base/result.hpp"

#include <gtest/gtest.h>

#include <memory>

namespace orvia {
namespace {

Result<int> parse_digit(char c) {
    if (c < '0' || c > '9') return fail(std::string("not a digit: ") + c);
    return c - '0';
}

Result<int> sum_of_digits(char a, char b) {
    int x = ORVIA_TRY(parse_digit(a));
    int y = ORVIA_TRY(parse_digit(b));
    return x + y;
}

Result<void> check_digit(char c) {
    // The digit is dropped; the macro is used here only for its early return.
    ORVIA_TRY(parse_digit(c));
    return {};
}

TEST(Result, TryPropagatesTheFirstError) {
    EXPECT_EQ(*sum_of_digits('3', '4'), 7);
    auto bad = sum_of_digits('3', 'x');
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().message, "not a digit: x");
    // Both characters are bad, but the early return at 'y' means 'x' is not parsed.
    EXPECT_EQ(sum_of_digits('y', 'x').error().message, "not a digit: y");
}

TEST(Result, VoidResultCarriesOnlyAnError) {
    EXPECT_TRUE(check_digit('1').ok());
    auto bad = check_digit('a');
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().what(), "not a digit: a");
}

TEST(Result, HoldsMoveOnlyValuesAndCustomErrors) {
    enum class Code { Broken };
    Result<std::unique_ptr<int>, Code> good = std::make_unique<int>(5);
    ASSERT_TRUE(good.ok());
    auto owned = std::move(good).value();
    EXPECT_EQ(*owned, 5);

    Result<std::unique_ptr<int>, Code> bad = fail(Code::Broken);
    EXPECT_EQ(bad.error(), Code::Broken);
    Result<int> fallback = fail("x");
    // value_or gives the fallback because the Result holds an error.
    EXPECT_EQ(fallback.value_or(9), 9);
}

TEST(FatalDeathTest, WritesTheMessageAndAborts) {
    EXPECT_DEATH(fatal("Failed building the Runtime"), "Failed building the Runtime");
}

}  // namespace
}  // namespace orvia
