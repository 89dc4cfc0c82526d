/*
 * Turns %XX escapes back into bytes in one pass from left to right, shared by both public
 * functions, which differ only in whether a raw "+" becomes a space.
 */
#include "platform/text/percent.hpp"

namespace orvia::text {
namespace {

std::string decode(std::string_view text, bool plus_is_space) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '+' && plus_is_space) {
            out += ' ';
        } else if (c == '%' && i + 2 < text.size() && hex_digit_value(text[i + 1]) >= 0 &&
                   hex_digit_value(text[i + 2]) >= 0) {
            out += static_cast<char>(hex_digit_value(text[i + 1]) * 16 + hex_digit_value(text[i + 2]));
            // Skips the two digits while the loop's own step passes the "%", so "%252B" gives
            // "%2B" and is not decoded a second time.
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace

std::string percent_decode(std::string_view text) { return decode(text, false); }

std::string percent_decode_form(std::string_view text) { return decode(text, true); }

}  // namespace orvia::text
