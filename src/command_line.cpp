#include "src/command_line.hpp"

namespace orvia_lib {

CommandLine read_command_line(int argc, const char* const* argv) {
    CommandLine line;
    for (int i = 0; i < argc; ++i) {
        std::string_view arg = argv[i] ? argv[i] : "";
        // argv[0] is the program, never a switch.
        if (i > 0 && arg == AUTOMATION_SWITCH) {
            line.automation = true;
            continue;
        }
        line.args.emplace_back(arg);
    }
    return line;
}

}  // namespace orvia_lib
