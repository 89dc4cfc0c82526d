/*
 * Decides which code points are white space and trims them off UTF-8 text, which is decoded step
 * by step with next_utf8.
 */
#include "platform/text/unicode_space.hpp"

#include "platform/text/utf8.hpp"

namespace orvia::text {

bool is_unicode_space(char32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

std::string_view trim_unicode(std::string_view text) {
    std::size_t start = 0;
    while (start < text.size()) {
        auto step = next_utf8(text, start);
        if (!step.valid || !is_unicode_space(step.code_point)) break;
        start += step.length;
    }
    // Decoding runs forwards, so the end moves past each step that is not white space: for "a b "
    // it becomes 1, then 3, and the last space leaves it there.
    std::size_t end = start;
    for (std::size_t at = start; at < text.size();) {
        auto step = next_utf8(text, at);
        at += step.length;
        if (!step.valid || !is_unicode_space(step.code_point)) end = at;
    }
    return text.substr(start, end - start);
}

}  // namespace orvia::text
