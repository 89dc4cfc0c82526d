/*
 * Sorts argv in a single pass into flags and kept arguments, and supplies the help text. Nothing
 * is acted on here; the caller reads the flags and decides.
 */
#include "src/command_line.hpp"

namespace orvia_lib {

CommandLine read_command_line(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 0; i < argc; ++i) {
        // A null entry is read as an empty string and kept as an argument.
        std::string_view arg = argv[i] ? argv[i] : "";
        // argv[0] is the program, never a switch.
        if (i > 0 && arg == AUTOMATION_SWITCH) {
            line.automation = true;
            continue;
        }
        if (i > 0 && (arg == HELP_SWITCH || arg == "-h")) line.help = true;
        if (i > 0 && arg == VERSION_SWITCH) line.version = true;
        // Only the first unknown option is remembered, and a lone "-" counts as one.
        if (i > 0 && arg.starts_with('-') && arg != HELP_SWITCH && arg != "-h" && arg != VERSION_SWITCH &&
            !line.unknown_option)
            line.unknown_option.emplace(arg);
        // Other options stay in the list: orvia --automation --help leaves {orvia, --help}.
        line.args.emplace_back(arg);
    }
    return line;
}

std::string usage_text() {
    return std::string("Usage: orvia [") + std::string(AUTOMATION_SWITCH) +
           "] [orvia://LINK...]\n"
           "Starts the desktop assistant, or hands the links to the one already running.\n"
           "\n"
           "  " + std::string(AUTOMATION_SWITCH) + "  let a local WebDriver client drive the windows\n"
           "  " + std::string(HELP_SWITCH) + "        show this text and exit\n"
           "  " + std::string(VERSION_SWITCH) + "     show the version and exit\n";
}

}  // namespace orvia_lib
