#pragma once
// Unicode white space (the White_Space property), for trimming text that people typed.

#include <string_view>

namespace orvia::text {

bool is_unicode_space(char32_t c) noexcept;

// White space off both ends; invalid UTF-8 is kept as it is.
std::string_view trim_unicode(std::string_view text);

}  // namespace orvia::text
