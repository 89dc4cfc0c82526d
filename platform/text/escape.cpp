/*
 * Rewrites text one UTF-8 character at a time so that it can be shown in a message or a log line.
 * Both public escaping functions run the same loop and differ by mode, which decides on the
 * surrounding quotes, on the backslash before quotes and backslashes, and on which characters are
 * replaced by an escape. Bytes that do not decode are written as hex in either mode.
 */
#include "platform/text/escape.hpp"

#include "platform/text/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace orvia::text {

namespace {

// Ranges (inclusive) of code points that are not printed as they are: Cc, Zs other than the
// space, Zl, Zp, Cf and Co. Unassigned code points count as printable.
constexpr std::pair<char32_t, char32_t> NON_PRINTING[] = {
    {0x0000, 0x001F},   {0x007F, 0x009F},   {0x00A0, 0x00A0},   {0x00AD, 0x00AD},
    {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},   {0x180E, 0x180E},
    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x2064},   {0x2066, 0x206F},
    {0x3000, 0x3000},   {0xE000, 0xF8FF},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3},
    {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F}, {0xF0000, 0xFFFFD},
    {0x100000, 0x10FFFD},
};

// Narrower than is_non_printing: U+202E or a no-break space stays as it is in log text but is
// escaped in a quoted path.
bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F); }

void append_escaped_char(std::string& out, char32_t cp) {
    switch (cp) {
    case '\t': out += "\\t"; break;
    case '\r': out += "\\r"; break;
    case '\n': out += "\\n"; break;
    case 0: out += "\\0"; break;
    default: fmt::format_to(std::back_inserter(out), "\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
    }
}

enum class Mode { Quoted, LogText };

std::string escape(std::string_view bytes, Mode mode) {
    std::string out;
    out.reserve(bytes.size() + 2);
    if (mode == Mode::Quoted) out += '"';
    std::size_t at = 0;
    while (at < bytes.size()) {
        const Utf8Step step = next_utf8(bytes, at);
        const std::string_view piece = bytes.substr(at, step.length);
        // Moves on before the branches, so the continue below cannot meet the same piece again;
        // the loop ends only because each step has a length of at least 1.
        at += step.length;
        if (!step.valid) {
            for (const char c : piece)
                fmt::format_to(std::back_inserter(out), "\\x{:02X}", static_cast<unsigned char>(c));
            continue;
        }
        const char32_t cp = step.code_point;
        if (mode == Mode::Quoted && (cp == '\\' || cp == '"')) {
            out += '\\';
            out += static_cast<char>(cp);
        } else if (mode == Mode::Quoted ? is_non_printing(cp) : is_control(cp)) {
            append_escaped_char(out, cp);
        } else {
            out.append(piece);
        }
    }
    if (mode == Mode::Quoted) out += '"';
    return out;
}

}  // namespace

bool is_non_printing(char32_t cp) {
    // Scans the table with both ends of a range included, so the ranges need no particular order.
    return std::any_of(std::begin(NON_PRINTING), std::end(NON_PRINTING),
                       [cp](const auto& range) { return cp >= range.first && cp <= range.second; });
}

std::string quote_path(std::string_view bytes) { return escape(bytes, Mode::Quoted); }

std::string escape_control_chars(std::string_view text) { return escape(text, Mode::LogText); }

}  // namespace orvia::text
