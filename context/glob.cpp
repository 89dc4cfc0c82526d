/*
 * Compiles a glob into a list of tokens and matches a text against it by backtracking. Syntax
 * errors surface at compile time, so matching itself has no error path. Single-character tokens
 * consume one character and move on, while the two run tokens try each possible length and recurse
 * for the remaining tokens. The options are consulted during matching, not compilation, and the
 * whole text must be consumed for a match.
 */
#include "context/glob.hpp"

namespace orvia::context {

Result<GlobPattern> GlobPattern::compile(std::string_view pattern, GlobOptions options) {
    GlobPattern out;
    out.m_text = std::string(pattern);
    out.m_options = options;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        Token token;
        if (c == '?') {
            token.kind = Kind::AnyChar;
        } else if (c == '*') {
            if (i + 1 < pattern.size() && pattern[i + 1] == '*') {
                // "**" must be a whole component: "a/**", "**/b", "a/**/b", "**".
                const bool starts = i == 0 || pattern[i - 1] == '/';
                const bool ends = i + 2 == pattern.size() || pattern[i + 2] == '/';
                if (!starts || !ends)
                    return fail("invalid glob pattern \"" + out.m_text + "\": \"**\" must be a whole path component");
                token.kind = Kind::AnyComponents;
                ++i;
                if (i + 1 < pattern.size()) ++i;  // the "/" after "**" belongs to it
            } else {
                token.kind = Kind::AnyRun;
            }
        } else if (c == '[') {
            std::size_t j = i + 1;
            token.kind = Kind::Set;
            if (j < pattern.size() && pattern[j] == '!') {
                token.negated = true;
                ++j;
            }
            // A "]" in first place is a member, not the end: "[]a]" matches "]" or "a".
            bool first = true;
            while (j < pattern.size() && (pattern[j] != ']' || first)) {
                char low = pattern[j];
                char high = low;
                // A "-" just before the closing bracket is an ordinary member, so "[a-]" matches
                // "a" or "-".
                if (j + 2 < pattern.size() && pattern[j + 1] == '-' && pattern[j + 2] != ']') {
                    high = pattern[j + 2];
                    j += 2;
                }
                if (low > high)
                    return fail("invalid glob pattern \"" + out.m_text + "\": reversed range");
                token.ranges.emplace_back(low, high);
                first = false;
                ++j;
            }
            if (j >= pattern.size())
                return fail("invalid glob pattern \"" + out.m_text + "\": unclosed \"[\"");
            // Leaves `i` on the closing bracket; the loop's own increment steps past it.
            i = j;
        } else {
            token.literal = c;
        }
        out.m_tokens.push_back(std::move(token));
    }
    return out;
}

bool GlobPattern::matches(std::string_view text) const noexcept { return match_from(0, text, 0); }

bool GlobPattern::set_matches(const Token& token, char c) const noexcept {
    bool in = false;
    for (auto [low, high] : token.ranges) in = in || (c >= low && c <= high);
    // Flips the answer for negated sets: with "[!a-c]", "d" lies in no range and therefore
    // matches.
    return in != token.negated;
}

// A wildcard never takes a "/" under a literal separator, nor a leading dot when that must be literal.
bool GlobPattern::wildcard_may_take(std::string_view text, std::size_t pos) const noexcept {
    if (m_options.literal_separator && text[pos] == '/') return false;
    if (m_options.require_literal_leading_dot && text[pos] == '.' && (pos == 0 || text[pos - 1] == '/'))
        return false;
    return true;
}

// Under the leading-dot rule, "**" does not take a component that begins with ".".
bool GlobPattern::no_hidden_component(std::string_view text, std::size_t from, std::size_t to) const noexcept {
    if (!m_options.require_literal_leading_dot) return true;
    // `from` counts as the start of a component because compile accepts "**" only at the start of
    // the pattern or after a "/".
    for (std::size_t k = from; k < to; ++k)
        if (text[k] == '.' && (k == from || text[k - 1] == '/')) return false;
    return true;
}

bool GlobPattern::match_from(std::size_t t, std::string_view text, std::size_t pos) const noexcept {
    for (; t < m_tokens.size(); ++t) {
        const Token& token = m_tokens[t];
        switch (token.kind) {
        case Kind::Literal:
            if (pos >= text.size() || text[pos] != token.literal) return false;
            ++pos;
            break;
        case Kind::AnyChar:
            if (pos >= text.size() || !wildcard_may_take(text, pos)) return false;
            ++pos;
            break;
        case Kind::Set:
            if (pos >= text.size() || !set_matches(token, text[pos])) return false;
            // Needed for negated sets above all: "[!a]" would otherwise match "/".
            if (m_options.literal_separator && text[pos] == '/') return false;
            ++pos;
            break;
        case Kind::AnyRun:
            // Shortest run first, and the rest is tried before the next character is taken, so "*"
            // may take nothing. For "*.js" on "a.js", the empty run fails at "a", then the run "a"
            // leaves ".js", which matches.
            for (std::size_t end = pos;; ++end) {
                if (match_from(t + 1, text, end)) return true;
                if (end >= text.size() || !wildcard_may_take(text, end)) return false;
            }
        case Kind::AnyComponents: {
            // Zero or more whole components; what follows starts at a component start.
            if (t + 1 == m_tokens.size()) return no_hidden_component(text, pos, text.size());
            for (std::size_t start = pos; start <= text.size(); ++start) {
                if (start != pos && text[start - 1] != '/') continue;
                // Giving up is final here, since every later start would span the same hidden
                // component.
                if (!no_hidden_component(text, pos, start)) return false;
                if (match_from(t + 1, text, start)) return true;
            }
            return false;
        }
        }
    }
    return pos == text.size();
}

// Wraps each special character in a set of its own, so "a*b" becomes "a[*]b". A lone "]" needs no
// wrapping, because outside a set compile treats it as a literal.
std::string glob_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '*' || c == '?' || c == '[') {
            out += '[';
            out += c;
            out += ']';
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace orvia::context
