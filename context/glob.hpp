#pragma once
// The glob dialect of the asset-protocol scope and of window and webview label patterns:
//   ?  one character          *  any run of characters (not "/" when the separator is literal)
//   ** a whole path component: any run of components    [abc] [a-z] [!a-z]  one character of a set
// A special character is taken literally inside brackets: "[*]", "[?]", "[[]"; glob_escape does that.

#include <string>
#include <string_view>
#include <vector>

#include "platform/base/result.hpp"

namespace orvia::context {

struct GlobOptions {
    bool literal_separator = true;           // "*" and "?" do not match "/"
    bool require_literal_leading_dot = false;  // wildcards do not match a leading "." of a name
};

class GlobPattern {
public:
    [[nodiscard]] static Result<GlobPattern> compile(std::string_view pattern, GlobOptions options = {});

    [[nodiscard]] bool matches(std::string_view text) const noexcept;
    const std::string& text() const noexcept { return m_text; }

private:
    enum class Kind { Literal, AnyChar, AnyRun, AnyComponents, Set };
    struct Token {
        Kind kind = Kind::Literal;
        char literal = 0;
        bool negated = false;
        std::vector<std::pair<char, char>> ranges;  // for Set
    };

    bool match_from(std::size_t token, std::string_view text, std::size_t pos) const noexcept;
    bool set_matches(const Token& token, char c) const noexcept;
    bool no_hidden_component(std::string_view text, std::size_t from, std::size_t to) const noexcept;
    bool wildcard_may_take(std::string_view text, std::size_t pos) const noexcept;

    std::string m_text;
    GlobOptions m_options;
    std::vector<Token> m_tokens;
};

// Makes every character of `text` literal, so a folder name can be put in front of a pattern.
std::string glob_escape(std::string_view text);

}  // namespace orvia::context
