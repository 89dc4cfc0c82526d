#pragma once
// Hexadecimal digits and %XX escapes. Decoding gives bytes, without any UTF-8 repair (a caller that
// needs text passes the result to to_utf8_lossy); an escape that is not "%" and two hex digits, in
// either case, stays as it is.
//   percent_decode("/a%20b%2") == "/a b%2";  percent_decode_form("a+b%2B") == "a b+"

#include <string>
#include <string_view>

namespace orvia::text {

// 0 to 15 for 0-9, a-f and A-F; -1 for any other character.
constexpr int hex_digit_value(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string percent_decode(std::string_view text);

// The form encoding (application/x-www-form-urlencoded): as percent_decode, and a "+" is a space
// (an escaped "%2B" stays a plus sign).
std::string percent_decode_form(std::string_view text);

}  // namespace orvia::text
