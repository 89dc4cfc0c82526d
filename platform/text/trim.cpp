/*
 * Narrows the view from the front, then the back; the result points into the caller's text, which
 * must outlive it.
 */
#include "platform/text/trim.hpp"

namespace orvia::text {

std::string_view trim_ascii(std::string_view text) noexcept {
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

}  // namespace orvia::text
