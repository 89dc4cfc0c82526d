/*
 * Runs both escaping functions over tables of input and exact expected output. Similar inputs
 * appear in both tables, so the rows show where the two forms part: quotes, backslashes, and
 * characters that are invisible without being controls.
 */
#include "platform/text/escape.hpp"

#include <gtest/gtest.h>

#include <string>

namespace orvia::text {
namespace {

struct EscapeCase {
    std::string input;
    std::string expected;
};

TEST(QuotePath, QuotedFormTable) {
    // Strings holding a NUL need an explicit length, or they would end at it. The split literal
    // before "A" keeps the compiler from reading that letter as a further hex digit. The bytes ED
    // A0 80 would spell the surrogate U+D800, which UTF-8 does not allow, so they come out as
    // three \x escapes.
    const EscapeCase cases[] = {
        {"/tmp/plain.txt", R"("/tmp/plain.txt")"},
        {"", R"("")"},
        {"it's", R"("it's")"},
        {R"(a"b)", R"("a\"b")"},
        {R"(C:\dir\x)", R"("C:\\dir\\x")"},
        {"tab\there", R"("tab\there")"},
        {"cr\rlf\n", R"("cr\rlf\n")"},
        {std::string("nul\0x", 5), R"("nul\0x")"},
        {"esc\x1b[0m", R"("esc\u{1b}[0m")"},
        {"del\x7f", R"("del\u{7f}")"},
        {"c1\xC2\x85", R"("c1\u{85}")"},
        {"nbsp\xC2\xA0x", R"("nbsp\u{a0}x")"},
        {"soft\xC2\xADhyphen", R"("soft\u{ad}hyphen")"},
        {"zw\xE2\x80\x8Bsp", R"("zw\u{200b}sp")"},
        {"rtl\xE2\x80\xAE", R"("rtl\u{202e}")"},
        {"line\xE2\x80\xA8sep", R"("line\u{2028}sep")"},
        {"bom\xEF\xBB\xBF", R"("bom\u{feff}")"},
        {"private\xEE\x80\x80", R"("private\u{e000}")"},
        {"tag\xF3\xA0\x80\x81", R"("tag\u{e0001}")"},
        {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80\""},
        {"bad\xE2\x82" "A", R"("bad\xE2\x82A")"},
        {"lone\xFF\x80", R"("lone\xFF\x80")"},
        {"cut\xF0\x9F\x98", R"("cut\xF0\x9F\x98")"},
        {"surrogate\xED\xA0\x80", R"("surrogate\xED\xA0\x80")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(quote_path(c.input), c.expected);
    }
}

TEST(EscapeControlChars, OnlyControlsAndBadBytesChange) {
    const EscapeCase cases[] = {
        {"normal text, with \"quotes\" and \\ slashes", "normal text, with \"quotes\" and \\ slashes"},
        {"caf\xC3\xA9 \xE2\x80\xAE \xC2\xA0", "caf\xC3\xA9 \xE2\x80\xAE \xC2\xA0"},
        {"forged\nINFO line", R"(forged\nINFO line)"},
        {"a\r\tb", R"(a\r\tb)"},
        {std::string("\0", 1), R"(\0)"},
        {"\x1b[31mred", R"(\u{1b}[31mred)"},
        {"del\x7f", R"(del\u{7f})"},
        {"next line\xC2\x85", R"(next line\u{85})"},
        {"lone\x85", R"(lone\x85)"},
        {"bad\xC3(", R"(bad\xC3()"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(escape_control_chars(c.input), c.expected);
    }
}

}  // namespace
}  // namespace orvia::text
