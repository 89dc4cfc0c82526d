#pragma once
// Address and path scopes of the opener and the HTTP client: glob patterns in which "*" and
// "**" stand for any run of characters. A value is in scope when an allow pattern matches it
// and no deny pattern does.

#include <string>
#include <string_view>
#include <vector>

namespace orvia::shell::stock {

bool glob_match(std::string_view pattern, std::string_view text);

struct Scope {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool admits(std::string_view value) const;
};

}  // namespace orvia::shell::stock
