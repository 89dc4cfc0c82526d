/*
 * Matches glob patterns against whole values and decides from two pattern lists whether a value is
 * in scope.
 */
#include "platform/shell/plugins/support/scope.hpp"

namespace orvia::shell::stock {

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one back-track point: linear in practice, no recursion.
    size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            while (p < pattern.size() && pattern[p] == '*') ++p;
            star = p;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star;
            // On a mismatch the last star takes one more character and matching restarts behind
            // it: "*.js" on "a.b.js" fails at "b" after the first dot, then matches from the
            // second.
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

bool Scope::admits(std::string_view value) const {
    // Deny goes first, so it wins over allow; with no allow pattern nothing is admitted.
    for (const std::string& pattern : deny)
        if (glob_match(pattern, value)) return false;
    for (const std::string& pattern : allow)
        if (glob_match(pattern, value)) return true;
    return false;
}

}  // namespace orvia::shell::stock
