#pragma once
// White space off both ends of a text. Which characters count is the caller's rule: machine-written
// text (configuration lines, folder lists, os-release) uses the six ASCII white-space characters
// that isspace accepts in the C locale; text that people typed uses trim_unicode
// (unicode_space.hpp).
//   trim_ascii(" \tname\r\n") == "name";  trim_ascii("\xC2\xA0name") stays as it is (U+00A0)

#include <string_view>

namespace orvia::text {

// Space, tab, line feed, vertical tab, form feed, carriage return.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trim_ascii(std::string_view text) noexcept;

}  // namespace orvia::text
