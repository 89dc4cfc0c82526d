#pragma once
// Escaped forms of outside text.
//
// quote_path: the quoted form of a path in messages. Between double quotes; a backslash before
// every backslash and double quote; tab, carriage return, line feed and NUL as \t, \r, \n, \0;
// other non-printing characters (controls, format characters, separators other than the space,
// private use) as \u{...} with the code point in lower-case hex without padding; each byte that
// is not valid UTF-8 as \x and two upper-case hex digits. The single quote stays as it is.
//   quote_path("a\"b\x1b" "\xE2\x82" "A") == R"("a\"b\u{1b}\xE2\x82A")"
//
// escape_control_chars: outside text made safe for one log line. Control characters (C0, DEL
// and C1) become \t, \r, \n, \0 or \u{...} as above, bytes that are not valid UTF-8 become
// \xNN; everything else, backslashes and quotes included, is unchanged. No quotes are added.
//   escape_control_chars("a\nb\x85\xC2\x85") == R"(a\nb\x85\u{85})"  (lone byte, then U+0085)

#include <string>
#include <string_view>

namespace orvia::text {

std::string quote_path(std::string_view bytes);
std::string escape_control_chars(std::string_view text);

// True for the characters quote_path writes as \u{...}.
bool is_non_printing(char32_t code_point);

}  // namespace orvia::text
