/*
 * Builds the text of a desktop entry in two layers of escaping. Arguments are first quoted by the
 * rules of Exec, then the finished line gets the backslash escape that applies to string values;
 * swapping the two would give a different result. Control characters are refused up front, since a
 * newline in a value would start a new line of the entry.
 */
#include "platform/shell/plugins/support/desktop_entry.hpp"

#include <string_view>

namespace orvia::shell::stock {
namespace {

// "%" is not in this set: doubling it is enough, and it needs no quotes.
constexpr std::string_view RESERVED = " \t\n\"'\\><~|&;$*?#()`";

bool has_control(const std::string& text) {
    // Unsigned, so that UTF-8 bytes from 0x80 up do not turn negative and count as control
    // characters.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return true;
    return false;
}

std::string quote_argument(const std::string& arg) {
    std::string out;
    for (char c : arg) out += c == '%' ? std::string("%%") : std::string(1, c);
    // An empty argument must be written as "", or it would vanish from the command line.
    if (!out.empty() && out.find_first_of(RESERVED) == std::string::npos) return out;
    std::string quoted = "\"";
    for (char c : out) {
        // Inside double quotes only these four need a backslash; a space or ";" is covered by the
        // quotes.
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + "\"";
}

// The string-level escape every value gets on top of the Exec quoting.
std::string escape_backslashes(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace

Result<std::string> desktop_exec_line(const std::vector<std::string>& argv, const std::string& field_code) {
    if (argv.empty()) return fail("no program given");
    std::string line;
    for (const std::string& arg : argv) {
        if (has_control(arg)) return fail("a launch argument holds a control character");
        if (!line.empty()) line += ' ';
        line += quote_argument(arg);
    }
    // Added after the quoting, so the "%" of a field code stays single and keeps its meaning.
    if (!field_code.empty()) line += " " + field_code;
    // The second layer doubles the backslashes of the first: an argument a\b is quoted as "a\\b"
    // and written as "a\\\\b".
    return escape_backslashes(line);
}

Result<std::string> desktop_string_value(const std::string& text) {
    if (has_control(text)) return fail("a desktop-entry value holds a control character");
    return escape_backslashes(text);
}

Result<std::string> desktop_application_entry(const std::string& name, const std::vector<std::string>& argv,
                                              const std::string& field_code,
                                              const std::vector<std::string>& extra_lines) {
    const std::string exec = ORVIA_TRY(desktop_exec_line(argv, field_code));
    const std::string value = ORVIA_TRY(desktop_string_value(name));
    std::string entry = "[Desktop Entry]\nType=Application\nName=" + value + "\nExec=" + exec + "\nTerminal=false\n";
    for (const std::string& line : extra_lines) entry += line + "\n";
    return entry;
}

}  // namespace orvia::shell::stock
